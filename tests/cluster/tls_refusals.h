// Every way of not being let into the secured cluster, one table for both
// builds' tools (tls_test.cpp natively, tls_wine_test.cpp under Wine): the
// settings that make it, and the reason the tool must give.
//   The run's files: certificates, password files, the first member's URL.
//   The table, and where the Windows build differs in it.
//   The check of one refused run.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster_main.h"
#include "cluster/tls_fixture.h"

namespace varno::test {

// What a run of a tool left: its exit status, its standard error, and how
// long it took.
struct Ran {
    int status = -1;
    std::string err;
    long elapsedMs = 0;
};

inline std::string Certificate(const char* file) { return (RunSecurity().certificates / file).string(); }
inline std::string Password(const char* file) { return (RunSecurity().passwords / file).string(); }

// The first member's URL with another scheme or host.
inline std::string FirstMemberAs(const std::string& schemeAndHost) {
    const std::string url = TheCluster().Url(0);
    return schemeAndHost + url.substr(url.rfind(':'));
}

// Settings changed for one run of the tool: an empty value unsets the variable.
using Settings = std::map<std::string, std::string>;

enum class Build { Linux, Windows };

struct Refusal {
    const char* what;
    Settings changes;
    std::string message;
    // The Windows build's changes where they are not the same; with
    // onWindows false the way is not one Windows has.
    bool onWindows = true;
    std::optional<Settings> windowsChanges = std::nullopt;
};

// The rows for one build's tool.
inline std::vector<Refusal> Refusals(Build build) {
    const std::vector<Refusal> all = {
        {"a wrong CA", {{"VARNO_CLUSTER_CA", Certificate("other-ca.pem")}}, "certificate of 127.0.0.1 not trusted"},
        // The Windows build takes a client certificate and its key as one
        // PKCS#12 file only.
        {"a client certificate of another CA",
         {{"VARNO_CLUSTER_CERT", Certificate("other-client.pem")},
          {"VARNO_CLUSTER_KEY", Certificate("other-client.key")}},
         "127.0.0.1 refused the client certificate",
         true,
         Settings{{"VARNO_CLUSTER_CERT", Certificate("other-client.p12")}}},
        {"no client certificate",
         {{"VARNO_CLUSTER_CERT", ""}, {"VARNO_CLUSTER_KEY", ""}},
         "127.0.0.1 requires a client certificate"},
        {"a host the certificate does not name",
         {{"VARNO_CLUSTER", FirstMemberAs("https://localhost")}},
         "certificate of localhost does not name localhost"},
        {"plain HTTP to a TLS port",
         {{"VARNO_CLUSTER", FirstMemberAs("http://127.0.0.1")}},
         "closed the connection without an answer (a TLS port? use https://)"},
        {"a wrong password",
         {{"VARNO_CLUSTER_PASSWORD_FILE", Password("wrong.password")}},
         "authentication failed for user alice"},
        {"a user without a role",
         {{"VARNO_CLUSTER_USER", "bob"}, {"VARNO_CLUSTER_PASSWORD_FILE", Password("bob.password")}},
         "permission denied for user bob on " + RunSecurity().prefix},
        // Windows files have no mode bits open to others for the library to
        // refuse.
        {"a password file open to others",
         {{"VARNO_CLUSTER_PASSWORD_FILE", Password("open.password")}},
         "the password file " + Password("open.password") + " is open to group or others",
         false},
    };
    std::vector<Refusal> rows;
    for (const Refusal& refusal : all) {
        if (build == Build::Linux) {
            rows.push_back(refusal);
        } else if (refusal.onWindows) {
            rows.push_back(refusal);
            if (refusal.windowsChanges) rows.back().changes = *refusal.windowsChanges;
        }
    }
    return rows;
}

// Refused as the row says: the library's code and the reason in the tool's
// message, within withinMs, and no user's password in it.
inline void ExpectRefused(const Refusal& refusal, const Ran& ran, long withinMs) {
    EXPECT_EQ(ran.status, 70) << refusal.what << ": " << ran.err;
    EXPECT_NE(ran.err.find(refusal.message), std::string::npos) << refusal.what << ": " << ran.err;
    EXPECT_NE(ran.err.find("(0x8DC00005)"), std::string::npos) << refusal.what << ": " << ran.err;
    EXPECT_LT(ran.elapsedMs, withinMs) << refusal.what;
    for (const char* user : kUsers) EXPECT_EQ(ran.err.find(PasswordOf(user)), std::string::npos) << refusal.what;
}

}  // namespace varno::test
