// What the tests of the object table below the posix named mutexes share: a
// namespace of each test's own, the table and the claims file mapped as any
// process of the user could map them, claims of other processes, and waits
// for children of fork that end a test's wait when a child ends early.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <linux/futex.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fnv.h"
#include "platform/platform.h"
#include "platform/posix/object_table.h"
#include "support/child.h"
#include "support/isolation.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"
#include "support/table_view.h"

namespace varno::test {

namespace fs = std::filesystem;
using platform::posix::IndexEntry;
using platform::posix::kSegmentSlots;
using platform::posix::kTableFileName;
using platform::posix::kTableProcesses;
using platform::posix::NameHash;
using platform::posix::ObjectKind;
using platform::posix::ObjectSlot;
using platform::posix::ObjectTable;


// Every namespace of this program lies in one folder, removed as the program
// ends (by the process that made it, not by a child of fork).
class NamespaceRoot {
public:
    NamespaceRoot() {
        const fs::path root = RunRoot().empty() ? fs::temp_directory_path() : RunRoot();
        std::string folder = (root / "tables-XXXXXX").string();
        if (mkdtemp(folder.data()) != nullptr) folder_ = folder;
    }
    ~NamespaceRoot() {
        std::error_code ignored;
        if (!folder_.empty() && getpid() == owner_) fs::remove_all(folder_, ignored);
    }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    pid_t owner_ = getpid();
};

inline const fs::path& Namespaces() {
    static NamespaceRoot root;
    return root.folder();
}

// While alive, VARNO_NAMESPACE names a fresh folder (made by the library on
// first use), and the peers started meanwhile inherit it.
class ScopedNamespace {
public:
    ScopedNamespace() {
        if (const char* previous = getenv("VARNO_NAMESPACE")) previous_ = previous;
        std::string folder = (Namespaces() / "ns-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = fs::path(folder) / "varno";
        setenv("VARNO_NAMESPACE", folder_.c_str(), 1);
    }
    ~ScopedNamespace() {
        if (previous_) {
            setenv("VARNO_NAMESPACE", previous_->c_str(), 1);
        } else {
            unsetenv("VARNO_NAMESPACE");
        }
    }
    ScopedNamespace(const ScopedNamespace&) = delete;
    ScopedNamespace& operator=(const ScopedNamespace&) = delete;

    const fs::path& folder() const { return folder_; }
    fs::path table() const { return folder_ / kTableFileName; }

private:
    std::optional<std::string> previous_;
    fs::path folder_;
};

// Whether an open description other than fd's holds the byte at offset of
// fd's file, as the kernel records it.
inline bool ByteHeldOn(int fd, off_t offset) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Holds the bytes [offset, offset + length) of file on a description of its
// own, as another process would, while alive.
class HeldBytes {
public:
    HeldBytes(const fs::path& file, off_t offset, off_t length) : fd_(open(file.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = offset;
        range.l_len = length;
        held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &range) == 0;
    }
    ~HeldBytes() {
        if (fd_ >= 0) close(fd_);
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// The claims file mapped as any process of the user could map it: the
// levels its file holds as it is mapped.
class MappedClaims {
public:
    explicit MappedClaims(const fs::path& file) {
        namespace posix = platform::posix;
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(posix::ClaimsFileBytes(1))) {
            void* memory = mmap(nullptr, posix::kClaimsMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory != MAP_FAILED) {
                header_ = static_cast<posix::ClaimsHeader*>(memory);
                levels_ = std::min<std::size_t>(posix::LevelsHeld(static_cast<std::uint64_t>(info.st_size)),
                                                __atomic_load_n(&header_->levels, __ATOMIC_ACQUIRE));
            }
        }
        if (fd >= 0) close(fd);
    }
    ~MappedClaims() {
        if (header_ != nullptr) munmap(header_, platform::posix::kClaimsMapBytes);
    }
    MappedClaims(const MappedClaims&) = delete;
    MappedClaims& operator=(const MappedClaims&) = delete;

    bool valid() const { return header_ != nullptr && levels_ > 0; }
    std::size_t levels() const { return levels_; }
    platform::posix::ClaimsHeader* operator->() const { return header_; }
    std::uint32_t generation(std::size_t process) const {
        return __atomic_load_n(&header_->generations[process], __ATOMIC_ACQUIRE) &
               platform::posix::kClaimGenerationMask;
    }
    std::uint64_t& word(std::size_t level, std::size_t at) const {
        return platform::posix::ClaimWords(
            header_)[platform::posix::LevelStart(level) + (at & (platform::posix::LevelWords(level) - 1))];
    }
    std::uint64_t load(std::size_t level, std::size_t at) const {
        return __atomic_load_n(&word(level, at), __ATOMIC_ACQUIRE);
    }
    // The places of hash's run in level, from its home up to (not
    // including) the first 0, which is returned.
    std::size_t Run(std::uint64_t hash, std::size_t level, const std::function<void(std::size_t)>& visit = {}) const {
        const std::size_t mask = platform::posix::LevelWords(level) - 1;
        std::size_t at = platform::posix::ClaimHome(hash, level);
        for (std::size_t step = 0; step <= mask && load(level, at) != 0; ++step, at = (at + 1) & mask) {
            if (visit) visit(at);
        }
        return at;
    }

private:
    platform::posix::ClaimsHeader* header_ = nullptr;
    std::size_t levels_ = 0;
};

// Whether some registered process claims the name of that hash: a word of
// the name names a claimant in its number's generation, whose registration
// the kernel records as held.
inline bool Claimed(const ScopedNamespace& space, std::uint64_t hash) {
    namespace posix = platform::posix;
    const MappedClaims claims(space.folder() / posix::kClaimsFileName);
    const int table = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
    bool claimed = false;
    for (std::size_t level = 0; claims.valid() && table >= 0 && level < claims.levels(); ++level) {
        claims.Run(hash, level, [&](std::size_t at) {
            const std::uint64_t word = claims.load(level, at);
            const std::uint32_t process = posix::ClaimantProcess(posix::ClaimantOf(word));
            if (posix::KeyOf(word) != posix::ClaimKey(hash) || process >= kTableProcesses) return;
            if (posix::ClaimantGeneration(posix::ClaimantOf(word)) != claims.generation(process)) return;
            if (ByteHeldOn(table, posix::ProcessLockOffset(process))) claimed = true;
        });
    }
    if (table >= 0) close(table);
    return claimed;
}

// A claim on the name of that hash by a registration of another process, as
// far as the library can tell, while alive: the last registration number,
// held on a description of its own, and a word of the name naming it.
class ForeignClaim {
public:
    static constexpr std::uint32_t kNumber = kTableProcesses - 1;

    // In the newest level the file holds, or in level when given.
    ForeignClaim(const ScopedNamespace& space, std::uint64_t hash, std::optional<std::size_t> level = {})
        : claims_(space.folder() / platform::posix::kClaimsFileName),
          registration_(space.table(), platform::posix::ProcessLockOffset(kNumber), 1) {
        namespace posix = platform::posix;
        if (!claims_.valid() || !registration_.held()) return;
        const std::uint32_t key = posix::ClaimKey(hash);
        word_ = posix::ClaimWord(posix::Claimant(kNumber, claims_.generation(kNumber)), key);
        level_ = level.value_or(claims_.levels() - 1);
        if (level_ >= claims_.levels()) return;
        place_ = claims_.Run(hash, level_);
        std::uint64_t empty = 0;
        held_ = __atomic_compare_exchange_n(&claims_.word(level_, place_), &empty, word_, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST);
    }
    ~ForeignClaim() {
        if (held_)
            __atomic_store_n(&claims_.word(level_, place_),
                             platform::posix::ClaimWord(0, static_cast<std::uint32_t>(word_)), __ATOMIC_SEQ_CST);
    }
    ForeignClaim(const ForeignClaim&) = delete;
    ForeignClaim& operator=(const ForeignClaim&) = delete;
    bool held() const { return held_; }

private:
    MappedClaims claims_;
    HeldBytes registration_;
    std::uint64_t word_ = 0;
    std::size_t level_ = 0;
    std::size_t place_ = 0;
    bool held_ = false;
};

// The table file mapped as any process of the user could map it: the
// segments its file holds as it is mapped.
class MappedTable : public TableFileMap {
public:
    explicit MappedTable(const fs::path& path) : TableFileMap(path) {}

    // Whether some open description of the file (not this one) holds the
    // byte at offset, as the kernel records it.
    bool ByteHeld(off_t offset) const { return ByteHeldOn(fd(), offset); }
};

inline std::uint32_t Entry(const MappedTable& table, std::size_t slot) { return table.entry(slot); }
inline std::size_t LiveSlots(const MappedTable& table) { return table.LiveSlots(); }
inline int SlotOf(const MappedTable& table, const Text& name) { return table.SlotOf(name); }

// The registration whose hint is pid, or -1.
inline int RegistrationOf(const ObjectTable& table, pid_t pid) {
    for (std::size_t process = 0; process < kTableProcesses; ++process) {
        if (table.processIds[process] == static_cast<std::uint32_t>(pid)) return static_cast<int>(process);
    }
    return -1;
}

inline bool IsHolder(const ObjectSlot& slot, std::size_t process) {
    return std::find(std::begin(slot.holders), std::end(slot.holders), process + 1) != std::end(slot.holders);
}
inline void SetHolderBit(ObjectSlot& slot, std::size_t process) {
    for (std::uint16_t& holder : slot.holders) {
        if (holder == 0) {
            holder = static_cast<std::uint16_t>(process + 1);
            return;
        }
    }
}

// The name's units of a slot, where its segment keeps them.
inline VarnoChar* NameIn(const MappedTable& table, std::size_t slot) {
    const platform::posix::ObjectSegment& segment = table.segmentOf(slot);
    return reinterpret_cast<VarnoChar*>(const_cast<platform::Utf16*>(
        segment.names + static_cast<std::size_t>(table.slot(slot).nameAt) * platform::posix::kNameGranuleUnits));
}

// Writes name into slot as a writer does, its units at granule `at` of the
// segment's names, returning the entry that would make it live.
inline std::uint32_t WriteSlot(const MappedTable& table, std::size_t index, std::size_t at, const Text& name) {
    ObjectSlot& slot = table.slot(index);
    slot.kind = static_cast<std::uint32_t>(ObjectKind::Mutex);
    slot.length = static_cast<std::uint32_t>(name.size());
    slot.nameAt = static_cast<std::uint32_t>(at);
    std::memcpy(NameIn(table, index), name.data(), name.size() * sizeof(VarnoChar));
    std::memset(slot.holders, 0, sizeof slot.holders);
    std::memset(&slot.mutex, 0, sizeof slot.mutex);
    return IndexEntry(NameHash(name.data(), name.size()));
}

inline void KillChild(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

// Lock and Unlock by a peer, for names of any shape.
inline Answer PeerLockAny(Peer& peer, const Text& name, const std::string& owner) {
    return ParseAnswer(peer.Ask("lock " + ToToken(name) + " " + owner));
}
inline Answer PeerUnlockAny(Peer& peer, const Text& name) { return ParseAnswer(peer.Ask("unlock " + ToToken(name))); }

// Makes the namespace's table (registering this process) without making an
// object.
inline void Register() { EXPECT_EQ(platform::OpenNamedMutex(UniqueName("nothing").c_str()), nullptr); }

// The tool beside this test program, run on a name: its exit status and
// what it wrote to stderr.
inline std::pair<int, std::string> RunTool(const std::vector<std::string>& arguments) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {-1, ""};
    const fs::path tool = fs::path(self).parent_path() / "varno";
    std::string command = tool.string();
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " 2>&1 >/dev/null";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) return {-1, ""};
    std::string text;
    char buffer[512];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, output)) text.append(buffer, got);
    const int status = pclose(output);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Whether one of children has ended (and is not yet reaped): then nothing it
// was to write will come.
inline bool AnyEnded(const std::vector<pid_t>& children) {
    for (const pid_t child : children) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
            return true;
        }
    }
    return false;
}

// Reads size bytes of what children write to fd. A child that ends before
// writing them ends the wait with a failure, rather than leaving it to the
// test's timeout while the write end stays open in this process or another
// child: what it wrote before it ended is still read. Children that are to
// write more than once, or among several, stay until let go.
inline bool ReadFromChildren(const std::vector<pid_t>& children, int fd, void* buffer, std::size_t size) {
    auto* at = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, 20);
        if (polled < 0 && errno != EINTR) return false;
        if (polled > 0) {
            const ssize_t read_now = read(fd, at + got, size - got);
            if (read_now <= 0) return false;  // every write end closed
            got += static_cast<std::size_t>(read_now);
            continue;
        }
        if (AnyEnded(children)) {
            // Written just before it ended: the pipe holds it already.
            pollfd left{fd, POLLIN, 0};
            if (poll(&left, 1, 0) <= 0) return false;
        }
    }
    return true;
}

inline bool ReadFromChild(pid_t child, int fd, void* buffer, std::size_t size) {
    return ReadFromChildren({child}, fd, buffer, size);
}

// A child that takes the table's guard and keeps it, stopped in pause(),
// until it is killed; returned once it holds the guard, or -1.
inline pid_t SpawnHoldingTheGuard(MappedTable& table) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t holder = Spawn([&] {
        if (pthread_mutex_lock(&table->guard) != 0 || write(ready[1], "y", 1) != 1) return false;
        pause();
        return false;
    });
    char byte = 0;
    const bool holds = ReadFromChild(holder, ready[0], &byte, 1);
    close(ready[0]);
    close(ready[1]);
    if (!holds) KillChild(holder);
    return holds ? holder : -1;
}

}  // namespace varno::test
