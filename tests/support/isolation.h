// Keeps a test program, and the programs it starts, off the user's own locks
// and holder names, however it was started: through CTest, by hand, or by
// another test program.
//
// Natively the namespace follows VARNO_NAMESPACE and the store
// XDG_CONFIG_HOME and HOME. A run's own folders are given by
// VARNO_TEST_ROOT: when it names a folder that holds HOME, and the XDG
// variables and VARNO_NAMESPACE are set, they are kept (CTest gives them; a program started by a
// test inherits them). Otherwise the program makes fresh folders (0700) of
// its own, points the four variables into them and removes them at the end.
//
// On Windows the store is HKEY_CURRENT_USER. A test suite stands a key of its
// own, below the user's hive, in for it; VARNO_TEST_HKCU passes that key's
// path to the programs it starts, which stand the same key in. A program that
// is not a suite (the peer) only follows a key it is given.
#pragma once

#include <filesystem>
#include <string>

#if defined(_WIN32)
struct HKEY__;  // the registry's own handle type
#endif

namespace varno::test {

enum class Isolation {
    MakeOwn,      // a suite: makes its own folders or key unless the run gives them
    FollowGiven,  // the peer: natively as a suite; on Windows only follows a given key
};

class RunIsolation {
public:
    explicit RunIsolation(Isolation how);
    ~RunIsolation();
    RunIsolation(const RunIsolation&) = delete;
    RunIsolation& operator=(const RunIsolation&) = delete;

    // Removes now what the constructor made, for a program that ends at once.
    void Leave();

private:
    bool made_ = false;
#if defined(_WIN32)
    std::wstring key_;
#else
    std::filesystem::path root_;
#endif
};

#if defined(_WIN32)
// The user's own hive, opened before any key stood in for it.
HKEY__* UserHive();
// The path below UserHive() of the key that stands in for HKEY_CURRENT_USER
// now; empty when none does.
std::wstring StandInKey();
// Makes the key at path below UserHive() (if need be) stand in for
// HKEY_CURRENT_USER in this process and the programs it starts; an empty
// path gives the user's hive back.
void StandIn(const std::wstring& path);
#else
// The run's own root folder (VARNO_TEST_ROOT).
std::filesystem::path RunRoot();
#endif

}  // namespace varno::test
