// What the TLS files read out of text, in portable code so that it is
// tested on every platform: numeric addresses, as a certificate's IP address
// names hold them, and the certificates of a PEM file.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace varno::cluster {

// An address's bytes in network order: 4 for IPv4, 16 for IPv6.
struct AddressBytes {
    unsigned char bytes[16];
    std::size_t size = 0;
};

// Dotted IPv4 ("192.0.2.1": four decimal parts, no leading zeros) or IPv6
// as RFC 4291 writes it ("::1", "2001:db8::2", "::ffff:192.0.2.1"), without
// brackets, prefix or zone; false for anything else, a host name among them.
bool ParseIpv4(const char* text, unsigned char (&address)[4]) noexcept;
bool ParseIpv6(const char* text, unsigned char (&address)[16]) noexcept;
bool ParseAddress(const char* text, AddressBytes* address) noexcept;

// True when host is a numeric IPv4 or IPv6 address: it is checked against the
// certificate's IP address names, and no server name is sent for it.
bool IsAddress(const char* host) noexcept;

// The DER bytes of every "CERTIFICATE" block of a PEM text, in order. A block
// whose base64 does not decode, or that has no end line, is left out; other
// blocks (a key) and the text between blocks are ignored.
std::vector<std::vector<unsigned char>> PemCertificates(std::string_view text);

}  // namespace varno::cluster
