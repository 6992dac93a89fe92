/*
 * Decodes a recorded holder name from its raw bytes, low byte first: 41 00 gives the unit 0x41,
 * and an odd last byte is ignored.
 */
#include "support/platform_fixtures.h"

namespace varno::test {

Text RecordedHolder(const Text& lockName) {
    const RawValue value = ReadRawValue(lockName);
    Text holder;
    for (std::size_t i = 0; i + 1 < value.bytes.size(); i += 2) {
        const auto unit = static_cast<VarnoChar>(value.bytes[i] | value.bytes[i + 1] << 8);
        if (unit == 0) break;
        holder.push_back(unit);
    }
    return holder;
}

}  // namespace varno::test
