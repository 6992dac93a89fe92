// Lock names as Windows reads them: "Local\NAME" is NAME, the session's own
// object, and so one lock with one record.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "store/holder_list.h"
#include "store/holder_store.h"
#include "varno.h"

namespace {

struct Holding {
    std::wstring name;
    const wchar_t* owner;
    HANDLE locked;
    HANDLE release;
    DWORD code = ~DWORD(0);
};

DWORD WINAPI HoldUntilTold(void* argument) {
    auto* holding = static_cast<Holding*>(argument);
    holding->code = Lock(1, holding->name.c_str(), holding->owner, nullptr, nullptr);
    SetEvent(holding->locked);
    WaitForSingleObject(holding->release, INFINITE);
    Unlock(1, holding->name.c_str());
    return 0;
}

// Whichever form the holder took the lock by, a contender by either form is
// told that holder, never a record an earlier holder left under the other.
TEST(SessionNames, LocalPrefixAndBareNameAreOneRecord) {
    const std::wstring bare = L"session-names-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring local = L"Local\\" + bare;
    const struct {
        const std::wstring& held;
        const std::wstring& asked;
    } cases[] = {{local, bare}, {bare, local}, {local, local}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << std::string(c.held.begin(), c.held.end()));
        // What a holder that ended without its Unlock left behind.
        ASSERT_EQ(varno::store::WriteHolderName(bare.c_str(), L"carol-earlier"), 0);
        Holding holding{c.held, L"alice", CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, FALSE, nullptr)};
        const HANDLE thread = CreateThread(nullptr, 0, HoldUntilTold, &holding, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(holding.locked, 10000), WAIT_OBJECT_0);
        ASSERT_EQ(holding.code, static_cast<DWORD>(LockTaken));
        const VarnoChar* holder = nullptr;
        EXPECT_EQ(Acquire(1, c.asked.c_str(), L"bob", nullptr, &holder, 0), LockHeldElsewhere);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(std::wstring(holder), L"alice");
        SetEvent(holding.release);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(holding.locked);
        CloseHandle(holding.release);
        // The one record, read by either name, is the last holder's.
        for (const std::wstring* name : {&bare, &local}) {
            VarnoChar recorded[varno::store::kMaxNameUnits + 1] = {L'?'};
            ASSERT_TRUE(varno::store::ReadHolderName(name->c_str(), recorded));
            EXPECT_EQ(std::wstring(recorded), L"alice");
        }
    }
}

bool ListedAs(const std::wstring& name, const std::wstring& holder) {
    struct Search {
        const std::wstring* name;
        const std::wstring* holder;
        int found;
    } search{&name, &holder, 0};
    varno::store::ListHolderNames(
        [](void* context, const VarnoChar* lockName, const VarnoChar* holderName) {
            auto* searching = static_cast<Search*>(context);
            if (*searching->name == lockName && *searching->holder == holderName) ++searching->found;
            return true;
        },
        &search);
    return search.found == 1;
}

// Unprefixed names are the session's own objects, but the store is the
// user's. A process of session 0 (a service's) keeps its records apart,
// under "Session 0\": its record of a name is not this session's holder
// of its own lock of that name, nor listed among this session's records.
TEST(SessionNames, SessionZerosRecordsAreNotAnInteractiveSessionsHolders) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    ASSERT_NE(session, 0u) << "the suite runs in an interactive session";
    const std::wstring name = L"session-zero-" + std::to_wstring(GetCurrentProcessId());
    Holding holding{name, L"alice", CreateEventW(nullptr, FALSE, FALSE, nullptr),
                    CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    const HANDLE thread = CreateThread(nullptr, 0, HoldUntilTold, &holding, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(holding.locked, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(holding.code, static_cast<DWORD>(LockTaken));
    // What a service holding its own lock of that name wrote.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Quenlight\\Common\\VARNO", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    wchar_t service[256] = L"service";
    const std::wstring planted = L"Session 0\\" + name;
    ASSERT_EQ(RegSetValueExW(key, planted.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(service), sizeof service),
              ERROR_SUCCESS);

    const VarnoChar* holder = nullptr;
    EXPECT_EQ(Acquire(1, name.c_str(), L"bob", nullptr, &holder, 0), LockHeldElsewhere);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(std::wstring(holder), L"alice");
    EXPECT_TRUE(ListedAs(name, L"alice"));
    EXPECT_FALSE(ListedAs(planted, L"service"));
    EXPECT_FALSE(ListedAs(name, L"service"));

    RegDeleteValueW(key, planted.c_str());
    RegCloseKey(key);
    SetEvent(holding.release);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(holding.locked);
    CloseHandle(holding.release);
}

}  // namespace
