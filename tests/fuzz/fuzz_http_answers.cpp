// Answers of any bytes at all, as a broken or hostile server could send them,
// fed to the response parser whole and again in pieces: the parser never
// reads or points outside what it was fed, never hands out more body than
// its limit, reports each answer's head once, and comes to the same end
// (status, body, done or error) however the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster/http_parser.h"

namespace {

using varno::cluster::ParseStep;
using varno::cluster::ResponseParser;

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Parsed {
    ParseStep last = ParseStep::NeedMore;
    int heads = 0;
    int status = 0;
    std::string body;
};

// Feeds bytes in pieces of at most piece bytes, then ends the connection.
Parsed Parse(std::string_view bytes, std::size_t piece, std::uint64_t maxBody) {
    ResponseParser parser(maxBody);
    parser.Start();
    Parsed parsed;
    std::size_t offset = 0;
    while (parsed.last != ParseStep::Done && parsed.last != ParseStep::Error) {
        const std::size_t size = bytes.size() - offset < piece ? bytes.size() - offset : piece;
        const char* begin = bytes.data() + offset;
        std::size_t used = 0;
        std::string_view part;
        const ParseStep step = parser.Feed(begin, size, &used, &part);
        Require(used <= size);
        offset += used;
        if (step == ParseStep::NeedMore) {
            Require(used == size);
            if (offset == bytes.size()) {
                parsed.last = parser.End();
                Require(parsed.last == ParseStep::Done || parsed.last == ParseStep::Error);
            }
            continue;
        }
        parsed.last = step;
        if (step == ParseStep::Head) {
            Require(++parsed.heads == 1);
            parsed.status = parser.status();
            Require(parsed.status >= 100 && parsed.status <= 999);
        } else if (step == ParseStep::BodyPart) {
            Require(parsed.heads == 1);
            Require(!part.empty() && part.data() >= begin && part.data() + part.size() <= begin + size);
            parsed.body.append(part);
            Require(parsed.body.size() <= maxBody);
        }
    }
    // Once at an end, the parser stays there.
    std::size_t used = 0;
    std::string_view part;
    Require(parser.Feed("x", 1, &used, &part) == parsed.last && used == 0);
    return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte cuts the pieces, the second sets the body's limit (the
    // real one is far beyond what a fuzzed input can reach).
    const std::size_t piece = 1 + data[0] % 23;
    const std::uint64_t maxBody = data[1] == 0 ? varno::cluster::kMaxBodyBytes : std::uint64_t(data[1]) * 4;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Parsed whole = Parse(bytes, bytes.size() + 1, maxBody);
    const Parsed cut = Parse(bytes, piece, maxBody);
    Require(whole.last == cut.last);
    Require(whole.heads == cut.heads && whole.status == cut.status);
    if (whole.last == ParseStep::Done) Require(whole.body == cut.body);
    return 0;
}
