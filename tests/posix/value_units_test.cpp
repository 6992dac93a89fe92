// The posix key store's units on their own: the value file format (two
// copies, the newest whole one read), value placement (encoded or hashed
// names, the candidates of a hash) and putting a new file in place, each
// under damage and failing system calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/value_file.h"
#include "platform/posix/value_place.h"
#include "support/fault.h"
#include "support/text.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;
using namespace platform::posix;
using platform::Utf16;

// A folder of the test's own, removed at its end.
class ValueUnits : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() / ToUtf8(UniqueName("value-units"));
        fs::create_directories(path_);
        folder_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder_, 0);
    }
    void TearDown() override {
        ::close(folder_);
        fs::remove_all(path_);
    }

    // A whole file for name holding data, as the store's first write makes it.
    void Write(const char* fileName, const Text& name, const std::string& data) {
        Record record{{kValueMagic, 0, 1, static_cast<std::uint32_t>(name.size() * sizeof(Utf16)),
                       static_cast<std::uint32_t>(data.size()), 0, 0},
                      name.c_str(),
                      data.data()};
        ASSERT_EQ(Replace(folder_, fileName, record), 0);
    }

    // Writes data as the next copy, in place, as a later write does.
    void WriteAgain(const char* fileName, const Text& name, const std::string& data) {
        Fd file(::openat(folder_, fileName, O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(file.valid());
        struct stat info {};
        ASSERT_EQ(::fstat(file.get(), &info), 0);
        ValueFile reader;
        reader.Open(file.get(), info.st_size);
        CopyHeader newest{};
        off_t offset = 0;
        ASSERT_TRUE(reader.Newest(newest, offset));
        Record record{{kValueMagic, 0, 1, static_cast<std::uint32_t>(name.size() * sizeof(Utf16)),
                       static_cast<std::uint32_t>(data.size()), 0, 0},
                      name.c_str(),
                      data.data()};
        record.Seal(newest.sequence + 1);
        ASSERT_TRUE(record.Write(file.get(), offset == 0 ? reader.span() : 0));
    }

    // The data of the newest whole copy, or "<none>".
    std::string Newest(const char* fileName) {
        Fd file(::openat(folder_, fileName, O_RDONLY | O_CLOEXEC));
        if (!file.valid()) return "<none>";
        struct stat info {};
        ::fstat(file.get(), &info);
        ValueFile reader;
        reader.Open(file.get(), info.st_size);
        CopyHeader header{};
        off_t offset = 0;
        if (!reader.Newest(header, offset)) return "<none>";
        std::string data(header.dataBytes, '\0');
        const off_t at = offset + static_cast<off_t>(sizeof header + header.nameBytes);
        if (!reader.Bytes(at, data.data(), data.size())) return "<none>";
        return data;
    }

    void Damage(const char* fileName, off_t at) {
        Fd file(::openat(folder_, fileName, O_RDWR | O_CLOEXEC));
        unsigned char byte = 0;
        ASSERT_EQ(::pread(file.get(), &byte, 1, at), 1);
        byte ^= 0x5A;
        ASSERT_EQ(::pwrite(file.get(), &byte, 1, at), 1);
    }

    off_t Span(const char* fileName) {
        struct stat info {};
        ::fstatat(folder_, fileName, &info, 0);
        return info.st_size / 2;
    }

    fs::path path_;
    int folder_ = -1;
};

// Which byte of which copy is damaged, and what a reader then takes.
struct DamageRow {
    const char* label;
    int copy;     // 0: the first half, 1: the second, 2: both; -1: none
    off_t where;  // from the copy's start: the header, the name or the data
    const char* read;
};

void PrintTo(const DamageRow& row, std::ostream* out) { *out << row.label; }

class ValueFileDamage : public ValueUnits, public ::testing::WithParamInterface<DamageRow> {};

// The first write's copy sits in the first half, the second write's in the
// second: damage to one copy leaves the other to be read, and damage to
// both leaves no value.
TEST_P(ValueFileDamage, ReaderTakesTheNewestWholeCopy) {
    const DamageRow& row = GetParam();
    const Text name = FromUtf8("VALUE");
    Write("VALUE", name, "old");
    WriteAgain("VALUE", name, "new");
    if (row.copy == 0 || row.copy == 1) Damage("VALUE", row.copy * Span("VALUE") + row.where);
    if (row.copy == 2) {
        Damage("VALUE", row.where);
        Damage("VALUE", Span("VALUE") + row.where);
    }
    EXPECT_EQ(Newest("VALUE"), row.read);
}

constexpr off_t kName = sizeof(CopyHeader);
constexpr off_t kData = sizeof(CopyHeader) + 5 * sizeof(Utf16);

INSTANTIATE_TEST_SUITE_P(Copies, ValueFileDamage,
                         ::testing::Values(DamageRow{"Whole", -1, 0, "new"}, DamageRow{"NewestMagic", 1, 0, "old"},
                                           DamageRow{"NewestSequence", 1, 4, "old"},
                                           DamageRow{"NewestName", 1, kName, "old"},
                                           DamageRow{"NewestData", 1, kData, "old"},
                                           DamageRow{"OlderData", 0, kData, "new"},
                                           DamageRow{"BothData", 2, kData, "<none>"}),
                         [](const ::testing::TestParamInfo<DamageRow>& row) { return std::string(row.param.label); });

// A name whose encoding fits is its own file's name, upper-cased; a longer
// one is hashed, its candidates named by the hash, and found by the name
// kept inside, past a candidate that holds another name.
TEST_F(ValueUnits, NamesArePlacedByTheirEncodingOrTheirHash) {
    ValuePlace shortPlace;
    const Text shortName = FromUtf8("report-7");
    ASSERT_TRUE(PlaceOf(shortName.c_str(), shortName.size(), shortPlace));
    EXPECT_FALSE(shortPlace.hashed);
    EXPECT_STREQ(shortPlace.fileName, "REPORT-7");

    const Text longName(200, u'\u0250');
    ValuePlace longPlace;
    ASSERT_TRUE(PlaceOf(longName.c_str(), longName.size(), longPlace));
    EXPECT_TRUE(longPlace.hashed);
    char first[kFileNameBytes], second[kFileNameBytes];
    longPlace.Candidate(0, first);
    longPlace.Candidate(1, second);
    EXPECT_EQ(std::string(first).substr(0, 2), "%~");
    EXPECT_NE(std::string(first), std::string(second));

    // Another name in the first candidate: the value goes to the second.
    Write(first, Text(200, u'\u0251'), "other");
    Found found;
    char fileName[kFileNameBytes];
    EXPECT_EQ(FindValue(folder_, longPlace, longName.c_str(), longName.size(), O_RDONLY, found, fileName), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(fileName, second);
    Write(second, longName, "mine");
    Found again;
    ASSERT_EQ(FindValue(folder_, longPlace, longName.c_str(), longName.size(), O_RDONLY, again, fileName), 0);
    EXPECT_STREQ(fileName, second);
    EXPECT_EQ(Newest(second), "mine");

    const Text empty;
    ValuePlace none;
    EXPECT_FALSE(PlaceOf(empty.c_str(), 0, none));
}

// Putting a new file in place fails at each of its steps with the step's
// error, and leaves neither a temporary file nor a value behind.
TEST_F(ValueUnits, ReplaceFailingAtEachStepLeavesNothing) {
    using platform::posix::SystemCalls;
    const Text name = FromUtf8("FAILING");
    std::string data = "data";
    Record record{{kValueMagic, 0, 1, static_cast<std::uint32_t>(name.size() * sizeof(Utf16)),
                   static_cast<std::uint32_t>(data.size()), 0, 0},
                  name.c_str(),
                  data.data()};
    {
        ScopedFault<&SystemCalls::openat> noCreate(EACCES);
        EXPECT_EQ(Replace(folder_, "FAILING", record), EACCES);
    }
    {
        ScopedFault<&SystemCalls::pwritev> full(ENOSPC);
        EXPECT_EQ(Replace(folder_, "FAILING", record), ENOSPC);
    }
    {
        ScopedFault<&SystemCalls::ftruncate> noRoom(EDQUOT);
        EXPECT_EQ(Replace(folder_, "FAILING", record), EDQUOT);
    }
    {
        ScopedFault<&SystemCalls::renameat> readOnly(EROFS);
        EXPECT_EQ(Replace(folder_, "FAILING", record), EROFS);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path_)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(Replace(folder_, "FAILING", record), 0);
    EXPECT_EQ(Newest("FAILING"), "data");
}

}  // namespace
}  // namespace varno::test
