#include "support/process.h"

#include <sstream>
#include <stdexcept>

namespace varno::test {

Answer ParseAnswer(const std::string& reply) {
    std::istringstream in(reply);
    std::string code, holder;
    Answer answer;
    if (!(in >> code >> answer.elapsedMs)) throw std::runtime_error("peer said: " + reply);
    answer.code = static_cast<std::uint32_t>(std::stoul(code, nullptr, 16));
    std::getline(in >> std::ws, holder);
    if (!holder.empty() && holder[0] == '=') answer.holder = holder.substr(1);
    return answer;
}

}  // namespace varno::test
