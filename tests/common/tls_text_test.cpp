// Numeric addresses and PEM certificates as the TLS files of both platforms
// read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/tls_text.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace varno::cluster {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes AddressOf(const char* text) {
    AddressBytes address;
    if (!ParseAddress(text, &address)) return {};
    return Bytes(address.bytes, address.bytes + address.size);
}

struct AddressCase {
    const char* text;
    Bytes bytes;  // empty: not an address
};

const std::vector<AddressCase>& AddressCases() {
    static const std::vector<AddressCase> cases = {
        {"127.0.0.1", {127, 0, 0, 1}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"192.0.2.10", {192, 0, 2, 10}},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::", Bytes(16, 0)},
        {"2001:db8::2", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"2001:DB8:0:0:0:0:0:2", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1::", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1:2:3:4:5:6:7::", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        {"::2:3:4:5:6:7:8", {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"fe80::abcd:12", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x12}},
        {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        {"1:2:3:4:5:6:10.0.0.1", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 10, 0, 0, 1}},
        {"localhost", {}},
        {"etcd-1.example", {}},
        {"", {}},
        {"1.2.3", {}},
        {"1.2.3.4.5", {}},
        {"256.1.1.1", {}},
        {"1..2.3", {}},
        {"01.2.3.4", {}},
        {"1.2.3.4 ", {}},
        {"[::1]", {}},
        {":1", {}},
        {"1:", {}},
        {"1:::2", {}},
        {"1::2::3", {}},
        {"12345::", {}},
        {"1:2:3:4:5:6:7:8:9", {}},
        {"1:2:3:4:5:6:7", {}},
        {"1:2:3:4:5:6:7:8::", {}},
        {"::1:2:3:4:5:6:7:8", {}},
        {"g::1", {}},
        {"::1.2.3.4:5", {}},
        {"1:2:3:4:5:6:7:1.2.3.4", {}},
        {"fe80::1%eth0", {}},
    };
    return cases;
}

TEST(TlsText, AddressesAreReadAsCertificatesHoldThem) {
    for (const AddressCase& row : AddressCases()) {
        EXPECT_EQ(AddressOf(row.text), row.bytes) << row.text;
        EXPECT_EQ(IsAddress(row.text), !row.bytes.empty()) << row.text;
    }
}

#ifndef _WIN32
// The system's own reading, where one is at hand to compare with.
TEST(TlsText, AddressesAreReadAsInetPtonReadsThem) {
    for (const AddressCase& row : AddressCases()) {
        unsigned char four[4];
        unsigned char sixteen[16];
        Bytes system;
        if (::inet_pton(AF_INET, row.text, four) == 1) system.assign(four, four + 4);
        if (::inet_pton(AF_INET6, row.text, sixteen) == 1) system.assign(sixteen, sixteen + 16);
        EXPECT_EQ(AddressOf(row.text), system) << row.text;
    }
}
#endif

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(TlsText, PemCertificatesAreDecodedInOrder) {
    const std::string pem =
        "subject=CN = first\n"
        "-----BEGIN CERTIFICATE-----\r\n"
        "TWFueSBoYW5k\r\n"
        "cyBtYWtlIGxp\r\n"
        "Z2h0IHdvcmsu\r\n"
        "-----END CERTIFICATE-----\r\n"
        "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n"
        "-----BEGIN CERTIFICATE-----\nTWE=\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----";
    const auto certificates = PemCertificates(pem);
    ASSERT_EQ(certificates.size(), 3u);
    EXPECT_EQ(Text(certificates[0]), "Many hands make light work.");
    EXPECT_EQ(Text(certificates[1]), "Ma");
    EXPECT_EQ(Text(certificates[2]), "Man");
}

TEST(TlsText, BrokenPemBlocksAreLeftOut) {
    struct Case {
        const char* pem;
        std::vector<std::string> decoded;
    };
    const Case cases[] = {
        {"", {}},
        {"no blocks at all", {}},
        {"-----BEGIN CERTIFICATE-----\nTWFu\n", {}},                             // no end line
        {"-----BEGIN CERTIFICATE-----\nTW*u\n-----END CERTIFICATE-----", {}},    // not base64
        {"-----BEGIN CERTIFICATE-----\nTWFuT\n-----END CERTIFICATE-----", {}},   // a lone symbol
        {"-----BEGIN CERTIFICATE-----\nTW=Fu\n-----END CERTIFICATE-----", {}},   // data after padding
        {"-----BEGIN CERTIFICATE-----\nTWE===\n-----END CERTIFICATE-----", {}},  // too much padding
        {"-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----", {}},        // empty
        {"-----BEGIN CERTIFICATE-----\nTWFu\n-----BEGIN CERTIFICATE-----\nTWE=\n-----END CERTIFICATE-----",
         {"Ma"}},  // the first has no end of its own
        {"-----BEGIN CERTIFICATE-----\nTW*u\n-----END CERTIFICATE-----\n"
         "-----BEGIN CERTIFICATE-----\nTWE\n-----END CERTIFICATE-----",
         {"Ma"}},  // unpadded is taken
    };
    for (const Case& row : cases) {
        std::vector<std::string> decoded;
        for (const Bytes& der : PemCertificates(row.pem)) decoded.push_back(Text(der));
        EXPECT_EQ(decoded, row.decoded) << row.pem;
    }
}

}  // namespace
}  // namespace varno::cluster
