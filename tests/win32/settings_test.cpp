// Cluster settings as Windows keeps them: read as UTF-16 from the
// environment and the user's registry (the suite's own key stands in for
// it), expanded when stored as REG_EXPAND_SZ, and the files they name opened
// whatever the characters of their paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cluster/settings.h"

namespace {

// Plants values in the registry and the environment, then checks the UTF-8 text that Setting
// returns for them. The fixture opens the key before a test and clears the planted names from both
// places afterwards, because a leftover variable would hide a registry value of the same name. The
// last test carries a path through the whole chain, from UTF-16 variable to UTF-8 setting to
// opened file.
constexpr wchar_t kKey[] = L"SOFTWARE\\Quenlight\\Common\\VARNO Cluster";
// Greek, Japanese and an emoji: none of them in a Western code page.
constexpr wchar_t kWide[] = L"\u03a9-\u65e5\u672c-\U0001F512";
// The same text as kWide, byte for byte: two bytes for the Greek letter, three for each Japanese
// character, four for the emoji.
constexpr char kUtf8[] = "\xce\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x94\x92";

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // A test that stores under a new name must add it here. Deleting a name that was not set
        // merely returns an error, which is ignored.
        for (const wchar_t* name : {L"VARNO_TEST_EXPANDED", L"VARNO_TEST_LITERAL", L"VARNO_TEST_WIDE"}) {
            RegDeleteValueW(key_, name);
            SetEnvironmentVariableW(name, nullptr);
        }
        SetEnvironmentVariableW(L"VARNO_TEST_FOLDER", nullptr);
        RegCloseKey(key_);
    }
    void Store(const wchar_t* name, DWORD type, const std::wstring& text) {
        // The registry counts bytes and wants the terminator included: two characters are stored
        // as (2 + 1) * 2 = 6 bytes.
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    HKEY key_ = nullptr;
};

TEST_F(Settings, RegistryExpandableValuesAreExpandedAndPlainOnesKept) {
    SetEnvironmentVariableW(L"VARNO_TEST_FOLDER", L"C:\\certificates");
    Store(L"VARNO_TEST_EXPANDED", REG_EXPAND_SZ, L"%VARNO_TEST_FOLDER%\\ca.pem");
    Store(L"VARNO_TEST_LITERAL", REG_SZ, L"%VARNO_TEST_FOLDER%\\ca.pem");
    EXPECT_EQ(varno::cluster::Setting("VARNO_TEST_EXPANDED"), "C:\\certificates\\ca.pem");
    // The stored text is the same as above; only the type REG_SZ keeps the percent signs.
    EXPECT_EQ(varno::cluster::Setting("VARNO_TEST_LITERAL"), "%VARNO_TEST_FOLDER%\\ca.pem");
}

TEST_F(Settings, TextOutsideTheCodePageArrivesAsUtf8FromEitherPlace) {
    Store(L"VARNO_TEST_WIDE", REG_SZ, std::wstring(L"C:\\") + kWide);
    EXPECT_EQ(varno::cluster::Setting("VARNO_TEST_WIDE"), std::string("C:\\") + kUtf8);
    // The environment comes first.
    SetEnvironmentVariableW(L"VARNO_TEST_WIDE", (std::wstring(L"D:\\") + kWide).c_str());
    // The registry still holds the C: path, so the drive letter shows which place answered.
    EXPECT_EQ(varno::cluster::Setting("VARNO_TEST_WIDE"), std::string("D:\\") + kUtf8);
}

TEST_F(Settings, AFileNamedOutsideTheCodePageIsOpened) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring path = std::wstring(temp) + L"varno-" + std::to_wstring(GetCurrentProcessId()) + kWide;
    // Opened with no sharing, so it must be closed before OpenSettingFile tries the same path.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "contents", 8, &written, nullptr);
    CloseHandle(file);
    SetEnvironmentVariableW(L"VARNO_TEST_WIDE", path.c_str());
    std::FILE* opened = varno::cluster::OpenSettingFile(varno::cluster::Setting("VARNO_TEST_WIDE"));
    ASSERT_NE(opened, nullptr);
    // Zero-filled and larger than the contents, so the 8 bytes read stay terminated for the string
    // comparison below.
    char read[16] = {};
    EXPECT_EQ(std::fread(read, 1, sizeof read, opened), 8u);
    std::fclose(opened);
    EXPECT_EQ(std::string(read), "contents");
    DeleteFileW(path.c_str());
}

}  // namespace
