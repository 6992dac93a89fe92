/*
 * Cuts the peer's output into lines and reads answers out of them. Bytes that arrive after a
 * line's end wait in pending_ for the next Reply.
 */
#include "support/process.h"

#include <sstream>
#include <stdexcept>

namespace varno::test {

std::string Peer::Reply() {
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char chunk[256];
        pending_.append(chunk, ReadSome(chunk, sizeof chunk));
    }
}

Answer ParseAnswer(const std::string& reply) {
    std::istringstream in(reply);
    std::string code, holder;
    Answer answer;
    // "00000000 12 =bob" gives code 0, 12 ms and holder bob; a reply without a leading code and
    // time throws.
    if (!(in >> code >> answer.elapsedMs)) throw std::runtime_error("peer said: " + reply);
    answer.code = static_cast<std::uint32_t>(std::stoul(code, nullptr, 16));
    // Takes the rest of the line, so a holder may contain spaces. "=" alone is an empty name, "-"
    // none.
    std::getline(in >> std::ws, holder);
    if (!holder.empty() && holder[0] == '=') answer.holder = holder.substr(1);
    return answer;
}

}  // namespace varno::test
