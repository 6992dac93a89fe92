/*
 * Makes the registry and mutex calls of a lock cycle directly on Win32, and prepares, cleans and
 * describes the benchmark's surroundings there. PrepareEnvironment must run before the cycles,
 * which open the registry key but do not create it. The flock, processor and second-store
 * functions return values that bench.cpp takes as "not available", so it drops or shortens those
 * rows.
 */
#include <windows.h>

#include <psapi.h>

#include <string>

#include "bench/baseline.h"
#include "store/holder_store.h"
#include "varno.h"

namespace varno::bench {

const char* const Baseline::kDescription = "the same Win32 calls, made directly";
const char* const Baseline::kGoal = "<= 0.8";
const char* const Baseline::kChangingDescription = "the same Win32 calls, made directly";
const char* const Baseline::kChangingGoal = "<= 0.8";
// A lock file has no counterpart among the design's Win32 calls.
const char* const Baseline::kPersistentDescription = nullptr;
// The benchmark tests kPersistentDescription alone before it prints either of the two rows.
const char* const Baseline::kPersistentChangingDescription = nullptr;

Baseline::Baseline(const test::Text& name) : name_(name) {}

Baseline::~Baseline() = default;

namespace {

// Lock on an absent name: the open that fails, the create, the value
// write; Unlock: the open, the wait, the releases (the last one fails, which
// ends the loop), and the two closes.
void DesignCycle(const wchar_t* name, const BYTE* data) {
    ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    // Created with ownership, so the hold count starts at 1.
    HANDLE created = ::CreateMutexW(nullptr, TRUE, name);
    HKEY key = nullptr;
    ::RegOpenKeyExA(HKEY_CURRENT_USER, store::kKeyPath, 0, KEY_WRITE, &key);
    ::RegSetValueExW(key, name, 0, REG_SZ, data, store::kValueBytes);
    ::RegCloseKey(key);
    // A second handle to the same mutex. The thread already owns it, so the wait returns at once
    // and raises the count to 2; two releases bring it to 0 and the third fails. Closing both
    // handles removes the name, so the next cycle's first open fails again.
    HANDLE opened = ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    ::WaitForSingleObject(opened, 2000);
    ::ReleaseMutex(opened);
    ::ReleaseMutex(opened);
    ::ReleaseMutex(opened);
    ::CloseHandle(opened);
    ::CloseHandle(created);
}

}  // namespace

void Baseline::Cycle() {
    // "bench" as little-endian UTF-16. The rest of the array is zero, and all kValueBytes are
    // written whatever the length of the text.
    static const BYTE data[store::kValueBytes] = {'b', 0, 'e', 0, 'n', 0, 'c', 0, 'h', 0};
    DesignCycle(name_.c_str(), data);
}

void Baseline::ChangingOwnerCycle() {
    static const BYTE data[2][store::kValueBytes] = {{'b', 0, 'e', 0, 'n', 0, 'c', 0, 'h', 0, '1', 0},
                                                     {'b', 0, 'e', 0, 'n', 0, 'c', 0, 'h', 0, '2', 0}};
    DesignCycle(name_.c_str(), data[turn_++ % 2]);
}

// These still run inside B1's batches, but their figures are not printed.
void Baseline::PersistentCycle() { Cycle(); }
void Baseline::PersistentChangingCycle() { ChangingOwnerCycle(); }
// An empty result makes B2 print the library's latencies without a ratio.
std::vector<double> Baseline::FlockHandOvers(int /*rounds*/) { return {}; }
bool UseProcessors(int /*count*/) { return false; }

// Under Wine the contended rows stand alone.
double Baseline::ContendedRate(int /*processes*/, int /*milliseconds*/) { return -1; }
// The default rate of -1 leaves the flock comparison out of B4.
Baseline::Spin Baseline::PersistentFlockRate(int /*processes*/, int /*milliseconds*/) { return {}; }
Baseline::Turns Baseline::TakeTurns(int /*processes*/, int /*milliseconds*/, int /*holdMs*/, int /*pauseMs*/,
                                    bool /*flock*/) {
    // most stays 0, on which B5 returns without a row.
    return {};
}

void Baseline::MutexCycle() {
    // Ownership from the creation plus the wait make a count of 2, which the two releases undo
    // exactly; DesignCycle's third, failing release is left out here.
    HANDLE created = ::CreateMutexW(nullptr, TRUE, name_.c_str());
    ::WaitForSingleObject(created, 2000);
    ::ReleaseMutex(created);
    ::ReleaseMutex(created);
    ::CloseHandle(created);
}

bool PrepareEnvironment() {
    HKEY key = nullptr;
    // Opens the key if it is there already, so values recorded earlier survive.
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, store::kKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(key);
    return true;
}

// Makes B3 measure with few names first and then add the rest to the same store.
bool UseStore(int) { return false; }

void SettleStore() {}

// Takes back the values the benchmarks recorded, and only those.
void CleanEnvironment() {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_CURRENT_USER, store::kKeyPath, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return;
    for (DWORD index = 0;;) {
        wchar_t name[300];
        // Set again on each pass: it goes in as the room in name and comes out as the length
        // without the null.
        DWORD length = 300;
        if (::RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring value(name, length);
        const bool ours = value.rfind(L"b3-fill-", 0) == 0 || value.rfind(L"vt-", 0) == 0;
        // After a deletion the later values move down by one, so the index stays. With a foreign
        // value at 0 and two of ours at 1 and 2, index 1 is deleted twice. A value that cannot be
        // deleted is stepped over, so the loop still ends.
        if (ours && ::RegDeleteValueW(key, name) == ERROR_SUCCESS) continue;
        ++index;
    }
    ::RegCloseKey(key);
}

std::string MachineDescription() {
    std::string wine = "Windows";
    using Version = const char*(__cdecl*)();
    // Wine's ntdll exports this function and Windows' does not, so a null pointer means real
    // Windows.
    if (const auto version = reinterpret_cast<Version>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")))) {
        wine = std::string("Wine ") + version();
    }
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return "VARNO.dll, 32-bit, under " + wine + ", " + std::to_string(system.dwNumberOfProcessors) + " processors";
}

// The writable sections of the loaded DLL.
std::size_t LibraryStaticBytes() {
    // Only looks up a DLL that is already loaded; it neither loads it nor adds a reference.
    const auto* base = reinterpret_cast<const BYTE*>(::GetModuleHandleW(L"VARNO.dll"));
    if (base == nullptr) return 0;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    std::size_t bytes = 0;
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        // Goes by the write flag, not by section names. VirtualSize is the size in memory and so
        // includes zero-filled data that the file does not store.
        if ((section->Characteristics & IMAGE_SCN_MEM_WRITE) != 0) bytes += section->Misc.VirtualSize;
    }
    return bytes;
}

std::size_t ResidentBytes() {
    // Zeroed first, so a failed query yields 0.
    PROCESS_MEMORY_COUNTERS counters{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}

std::size_t PeakResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    // The highest working set since the process started, not since the last call.
    return counters.PeakWorkingSetSize;
}

}  // namespace varno::bench
