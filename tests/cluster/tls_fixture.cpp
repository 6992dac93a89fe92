#include "cluster/tls_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace varno::test {
namespace {

void Openssl(const std::filesystem::path& folder, const std::string& arguments) {
    const std::string command = "cd '" + folder.string() + "' && openssl " + arguments + " >>openssl.log 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl " + arguments + " failed");
}

void Write(const std::filesystem::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
}

constexpr const char* kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
// Wine's PKCS#12 import takes RSA keys only.
constexpr const char* kRsaKey = "-newkey rsa:2048";

// A key of its own and a certificate that ca signs, with the extensions of
// ext (one per line, as openssl's extension files have them).
void Issue(const std::filesystem::path& folder, const std::string& name, const std::string& ca,
           const std::string& subject, const std::string& ext, const char* key = kEcKey) {
    Write(folder / (name + ".ext"), ext, 0600);
    Openssl(folder, std::string("req ") + key + " -nodes -keyout " + name + ".key -out " + name + ".csr -subj '" +
                        subject + "'");
    Openssl(folder, "x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
                        name + ".pem -days 2 -extfile " + name + ".ext");
}

// The authorities sign with RSA: Wine's chain check takes an ECDSA
// signature's two numbers at their encoded lengths, so a signature whose
// number has a leading zero byte (about one in 128) reads as not valid.
void MakeAuthority(const std::filesystem::path& folder, const std::string& name, const std::string& subject) {
    Openssl(folder, std::string("req -x509 ") + kRsaKey + " -nodes -keyout " + name + ".key -out " + name +
                        ".pem -days 2 -subj '" + subject + "'");
}

}  // namespace

void MakeCertificates(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    MakeAuthority(folder, "ca", "/O=varno test CA");
    Issue(folder, "member", "ca", "/O=varno test member",
          "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n");
    Issue(folder, "client", "ca", "/O=varno test client", "extendedKeyUsage=clientAuth\n", kRsaKey);
    Openssl(folder, "pkcs12 -export -in client.pem -inkey client.key -out client.p12 -passout pass:");
    MakeAuthority(folder, "other-ca", "/O=another CA");
    Issue(folder, "other-client", "other-ca", "/O=varno test client", "extendedKeyUsage=clientAuth\n", kRsaKey);
    Openssl(folder, "pkcs12 -export -in other-client.pem -inkey other-client.key -out other-client.p12 -passout pass:");
}

std::string PasswordOf(const std::string& user) { return user + "-secret-7Qx"; }

void MakePasswordFiles(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const char* user : kUsers) Write(folder / (std::string(user) + ".password"), PasswordOf(user) + "\n", 0600);
    Write(folder / "open.password", PasswordOf("alice") + "\n", 0644);
    Write(folder / "wrong.password", "not-the-password\n", 0600);
}

}  // namespace varno::test
