// The namespace's object table, mapped by a test to look at it or to damage
// it on purpose, as only a bad process of the user could.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/posix/object_table.h"
#include "support/text.h"

namespace varno::test {

class TableView {
public:
    // The table of the namespace the tests use; it exists once any object
    // has been made there.
    TableView() {
        const char* folder = getenv("VARNO_NAMESPACE");
        if (folder == nullptr) throw std::runtime_error("no namespace of the tests");
        const std::filesystem::path path = std::filesystem::path(folder) / platform::posix::kTableFileName;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("no object table in the namespace");
        void* memory = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (memory == MAP_FAILED) throw std::runtime_error("cannot map the object table");
        table_ = static_cast<Table*>(memory);
    }
    ~TableView() { munmap(table_, sizeof(Table)); }
    TableView(const TableView&) = delete;
    TableView& operator=(const TableView&) = delete;

    using Table = platform::posix::ObjectTable;
    using Slot = platform::posix::ObjectSlot;

    Table& table() { return *table_; }

    // The live slot of name, or null.
    Slot* Find(const Text& name) {
        for (std::size_t i = 0; i < platform::posix::kTableSlots; ++i) {
            Slot& slot = table_->slots[i];
            if (table_->index[i] != 0 && slot.length == name.size() &&
                std::memcmp(slot.name, name.data(), name.size() * sizeof(VarnoChar)) == 0) {
                return &slot;
            }
        }
        return nullptr;
    }

    std::size_t LiveSlots() const {
        std::size_t live = 0;
        for (std::uint32_t entry : table_->index) live += entry != 0 ? 1 : 0;
        return live;
    }

private:
    Table* table_ = nullptr;
};

}  // namespace varno::test
