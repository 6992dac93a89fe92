// Lock names as Windows reads them: "Local\NAME" is NAME, the session's own
// object, and so one lock with one record.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
