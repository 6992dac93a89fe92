// The namespace's object table, mapped by a test to look at it or to damage
// it on purpose, as only a bad process of the user could: its header and
// the segments its file holds when mapped.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/posix/object_table.h"
#include "support/text.h"

namespace varno::test {

class TableFileMap {
public:
    using Table = platform::posix::ObjectTable;
    using Segment = platform::posix::ObjectSegment;
    using Slot = platform::posix::ObjectSlot;

    explicit TableFileMap(const std::filesystem::path& path) {
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
        struct stat info {};
        if (fstat(fd_, &info) != 0 || info.st_size < static_cast<off_t>(platform::posix::kHeaderBytes)) {
            close(fd_);
            throw std::runtime_error("no table at " + path.string());
        }
        bytes_ = static_cast<std::size_t>(info.st_size);
        void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (memory == MAP_FAILED) {
            close(fd_);
            throw std::runtime_error("cannot map " + path.string());
        }
        base_ = static_cast<char*>(memory);
    }
    ~TableFileMap() {
        munmap(base_, bytes_);
        close(fd_);
    }
    TableFileMap(const TableFileMap&) = delete;
    TableFileMap& operator=(const TableFileMap&) = delete;

    Table& table() const { return *reinterpret_cast<Table*>(base_); }
    Table& operator*() const { return table(); }
    Table* operator->() const { return &table(); }
    int fd() const { return fd_; }

    // The segments the file held when mapped.
    std::size_t segments() const { return (bytes_ - platform::posix::kHeaderBytes) / platform::posix::kSegmentBytes; }
    std::size_t slots() const { return segments() * platform::posix::kSegmentSlots; }
    Segment& segment(std::size_t index) const {
        return *reinterpret_cast<Segment*>(base_ + platform::posix::SegmentOffset(index));
    }
    Segment& segmentOf(std::size_t slot) const { return segment(slot / platform::posix::kSegmentSlots); }
    Slot& slot(std::size_t slot) const { return segmentOf(slot).slots[slot % platform::posix::kSegmentSlots]; }
    std::uint32_t entry(std::size_t slot) const { return __atomic_load_n(&this->slot(slot).entry, __ATOMIC_ACQUIRE); }

    // Whether the live slot holds name.
    bool Holds(std::size_t index, const Text& name) const {
        const Slot& object = slot(index);
        const VarnoChar* stored =
            reinterpret_cast<const VarnoChar*>(platform::posix::SlotName(segmentOf(index), object));
        return entry(index) != 0 && stored != nullptr && object.length == name.size() &&
               std::memcmp(stored, name.data(), name.size() * sizeof(VarnoChar)) == 0;
    }

    // The live slot that holds name, or -1.
    int SlotOf(const Text& name) const {
        for (std::size_t index = 0; index < slots(); ++index) {
            if (Holds(index, name)) return static_cast<int>(index);
        }
        return -1;
    }

    std::size_t LiveSlots() const {
        std::size_t live = 0;
        for (std::size_t index = 0; index < slots(); ++index) live += entry(index) != 0 ? 1 : 0;
        return live;
    }

private:
    int fd_ = -1;
    char* base_ = nullptr;
    std::size_t bytes_ = 0;
};

class TableView {
public:
    // The table of the namespace the tests use; it exists once any object
    // has been made there.
    TableView() : map_(Path()) {}

    using Table = platform::posix::ObjectTable;
    using Slot = platform::posix::ObjectSlot;

    Table& table() { return map_.table(); }

    // The live slot of name, or null.
    Slot* Find(const Text& name) {
        const int index = map_.SlotOf(name);
        return index < 0 ? nullptr : &map_.slot(static_cast<std::size_t>(index));
    }

    std::size_t LiveSlots() const { return map_.LiveSlots(); }

private:
    static std::filesystem::path Path() {
        const char* folder = getenv("VARNO_NAMESPACE");
        if (folder == nullptr) throw std::runtime_error("no namespace of the tests");
        return std::filesystem::path(folder) / platform::posix::kTableFileName;
    }

    TableFileMap map_;
};

}  // namespace varno::test
