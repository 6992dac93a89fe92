// The DLL loaded, used and unloaded again and again, as a host that loads
// plug-ins on demand does: each cycle gives back what it took.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "varno.h"

namespace {

// Every handle value the process has open: GetProcessHandleCount is not
// one Wine counts.
DWORD Handles() {
    DWORD count = 0;
    for (ULONG_PTR value = 4; value < 65536; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

// The process's committed private memory, as its address space shows it.
SIZE_T PrivateBytes() {
    SIZE_T bytes = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
        if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < at) break;
    }
    return bytes;
}

bool Cycle(const std::wstring& name) {
    const HMODULE module = LoadLibraryW(L"VARNO.dll");
    if (module == nullptr) return false;
    const auto lock = reinterpret_cast<decltype(&::Lock)>(reinterpret_cast<void*>(GetProcAddress(module, "Lock")));
    const auto unlock =
        reinterpret_cast<decltype(&::Unlock)>(reinterpret_cast<void*>(GetProcAddress(module, "Unlock")));
    const bool ok = lock != nullptr && unlock != nullptr &&
                    lock(1, name.c_str(), L"cycling", nullptr, nullptr) == LockTaken &&
                    unlock(1, name.c_str()) == Unlocked;
    FreeLibrary(module);
    return ok;
}

TEST(LoadCycles, HandlesAndMemoryStayFlat) {
    const std::wstring name = L"load-cycles-" + std::to_wstring(GetCurrentProcessId());
    // The first cycles settle what the system keeps for a loaded module.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Cycle(name));
    const DWORD handlesBefore = Handles();
    const SIZE_T bytesBefore = PrivateBytes();
    constexpr int kCycles = 200;
    for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(Cycle(name)) << i;
    const DWORD handlesAfter = Handles();
    const SIZE_T bytesAfter = PrivateBytes();
    std::printf("handles %lu -> %lu, private bytes %lu -> %lu over %d cycles\n", handlesBefore, handlesAfter,
                static_cast<unsigned long>(bytesBefore), static_cast<unsigned long>(bytesAfter), kCycles);
    EXPECT_LE(handlesAfter, handlesBefore + 5);
    // Well under a page a cycle: a per-load leak of even one small block
    // and its heap's bookkeeping shows as more.
    EXPECT_LE(bytesAfter, bytesBefore + 200 * 1024);
}

}  // namespace
