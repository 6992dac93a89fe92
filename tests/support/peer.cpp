// A second process for the tests. One command a line on standard input, one
// answer a line on standard output:
//   lock NAME OWNER         -> CODE ELAPSED_MS HOLDER   (HOLDER: "-" for none, else "=" and the text)
//   unlock NAME             -> CODE ELAPSED_MS
//   thread-unlock NAME      -> CODE ELAPSED_MS           (on a thread of its own)
//   check NAME              -> CODE ELAPSED_MS           (Check)
//   fence NAME              -> CODE TOKEN                (Fence)
//   thread-lock NAME OWNER  -> CODE ELAPSED_MS HOLDER   (on a thread that then ends holding the lock)
//   acquire NAME OWNER MS   -> CODE ELAPSED_MS HOLDER   (Acquire with a wait of MS)
//   thread-acquire NAME OWNER MS -> the same, on a thread that then ends holding what it took
//   open NAME               -> ok | failed               (a bare handle, kept until the end)
//   churn NAME OWNER OTHER  -> started, then takes and gives up NAME as OWNER and OTHER in
//                              turn until killed
//   timed-lock NAME OWNER   -> CODE NANOSECONDS: the steady clock when Lock returned
//   spin NAME MS            -> done TURNS: takes and gives up NAME for MS milliseconds (trying
//                              again while it is held elsewhere), counting the turns taken
//   count NAME FOLDER TIMES -> done OVERLAPS: TIMES turns at NAME (trying again while it is held
//                              elsewhere), each adding one to the number in FOLDER/counter, with a
//                              pause between reading and writing; OVERLAPS counts turns that found
//                              another holder's marker FOLDER/inside
//   locks PREFIX COUNT OWNER -> done TAKEN: Lock of PREFIX-0 .. PREFIX-(COUNT-1), kept
//   terminated-locks PREFIX COUNT OWNER -> done TAKEN: the same, each on a thread of its own
//                              ended by TerminateThread once it returns (Windows only)
//   exit                    ends at once, giving nothing up
//   terminate               is ended at once by the system (TerminateProcess on Windows)
// An OWNER of "~" stands for a missing owner name. NAME and OWNER are UTF-8,
// or "u:" and hex units (see ToToken).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/platform.h"
#include "support/isolation.h"
#include "support/text.h"
#include "varno.h"

using varno::test::FromToken;
using varno::test::Text;
using varno::test::ToUtf8;

namespace {

std::string Format(std::uint32_t code, long elapsedMs, const VarnoChar* const* holder) {
    char head[64];
    std::snprintf(head, sizeof head, "%08lX %ld", static_cast<unsigned long>(code), elapsedMs);
    std::string line = head;
    if (holder != nullptr) line += *holder == nullptr ? " -" : " =" + ToUtf8(*holder);
    return line;
}

// No wait given: Lock itself, whose wait is the library's.
std::string DoLock(const Text& name, const std::string& owner, const std::string& waitMs = {}) {
    const Text ownerText = FromToken(owner);
    const VarnoChar* ownerName = owner == "~" ? nullptr : ownerText.c_str();
    const VarnoChar* holder = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t code = waitMs.empty() ? Lock(1, name.c_str(), ownerName, nullptr, &holder)
                                              : Acquire(1, name.c_str(), ownerName, nullptr, &holder,
                                                        static_cast<std::uint32_t>(std::stoul(waitMs)));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return Format(code, static_cast<long>(elapsed.count()), &holder);
}

int ReadNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    int value = -1;
    in >> value;
    return value;
}

std::string Spin(const Text& name, std::chrono::milliseconds period) {
    long turns = 0;
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        const VarnoChar* holder = nullptr;
        if (Lock(1, name.c_str(), VARNO_TEXT("spinner"), nullptr, &holder) != LockTaken) continue;
        Unlock(1, name.c_str());
        ++turns;
    }
    return "done " + std::to_string(turns);
}

std::string CountTurns(const Text& name, const std::filesystem::path& folder, int times) {
    int overlaps = 0;
    for (int turn = 0; turn < times;) {
        const VarnoChar* holder = nullptr;
        const std::uint32_t code = Lock(1, name.c_str(), VARNO_TEXT("counter"), nullptr, &holder);
        if (code == LockHeldElsewhere) continue;
        if (code != LockTaken) return Format(code, 0, nullptr);
        if (!std::filesystem::create_directory(folder / "inside")) ++overlaps;
        const int value = ReadNumber(folder / "counter");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::ofstream(folder / "counter", std::ios::trunc) << value + 1;
        std::filesystem::remove(folder / "inside");
        Unlock(1, name.c_str());
        ++turn;
    }
    return "done " + std::to_string(overlaps);
}

Text Numbered(const std::string& prefix, int i) { return FromToken(prefix + "-" + std::to_string(i)); }

std::string Locks(const std::string& prefix, int count, const std::string& owner) {
    const Text ownerText = FromToken(owner);
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        const VarnoChar* holder = nullptr;
        if (Lock(1, Numbered(prefix, i).c_str(), ownerText.c_str(), nullptr, &holder) == LockTaken) ++taken;
    }
    return "done " + std::to_string(taken);
}

#if defined(_WIN32)
struct KilledHolder {
    Text name;
    Text owner;
    HANDLE locked;
    HANDLE never;
    std::uint32_t code;
};

DWORD WINAPI HoldUntilKilled(void* argument) {
    auto* holder = static_cast<KilledHolder*>(argument);
    const VarnoChar* recorded = nullptr;
    holder->code = Lock(1, holder->name.c_str(), holder->owner.c_str(), nullptr, &recorded);
    SetEvent(holder->locked);
    WaitForSingleObject(holder->never, INFINITE);
    return 0;
}

// Each holder's thread is ended by TerminateThread, which runs none of its
// end-of-thread code: the library is never told that it ended.
std::string TerminatedLocks(const std::string& prefix, int count, const std::string& owner) {
    const HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        KilledHolder holder{Numbered(prefix, i), FromToken(owner), CreateEventW(nullptr, FALSE, FALSE, nullptr), never,
                            ~std::uint32_t(0)};
        const HANDLE thread = CreateThread(nullptr, 0, HoldUntilKilled, &holder, 0, nullptr);
        if (thread == nullptr) return "failed to start a thread";
        if (WaitForSingleObject(holder.locked, 30000) != WAIT_OBJECT_0) return "a holder did not return";
        if (holder.code == LockTaken) ++taken;
        TerminateThread(thread, 1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(holder.locked);
    }
    CloseHandle(never);
    return "done " + std::to_string(taken);
}
#endif

}  // namespace

int main() {
    varno::test::RunIsolation isolation(varno::test::Isolation::FollowGiven);
    std::vector<varno::platform::MutexHandle> bareHandles;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream in(line);
        std::string command, name, owner, other;
        in >> command >> name >> owner >> other;
        const Text lockName = FromToken(name);
        std::string answer;
        if (command == "lock") {
            answer = DoLock(lockName, owner);
        } else if (command == "thread-lock") {
            std::thread([&] { answer = DoLock(lockName, owner); }).join();
        } else if (command == "acquire") {
            answer = DoLock(lockName, owner, other);
        } else if (command == "thread-acquire") {
            std::thread([&] { answer = DoLock(lockName, owner, other); }).join();
        } else if (command == "unlock" || command == "thread-unlock") {
            const auto unlock = [&] {
                const auto start = std::chrono::steady_clock::now();
                const std::uint32_t code = Unlock(1, lockName.c_str());
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                answer = Format(code, static_cast<long>(elapsed.count()), nullptr);
            };
            if (command == "unlock") {
                unlock();
            } else {
                std::thread(unlock).join();
            }
        } else if (command == "check") {
            const auto start = std::chrono::steady_clock::now();
            const std::uint32_t code = Check(1, lockName.c_str());
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            answer = Format(code, static_cast<long>(elapsed.count()), nullptr);
        } else if (command == "fence") {
            std::uint64_t token = ~std::uint64_t(0);
            const std::uint32_t code = Fence(1, lockName.c_str(), &token);
            answer = Format(code, 0, nullptr).substr(0, 8) + " " + std::to_string(token);
        } else if (command == "open") {
            varno::platform::MutexHandle handle = varno::platform::OpenNamedMutex(lockName.c_str());
            if (handle != nullptr) bareHandles.push_back(handle);
            answer = handle != nullptr ? "ok" : "failed";
        } else if (command == "churn") {
            const Text owners[] = {FromToken(owner), FromToken(other)};
            std::cout << "started" << std::endl;
            for (unsigned turn = 0;; ++turn) {
                const VarnoChar* holder = nullptr;
                Lock(1, lockName.c_str(), owners[turn % 2].c_str(), nullptr, &holder);
                Unlock(1, lockName.c_str());
            }
        } else if (command == "timed-lock") {
            const Text ownerText = FromToken(owner);
            const VarnoChar* holder = nullptr;
            const std::uint32_t code = Lock(1, lockName.c_str(), ownerText.c_str(), nullptr, &holder);
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            answer = Format(code, 0, nullptr).substr(0, 8) + " " +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        } else if (command == "spin") {
            answer = Spin(lockName, std::chrono::milliseconds(std::stoi(owner)));
        } else if (command == "count") {
            answer = CountTurns(lockName, std::filesystem::path(FromToken(owner)), std::stoi(other));
        } else if (command == "locks") {
            answer = Locks(name, std::stoi(owner), other);
        } else if (command == "terminated-locks") {
#if defined(_WIN32)
            answer = TerminatedLocks(name, std::stoi(owner), other);
#else
            answer = "unsupported on this platform";
#endif
        } else if (command == "terminate") {
#if defined(_WIN32)
            TerminateProcess(GetCurrentProcess(), 1);
#endif
            std::_Exit(1);
        } else if (command == "exit") {
            std::fflush(stdout);
            isolation.Leave();
            std::_Exit(0);
        } else {
            answer = "unknown command: " + command;
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
