/*
 * Forwards each entry of the call table to the libc function or raw syscall behind it, handing
 * back the result and errno untouched, so retrying on EINTR is left to the callers. Callers go
 * through the writable table, which starts as a copy of the constant one; an entry swapped there
 * takes effect at the next call through it. Only the futex entry rearranges its arguments, because
 * a wake and a wait put different things in the same kernel parameters.
 */
#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace varno::platform::posix {

// Lambdas without captures convert to plain function pointers, and give the variadic openat and
// fcntl one fixed signature. fcntl and lockRange end in the same call but differ in the type of
// the third argument. Designated initialisers must follow the order of the struct's members.
constexpr SystemCalls kRealSystemCalls = {
    .openat = [](int folder, const char* path, int flags, mode_t mode) { return ::openat(folder, path, flags, mode); },
    .close = [](int fd) { return ::close(fd); },
    .fstat = [](int fd, struct stat* info) { return ::fstat(fd, info); },
    .fstatat = [](int folder, const char* path, struct stat* info,
                  int flags) { return ::fstatat(folder, path, info, flags); },
    .mkdirat = [](int folder, const char* path, mode_t mode) { return ::mkdirat(folder, path, mode); },
    .flock = [](int fd, int operation) { return ::flock(fd, operation); },
    .pread = [](int fd, void* data, std::size_t size, off_t offset) { return ::pread(fd, data, size, offset); },
    .pwrite = [](int fd, const void* data, std::size_t size, off_t offset) { return ::pwrite(fd, data, size, offset); },
    .writev = [](int fd, const struct iovec* parts, int count) { return ::writev(fd, parts, count); },
    .ftruncate = [](int fd, off_t size) { return ::ftruncate(fd, size); },
    .fallocate = [](int fd, int mode, off_t offset, off_t size) { return ::fallocate(fd, mode, offset, size); },
    .mmap = [](void* address, std::size_t size, int protection, int flags, int fd,
               off_t offset) { return ::mmap(address, size, protection, flags, fd, offset); },
    .munmap = [](void* address, std::size_t size) { return ::munmap(address, size); },
    .linkat = [](int fromFolder, const char* from, int toFolder, const char* to,
                 int flags) { return ::linkat(fromFolder, from, toFolder, to, flags); },
    .renameat = [](int fromFolder, const char* from, int toFolder,
                   const char* to) { return ::renameat(fromFolder, from, toFolder, to); },
    .unlinkat = [](int folder, const char* path, int flags) { return ::unlinkat(folder, path, flags); },
    .fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
    .fsync = [](int fd) { return ::fsync(fd); },
    .pwritev = [](int fd, const struct iovec* parts, int count,
                  off_t offset) { return ::pwritev(fd, parts, count, offset); },
    .lockRange = [](int fd, int command, struct flock* range) { return ::fcntl(fd, command, range); },
    .dup3 = [](int fd, int target, int flags) { return ::dup3(fd, target, flags); },
    .futimens = [](int fd, const struct timespec times[2]) { return ::futimens(fd, times); },
    .futex =
        [](std::uint32_t* word, int operation, std::uint32_t value, const struct timespec* timeout,
           std::uint32_t bits) {
            // A wake: every waiter among bits; a wait: for value, on bits.
            if (operation == FUTEX_WAKE_BITSET)
                return ::syscall(SYS_futex, word, operation, INT_MAX, nullptr, nullptr, value);
            // A wait sleeps only while the word still equals value, otherwise it fails at once
            // with EAGAIN; a null timeout sets no limit. With bits 4, a wake whose value is 6
            // reaches this waiter, one whose value is 2 does not.
            return ::syscall(SYS_futex, word, operation, value, timeout, nullptr, bits);
        },
};

// Filled in at compile time, so static constructors elsewhere can already call through it. The
// entries are plain pointers, not atomics: swapping one while another thread calls through it is a
// data race.
constinit SystemCalls systemCalls = kRealSystemCalls;

}  // namespace varno::platform::posix
