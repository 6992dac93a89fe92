#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/isolation.h"

namespace varno::test {
namespace {

constexpr wchar_t kKeyVariable[] = L"VARNO_TEST_HKCU";
constexpr wchar_t kStandInParent[] = L"SOFTWARE\\VarnoTests";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "test isolation: %s\n", what);
    std::exit(1);
}

HKEY standingIn = nullptr;

}  // namespace

HKEY UserHive() {
    // Opened before the first StandIn: afterwards HKEY_CURRENT_USER means
    // the key standing in. (Wine hands back HKEY_CURRENT_USER itself when
    // asked to open it again; this is a handle of the hive.)
    static const HKEY hive = [] {
        HKEY key = nullptr;
        if (RegOpenCurrentUser(KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
            Fail("cannot open the user's hive");
        }
        return key;
    }();
    return hive;
}

std::wstring StandInKey() {
    wchar_t path[512];
    const DWORD length = GetEnvironmentVariableW(kKeyVariable, path, 512);
    return length > 0 && length < 512 ? std::wstring(path, length) : std::wstring();
}

void StandIn(const std::wstring& path) {
    HKEY hive = UserHive();
    HKEY key = nullptr;
    if (!path.empty() &&
        RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        Fail("cannot make the key that stands in for the user's hive");
    }
    if (RegOverridePredefKey(HKEY_CURRENT_USER, key) != ERROR_SUCCESS) Fail("cannot stand a key in for the hive");
    if (standingIn != nullptr) RegCloseKey(standingIn);
    standingIn = key;
    // The peer and any other program started from here stand the same key in.
    SetEnvironmentVariableW(kKeyVariable, path.empty() ? nullptr : path.c_str());
}

RunIsolation::RunIsolation(Isolation how) {
    const std::wstring given = StandInKey();
    if (!given.empty()) {
        StandIn(given);
        return;
    }
    if (how == Isolation::FollowGiven) return;
    key_ = std::wstring(kStandInParent) + L"\\Run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount64());
    StandIn(key_);
    made_ = true;
}

RunIsolation::~RunIsolation() { Leave(); }

void RunIsolation::Leave() {
    if (!made_) return;
    made_ = false;
    StandIn(L"");
    RegDeleteTreeW(UserHive(), key_.c_str());
    RegDeleteKeyW(UserHive(), kStandInParent);  // only once no other run has a key there
}

}  // namespace varno::test
