// Every system call of the posix layer goes through this one table, so a
// test can make any of them fail on demand (one entry at a time, then put
// back). The layer never calls the kernel by another road.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace varno::platform::posix {

struct SystemCalls {
    int (*openat)(int folder, const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* info);
    int (*fstatat)(int folder, const char* path, struct stat* info, int flags);
    int (*mkdirat)(int folder, const char* path, mode_t mode);
    int (*flock)(int fd, int operation);
    ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t offset);
    ssize_t (*writev)(int fd, const struct iovec* parts, int count);
    int (*ftruncate)(int fd, off_t size);
    int (*fallocate)(int fd, int mode, off_t offset, off_t size);
    void* (*mmap)(void* address, std::size_t size, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, std::size_t size);
    int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
    int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
    int (*unlinkat)(int folder, const char* path, int flags);
    int (*fcntl)(int fd, int command, int argument);
    int (*fsync)(int fd);
    ssize_t (*pwritev)(int fd, const struct iovec* parts, int count, off_t offset);
    // fcntl's byte-range lock commands, which take a range, not a number.
    int (*lockRange)(int fd, int command, struct flock* range);
    int (*dup3)(int fd, int target, int flags);
    int (*futimens)(int fd, const struct timespec times[2]);
    // FUTEX_WAIT_BITSET (timeout absolute, monotonic) and FUTEX_WAKE_BITSET
    // on a word of shared memory; for a wake, value is the bits to wake.
    long (*futex)(std::uint32_t* word, int operation, std::uint32_t value, const struct timespec* timeout,
                  std::uint32_t bits);
};

// The table in use; the tests' fault seam swaps entries of it.
extern SystemCalls systemCalls;
// The real calls, to put an entry back.
extern const SystemCalls kRealSystemCalls;

}  // namespace varno::platform::posix
