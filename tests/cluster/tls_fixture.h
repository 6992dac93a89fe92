// What the secured cluster's tests are made of: a CA and certificates made
// with the openssl command in a folder of the run's own, and the users and
// password files of the cluster's etcd users.
#pragma once

#include <filesystem>
#include <string>

namespace varno::test {

// In folder: ca.pem, member.pem/.key (naming only IP 127.0.0.1),
// client.pem/.key and client.p12 (no common name: etcd 3.4's gateway
// refuses one once authentication is on; RSA keys, which Wine's PKCS#12
// import needs), and other-ca.pem with other-client.pem/.key/.p12 signed by
// that other CA. Throws when openssl fails.
void MakeCertificates(const std::filesystem::path& folder);

// The users the secured cluster has: root, alice (role "varno", read and
// write on the run's prefix) and bob (no role). Each has <user>.password in
// the folder, readable by its owner alone; open.password is alice's
// password in a file others may read.
inline constexpr const char* kUsers[] = {"root", "alice", "bob"};
std::string PasswordOf(const std::string& user);
void MakePasswordFiles(const std::filesystem::path& folder);

}  // namespace varno::test
