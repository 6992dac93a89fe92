// The built VARNO.dll as client programs see it: its exports, its imports
// and its version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "varno.h"

namespace {

// Checks the library from outside: the export and import tables are read from its image in memory,
// the version resource through its file path. LoadedImage pairs the load address with the NT
// headers found through the DOS header, and the tests turn the RVAs of the data directories into
// pointers with At. A failed load leaves both fields null, so the table tests assert base before
// touching a directory. The export test then calls the functions it looked up, under one lock
// name, in an order where each answer depends on the calls before it.
struct Image {
    const BYTE* base = nullptr;
    const IMAGE_NT_HEADERS32* headers = nullptr;

    // Adding the RVA to the base is enough because the loader has mapped the sections at their
    // virtual addresses; in the raw file the same RVA would need translating through the section
    // table. Nothing is range-checked.
    template <typename T>
    const T* At(DWORD rva) const {
        return reinterpret_cast<const T*>(base + rva);
    }
    // Needs non-null headers and an IMAGE_DIRECTORY_ENTRY_ index. The reference points into the
    // mapped image itself.
    const IMAGE_DATA_DIRECTORY& Directory(int index) const { return headers->OptionalHeader.DataDirectory[index]; }
};

// The built library, loaded as a client loads it; the suite itself holds the
// same code linked in.
HMODULE Module() {
    // The static makes the load happen once, on first use. The handle is never freed here, so
    // pointers into the image stay good for the rest of the run.
    static const HMODULE module = LoadLibraryW(L"VARNO.dll");
    return module;
}

Image LoadedImage() {
    Image image;
    image.base = reinterpret_cast<const BYTE*>(Module());
    if (image.base == nullptr) return image;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.base);
    // e_lfanew is an offset from the start of the image, so it serves as an RVA. The 32-bit header
    // type fits only a 32-bit DLL, since a 64-bit optional header puts its data directories at
    // another offset.
    image.headers = image.At<IMAGE_NT_HEADERS32>(static_cast<DWORD>(dos->e_lfanew));
    return image;
}

std::wstring ModulePath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(Module(), path, MAX_PATH);
    return std::wstring(path, length);
}

// Lock @1 and Unlock @2 as existing clients know them; Acquire @3, Fence
// @4 and Check @5 beside them, each release's after the last.
TEST(Dll, ExportsTheApiByPlainNameAndOrdinal) {
    const Image image = LoadedImage();
    ASSERT_NE(image.base, nullptr);
    const auto* exports =
        image.At<IMAGE_EXPORT_DIRECTORY>(image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    // Equal counts of names and functions rule out both an export by ordinal alone and a gap in
    // the ordinals, as a skipped ordinal would still add to NumberOfFunctions.
    ASSERT_EQ(exports->NumberOfNames, 5u);
    ASSERT_EQ(exports->NumberOfFunctions, 5u);
    const auto* names = image.At<DWORD>(exports->AddressOfNames);
    const auto* ordinals = image.At<WORD>(exports->AddressOfNameOrdinals);
    std::vector<std::pair<std::string, DWORD>> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        // The two tables run in parallel, and the ordinal table holds indexes without the base:
        // with a base of 1, the index 4 beside "Check" gives ordinal 5.
        found.emplace_back(image.At<char>(names[i]), exports->Base + ordinals[i]);
    }
    // The order counts in this comparison: an export name table is sorted by name, so Check with
    // ordinal 5 comes before Fence with 4.
    EXPECT_EQ(found, (std::vector<std::pair<std::string, DWORD>>{
                         {"Acquire", 3}, {"Check", 5}, {"Fence", 4}, {"Lock", 1}, {"Unlock", 2}}));

    // By name and by ordinal, the same functions, callable as declared.
    HMODULE module = Module();
    // decltype takes the signature and calling convention from varno.h, so a call through the
    // pointer also tests that the header matches the binary.
    const auto lock = reinterpret_cast<decltype(&Lock)>(reinterpret_cast<void*>(GetProcAddress(module, "Lock")));
    const auto unlock = reinterpret_cast<decltype(&Unlock)>(reinterpret_cast<void*>(GetProcAddress(module, "Unlock")));
    const auto acquire =
        reinterpret_cast<decltype(&Acquire)>(reinterpret_cast<void*>(GetProcAddress(module, "Acquire")));
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(unlock, nullptr);
    const auto fence = reinterpret_cast<decltype(&Fence)>(reinterpret_cast<void*>(GetProcAddress(module, "Fence")));
    const auto check = reinterpret_cast<decltype(&Check)>(reinterpret_cast<void*>(GetProcAddress(module, "Check")));
    ASSERT_NE(acquire, nullptr);
    ASSERT_NE(fence, nullptr);
    ASSERT_NE(check, nullptr);
    // MAKEINTRESOURCEA puts the number where the name pointer would go, and GetProcAddress then
    // looks it up as an ordinal.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))), reinterpret_cast<void*>(lock));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(2))), reinterpret_cast<void*>(unlock));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(3))), reinterpret_cast<void*>(acquire));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(4))), reinterpret_cast<void*>(fence));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(5))), reinterpret_cast<void*>(check));
    const VarnoChar* holder = nullptr;
    EXPECT_EQ(lock(1, L"dll-exports-callable", L"image test", nullptr, &holder), LockTaken);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(std::wstring(holder), L"image test");
    EXPECT_EQ(unlock(1, L"dll-exports-callable"), Unlocked);
    // The Unlock just before freed the name, so this takes the lock anew, and holder must change
    // from "image test" to "acquired".
    EXPECT_EQ(acquire(1, L"dll-exports-callable", L"acquired", nullptr, &holder, 0), LockTaken);
    EXPECT_EQ(std::wstring(holder), L"acquired");
    // The stack as the declarations say (a wrong byte count in the .def
    // would unbalance it); a local lock has no token.
    std::uint64_t token = 9;
    EXPECT_EQ(check(1, L"dll-exports-callable"), LockHeld);
    EXPECT_EQ(fence(1, L"dll-exports-callable", &token), ErrorNoToken);
    // The token started as 9, so reading 0 proves that Fence wrote to it even while reporting an
    // error.
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(unlock(1, L"dll-exports-callable"), Unlocked);
    EXPECT_EQ(check(1, L"dll-exports-callable"), ErrorNotHeld);
    EXPECT_EQ(fence(0, L"dll-exports-callable", &token), ErrorNoCaller);
    // Local mode: the socket library of cluster mode stays unloaded.
    EXPECT_EQ(GetModuleHandleW(L"ws2_32.dll"), nullptr);
}

TEST(Dll, ImportsOnlySystemLibraries) {
    const Image image = LoadedImage();
    ASSERT_NE(image.base, nullptr);
    std::set<std::string> imported;
    const auto* entry = image.At<IMAGE_IMPORT_DESCRIPTOR>(image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
    // The import table has no count; a descriptor filled with zeros ends it.
    for (; entry->Name != 0; ++entry) {
        std::string name = image.At<char>(entry->Name);
        // Library names keep whatever case the linker wrote, so "msvcrt.dll" must become
        // "MSVCRT.DLL" to match. The unsigned char cast keeps toupper defined for bytes above 127.
        for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        imported.insert(name);
    }
    const std::set<std::string> allowed = {"KERNEL32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL"};
    for (const std::string& name : imported) EXPECT_TRUE(allowed.count(name)) << name;
    // These two keep an empty import list from passing, which the loop above would accept; MSVCRT
    // is allowed but not required.
    EXPECT_TRUE(imported.count("KERNEL32.DLL"));
    EXPECT_TRUE(imported.count("ADVAPI32.DLL"));
}

// Looks in the string table for U.S. English in Unicode. An absent key gives "<missing>" and a
// present but empty one gives an empty string, so the entries expected to be empty must still
// exist.
std::wstring VersionString(const std::vector<BYTE>& info, const wchar_t* key) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length)) return L"<missing>";
    return length == 0 ? std::wstring() : std::wstring(static_cast<const wchar_t*>(value));
}

TEST(Dll, VersionResourceNamesTheProduct) {
    const std::wstring path = ModulePath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    const std::wstring version = std::wstring(L"" VARNO_PROJECT_VERSION) + L".0";
    const std::pair<const wchar_t*, std::wstring> expected[] = {{L"FileDescription", L"VARNO"},
                                                                {L"InternalName", L"VARNO"},
                                                                {L"OriginalFilename", L"VARNO.dll"},
                                                                {L"CompanyName", L"Quenlight"},
                                                                {L"ProductName", L"Quenlight VARNO"},
                                                                {L"FileVersion", version},
                                                                {L"ProductVersion", version},
                                                                {L"Comments", L""},
                                                                {L"LegalTrademarks", L""},
                                                                {L"PrivateBuild", L""},
                                                                {L"SpecialBuild", L""}};
    for (const auto& [key, value] : expected) EXPECT_EQ(VersionString(info, key), value) << key;

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path gives the binary version block. The pointer leads into info, which must
    // outlive it.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
    // Each DWORD packs two parts, the higher one in its upper word: 0x00010002 reads as "1.2".
    const std::wstring fixedVersion =
        std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionMS)) +
        L"." + std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fixedVersion, version);
}

}  // namespace
