// Private folders opened once and kept for the life of the process, so that
// finding one again costs one lstat rather than a walk and a check of each
// part. An entry serves while its path still names the very folder that was
// checked: the same device and inode, still a folder nobody else may enter.
// Descriptors the cache holds are never closed, so any thread may keep using
// one it was handed.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::posix {

inline timespec WallClock() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

inline bool SameTime(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// File systems stamp a change with a coarse clock (a tick of a few
// milliseconds; a whole second on some), so a change made within the tick
// of the one before leaves the change time as it was. A change time that
// was already that far in the past when the folder was looked at proves
// that nothing has changed since, as long as it is the same. Times in whole
// milliseconds (or seconds) get the margin of the coarsest file systems.
inline bool ChangeShowsLater(const timespec& changed, const timespec& lookedAt) noexcept {
    const long long margin = changed.tv_nsec % 1000000 != 0 ? 50000000LL : 2100000000LL;
    const long long since = (static_cast<long long>(lookedAt.tv_sec) - changed.tv_sec) * 1000000000LL +
                            (lookedAt.tv_nsec - changed.tv_nsec);
    return since >= margin;
}

// What the path of a folder showed when it was found again through the
// cache: its change time, and whether that change was long enough before
// the look that any later change to the folder's entries would show as
// another change time (see ChangeShowsLater).
struct FolderLook {
    bool valid = false;
    timespec changed{};
    bool settled = false;
};

// A folder for one call: borrowed from a cache, or its own.
struct Folder {
    Fd owned;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool valid() const noexcept { return fd >= 0; }
};

class FolderCache {
public:
    // Path's folder from the cache, or an invalid one; seen, when given,
    // receives what the path named when looked at.
    Folder Find(const char* path, struct stat* seen = nullptr) noexcept {
        Folder folder;
        struct stat now {};
        if (systemCalls.fstatat(AT_FDCWD, path, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(now.st_mode) ||
            (now.st_mode & 077) != 0) {
            return folder;
        }
        if (seen != nullptr) *seen = now;
        guard_.lock();
        for (const Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.device == now.st_dev && entry.inode == now.st_ino &&
                std::strcmp(entry.path, path) == 0) {
                folder.fd = entry.fd;
                folder.device = entry.device;
                folder.inode = entry.inode;
                break;
            }
        }
        guard_.unlock();
        return folder;
    }

    // Takes folder, just opened and checked for path, into the cache when
    // there is room; either way folder serves the call.
    void Keep(const char* path, Folder& folder) noexcept {
        folder.fd = folder.owned.get();
        struct stat info {};
        if (systemCalls.fstat(folder.fd, &info) != 0) {
            folder.fd = -1;  // unknown identity: not a folder to make objects in
            return;
        }
        folder.device = info.st_dev;
        folder.inode = info.st_ino;
        if (std::strlen(path) >= sizeof entries_[0].path) return;
        guard_.lock();
        for (Entry& entry : entries_) {
            if (entry.fd < 0) {
                snprintf(entry.path, sizeof entry.path, "%s", path);
                entry.device = info.st_dev;
                entry.inode = info.st_ino;
                entry.fd = folder.owned.release();
                break;
            }
        }
        guard_.unlock();
    }

    // Around fork: the child gets the cache as it was between calls.
    void HoldForFork() noexcept { guard_.lock(); }
    void ReleaseAfterFork() noexcept { guard_.unlock(); }

private:
    struct Entry {
        char path[1024];
        dev_t device;
        ino_t inode;
        int fd = -1;
    };
    LocalMutex guard_;
    Entry entries_[4];
};

}  // namespace varno::platform::posix
