/*
 * Reads numeric addresses and certificate blocks out of text, keeping no state between calls.
 * ParseAddress tries IPv4 and then IPv6, whose parser hands a dotted tail back to ParseIpv4.
 * PemCertificates finds where each block begins and ends and passes the body to DecodeBase64; a
 * block that fails there is dropped and the search goes on.
 */
#include "cluster/tls_text.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/hex.h"

namespace varno::cluster {

// --- Addresses

// No leading zeros, as inet_pton: "010" is octal to some readers and decimal
// to others, and a certificate names one address only.
bool ParseIpv4(const char* text, unsigned char (&address)[4]) noexcept {
    int part = 0;
    unsigned value = 0;
    int digits = 0;
    for (const char* c = text;; ++c) {
        if (*c >= '0' && *c <= '9') {
            if (digits == 1 && value == 0) return false;
            value = value * 10 + unsigned(*c - '0');
            // Tested at each digit, so value reaches 2559 at most (255 * 10 + 9) and a long run of
            // digits cannot overflow it.
            if (value > 255) return false;
            ++digits;
        } else if ((*c == '.' || *c == 0) && digits > 0 && part < 4) {
            address[part++] = static_cast<unsigned char>(value);
            value = 0;
            digits = 0;
            // The end of the text closes a part as a dot does. "1.2.3" stops here with three
            // parts; "1.2.3.4." fails because no digit follows its last dot.
            if (*c == 0) return part == 4;
        } else {
            return false;
        }
    }
}

bool ParseIpv6(const char* text, unsigned char (&address)[16]) noexcept {
    unsigned short groups[8] = {};
    int count = 0;
    int gap = -1;  // where "::" stands, in groups
    const char* c = text;
    if (c[0] == ':') {
        if (c[1] != ':') return false;
        // Both colons are skipped, so "::" alone ends with no groups and gives sixteen zero bytes.
        gap = 0;
        c += 2;
    }
    while (*c != 0) {
        const char* end = c;
        while (*end != 0 && *end != ':') ++end;
        if (std::memchr(c, '.', static_cast<std::size_t>(end - c)) != nullptr) {
            // A dotted IPv4 tail is the last two groups.
            unsigned char four[4];
            if (*end != 0 || count > 6 || !ParseIpv4(c, four)) return false;
            groups[count++] = static_cast<unsigned short>(four[0] << 8 | four[1]);
            groups[count++] = static_cast<unsigned short>(four[2] << 8 | four[3]);
            break;
        }
        // Four hex digits fit a group's 16 bits, and the count test keeps the writes within
        // groups. An empty piece, as in ":::1", is refused too.
        if (end - c == 0 || end - c > 4 || count == 8) return false;
        unsigned value = 0;
        for (; c != end; ++c) {
            const int digit = hex::DigitValue(*c);
            if (digit < 0) return false;
            value = value * 16 + unsigned(digit);
        }
        groups[count++] = static_cast<unsigned short>(value);
        if (*c == 0) break;
        ++c;  // the ':'
        if (*c == ':') {
            // A second "::" would leave the number of zero groups in each gap undecided.
            if (gap >= 0) return false;
            gap = count;
            ++c;
        } else if (*c == 0) {
            // A single colon at the end, as in "1:", has no group after it; "1::" takes the branch
            // above.
            return false;
        }
    }
    // "::" stands for one group at least.
    if (gap < 0 ? count != 8 : count > 7) return false;
    unsigned short full[8] = {};
    // Groups before the gap go to the front and the rest to the back, with zeros between.
    // "2001:db8::2" has count 3 and gap 2, so head is 2, tail is 1, and the last group lands in
    // full[7].
    const int head = gap < 0 ? count : gap;
    const int tail = count - head;
    for (int i = 0; i < head; ++i) full[i] = groups[i];
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[head + i];
    for (int i = 0; i < 8; ++i) {
        address[2 * i] = static_cast<unsigned char>(full[i] >> 8);
        address[2 * i + 1] = static_cast<unsigned char>(full[i] & 0xFF);
    }
    return true;
}

bool ParseAddress(const char* text, AddressBytes* address) noexcept {
    unsigned char four[4];
    if (ParseIpv4(text, four)) {
        std::memcpy(address->bytes, four, 4);
        address->size = 4;
        return true;
    }
    if (ParseIpv6(text, address->bytes)) {
        address->size = 16;
        return true;
    }
    // ParseIpv6 may have written some of the bytes before failing, so the zero size is what marks
    // that there is no address.
    address->size = 0;
    return false;
}

bool IsAddress(const char* host) noexcept {
    AddressBytes ignored;
    return ParseAddress(host, &ignored);
}

// --- PEM certificates

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Base64 with line breaks anywhere and '=' padding only at the end.
bool DecodeBase64(std::string_view text, std::vector<unsigned char>* bytes) {
    std::uint32_t bits = 0;
    int held = 0;  // bits in hand
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (IsSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = Base64Value(c);
        if (value < 0 || padding > 0) return false;
        ++symbols;
        bits = bits << 6 | unsigned(value);
        held += 6;
        // Two symbols bring 12 bits: one byte goes out and 4 bits stay. The third makes 10 and the
        // fourth 8, each giving a byte. Masking off what went out keeps bits within 12.
        if (held >= 8) {
            held -= 8;
            bytes->push_back(static_cast<unsigned char>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    // A lone symbol in the last group holds no whole byte; padding, when
    // there is any, fills the group to four.
    if (symbols % 4 == 1 || padding > 2) return false;
    // Padding may be left out altogether, but not in part: two symbols pass with no '=' or with
    // two, and fail with one.
    return padding == 0 || (symbols + padding) % 4 == 0;
}

}  // namespace

std::vector<std::vector<unsigned char>> PemCertificates(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<std::vector<unsigned char>> certificates;
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
        const std::size_t body = at + kBegin.size();
        const std::size_t end = text.find(kEnd, body);
        // The search ran to the end of the text, so no later block can have an end line either.
        if (end == std::string_view::npos) break;
        // A BEGIN line within the body starts the next block: this one has no end.
        const std::size_t next = text.find(kBegin, body);
        if (next != std::string_view::npos && next < end) {
            // Left on the BEGIN line itself, so the loop's next find returns this same position.
            at = next;
            continue;
        }
        std::vector<unsigned char> der;
        // The bytes are fresh for each block, so what a failed decode had already put out is
        // discarded with it.
        if (DecodeBase64(text.substr(body, end - body), &der) && !der.empty()) certificates.push_back(std::move(der));
        at = end + kEnd.size();
    }
    return certificates;
}

}  // namespace varno::cluster
