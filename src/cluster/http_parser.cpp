// Divisions: checked reading of numbers and names; lines; the head; the body.
#include "cluster/http_parser.h"

#include <cstring>

#include "common/hex.h"

namespace varno::cluster {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int DigitValue(char c, unsigned base) {
    const int value = hex::DigitValue(c);
    return value >= 0 && unsigned(value) < base ? value : -1;
}

// A number of digits alone, at most limit; false for anything else, so that
// "12abc", "-1", "" and an overflowing length are all refused.
bool ParseNumber(std::string_view text, unsigned base, std::uint64_t limit, std::uint64_t* number) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = DigitValue(c, base);
        if (digit < 0) return false;
        // The test for value * base + digit > limit, turned round so that nothing overflows. With
        // base 10 and limit 999, value 99 and digit 9 pass, as (999 - 9) / 10 is 99; value 100
        // with digit 0 does not. The first half keeps limit - digit from wrapping below zero.
        if (unsigned(digit) > limit || value > (limit - unsigned(digit)) / base) return false;
        value = value * base + unsigned(digit);
    }
    *number = value;
    return true;
}

}  // namespace

// Has to run before each further answer, as Done and Failed last until then. line_ needs no
// clearing, since lineLength_ says how much of it counts.
void ResponseParser::Start() {
    state_ = State::StatusLine;
    status_ = 0;
    closeAfter_ = false;
    chunked_ = false;
    sized_ = false;
    length_ = remaining_ = bodyBytes_ = 0;
    headBytes_ = 0;
    lineLength_ = 0;
}

ParseStep ResponseParser::Fail() {
    state_ = State::Failed;
    return ParseStep::Error;
}

bool ResponseParser::GatherLine(const char* bytes, std::size_t size, std::size_t* used, std::string_view* line,
                                bool* tooLong) {
    const void* found = std::memchr(bytes, '\n', size);
    const std::size_t take = found == nullptr ? size : std::size_t(static_cast<const char*>(found) - bytes) + 1;
    *used = take;
    // Checked before the copy, as line_ holds just kMaxLineBytes. The line's ending counts too, so
    // with CRLF 4094 characters of text fit.
    if (lineLength_ + take > kMaxLineBytes) {
        *tooLong = true;
        return false;
    }
    std::memcpy(line_ + lineLength_, bytes, take);
    lineLength_ += take;
    if (found == nullptr) return false;
    // The '\r' is optional, so a bare newline ends a line as well; "\r\n" gives length 0, the
    // empty line that ends a head.
    std::size_t length = lineLength_ - 1;
    if (length > 0 && line_[length - 1] == '\r') --length;
    *line = std::string_view(line_, length);
    // Only the count is reset: *line still points into line_ and holds until the next bytes are
    // gathered.
    lineLength_ = 0;
    return true;
}

bool ResponseParser::TakeStatusLine(std::string_view line) {
    // "HTTP/1.1 200 OK"
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ')
        return false;
    // The reason phrase may be missing altogether, but a fourth digit may not follow: "HTTP/1.1
    // 2000" is refused.
    if (line.size() > 12 && line[12] != ' ') return false;
    std::uint64_t code = 0;
    if (!ParseNumber(line.substr(9, 3), 10, 999, &code) || code < 100) return false;
    status_ = int(code);
    // HTTP/1.0 closes unless told otherwise. A Connection header can only turn this on, so a 1.0
    // connection is never kept.
    closeAfter_ = line[7] == '0';
    return true;
}

bool ResponseParser::TakeHeaderLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
        std::uint64_t length = 0;
        // Refused before any byte of it comes: the size a peer announces is
        // never what this client allocates, nor waits for.
        if (!ParseNumber(value, 10, maxBody_, &length)) return false;
        // A length repeated with the same value is accepted; two different ones would leave the
        // body's end undecided.
        if (sized_ && length != length_) return false;
        sized_ = true;
        length_ = length;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
        // The client asks for no other coding; anything else it cannot frame.
        if (!EqualsNoCase(value, "chunked")) return false;
        chunked_ = true;
    } else if (EqualsNoCase(name, "Connection")) {
        if (EqualsNoCase(value, "close")) closeAfter_ = true;
    }
    return true;
}

ResponseParser::State ResponseParser::BodyState() const {
    // Chunks go before a length when a head has both, as HTTP/1.1 rules.
    if (chunked_) return State::ChunkSize;
    if (sized_) return State::SizedBody;
    return State::BodyUntilClose;
}

bool ResponseParser::TakeChunkSize(std::string_view line) {
    // A chunk extension is dropped: "1a;x=y" is a chunk of 26 bytes.
    const std::size_t extension = line.find(';');
    std::uint64_t size = 0;
    if (!ParseNumber(Trim(line.substr(0, extension)), 16, maxBody_, &size)) return false;
    // Bounds the sum of the chunks, where the line above bounds one. bodyBytes_ never passes
    // maxBody_, so the subtraction cannot wrap.
    if (size > maxBody_ - bodyBytes_) return false;
    remaining_ = size;
    return true;
}

ParseStep ResponseParser::Feed(const char* bytes, std::size_t size, std::size_t* used, std::string_view* part) {
    *used = 0;
    for (;;) {
        const char* at = bytes + *used;
        const std::size_t left = size - *used;
        switch (state_) {
            case State::Done:
                return ParseStep::Done;
            case State::Failed:
                return ParseStep::Error;
            case State::SizedBody:
            case State::BodyUntilClose:
            case State::ChunkData: {
                // Tested before left, so that the end is reported without another byte; on a kept
                // connection none would come, and the caller would wait until its deadline. A
                // Content-Length of 0 ends here at once.
                if (state_ == State::SizedBody && remaining_ == 0) {
                    state_ = State::Done;
                    continue;
                }
                if (state_ == State::ChunkData && remaining_ == 0) {
                    state_ = State::ChunkDataEnd;
                    continue;
                }
                if (left == 0) return ParseStep::NeedMore;
                std::size_t take = left;
                if (state_ == State::BodyUntilClose) {
                    if (take > maxBody_ - bodyBytes_) return Fail();
                } else if (take > remaining_) {
                    // Bytes past the body or chunk stay unread: with 5 remaining and 20 at hand, 5
                    // are taken.
                    take = std::size_t(remaining_);
                }
                // remaining_ is 0 for a body that runs until the close, and would wrap.
                if (state_ != State::BodyUntilClose) remaining_ -= take;
                bodyBytes_ += take;
                *used += take;
                *part = std::string_view(at, take);
                return ParseStep::BodyPart;
            }
            case State::ChunkDataEnd: {
                // A chunk's data ends with CRLF, which may arrive a byte at a time.
                if (left == 0) return ParseStep::NeedMore;
                // lineLength_ serves as the count of ending bytes seen, 0 or 1. It is 0 on entry
                // because GatherLine reset it after the size line, and goes back to 0 for the next
                // one.
                const char expected = lineLength_ == 0 ? '\r' : '\n';
                if (*at != expected) return Fail();
                ++*used;
                if (++lineLength_ == 2) {
                    lineLength_ = 0;
                    state_ = State::ChunkSize;
                }
                continue;
            }
            case State::StatusLine:
            case State::HeaderLine:
            case State::ChunkSize:
            case State::Trailer: {
                if (left == 0) return ParseStep::NeedMore;
                std::size_t taken = 0;
                std::string_view line;
                bool tooLong = false;
                const bool whole = GatherLine(at, left, &taken, &line, &tooLong);
                if (tooLong) return Fail();
                *used += taken;
                // Size lines are left out, since a long body may have many; kMaxLineBytes and
                // maxBody_ bound them instead.
                if (state_ != State::ChunkSize) {
                    headBytes_ += taken;
                    if (headBytes_ > kMaxHeadBytes) return Fail();
                }
                if (!whole) return ParseStep::NeedMore;
                if (state_ == State::StatusLine) {
                    if (!TakeStatusLine(line)) return Fail();
                    state_ = State::HeaderLine;
                } else if (state_ == State::HeaderLine) {
                    if (!line.empty()) {
                        if (!TakeHeaderLine(line)) return Fail();
                        continue;
                    }
                    // Without a length or chunks, the body ends with the connection.
                    if (!chunked_ && !sized_) closeAfter_ = true;
                    // Only a sized body uses this as it stands; a chunked one has it overwritten
                    // by its first size line.
                    remaining_ = length_;
                    headBytes_ = 0;
                    state_ = BodyState();
                    return ParseStep::Head;
                } else if (state_ == State::ChunkSize) {
                    if (!TakeChunkSize(line)) return Fail();
                    // A size of 0 is the last chunk; trailer lines may follow, and are read and
                    // dropped until an empty one.
                    state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
                } else if (line.empty()) {
                    state_ = State::Done;
                }
                continue;
            }
        }
    }
}

ParseStep ResponseParser::End() {
    // The only state in which the close itself marks the end. In any other but Done the answer was
    // cut short, and Fail makes that last.
    if (state_ == State::BodyUntilClose) state_ = State::Done;
    if (state_ == State::Done) return ParseStep::Done;
    return Fail();
}

}  // namespace varno::cluster
