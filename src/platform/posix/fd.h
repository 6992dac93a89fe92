// Small helpers over file descriptors shared by the posix backend.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/identity.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/thread_id.h"
#include "platform/unique_handle.h"

namespace varno::platform::posix {

inline void CloseFd(int fd) noexcept { systemCalls.close(fd); }

// Closes the descriptor on every way out, unless it was handed on.
using Fd = UniqueHandle<int, CloseFd, -1>;

// Every descriptor the backend opens: nothing it opens may block on a FIFO
// or a device put where a file was expected (nor make a terminal its
// controlling one), and none is handed to a child program.
inline constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// openat, made again when a signal interrupts it.
inline int OpenAt(int folder, const char* path, int flags, mode_t mode = 0) noexcept {
    int fd;
    do {
        fd = systemCalls.openat(folder, path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a folder of the user's own that nobody else may enter, creating it
// (mode 0700) when missing; invalid when path is a symbolic link, not a
// folder, not the user's, or open to others (errno EACCES then).
inline Fd OpenPrivateFolder(int parent, const char* path, bool create) noexcept {
    if (create && systemCalls.mkdirat(parent, path, 0700) != 0 && errno != EEXIST) return Fd();
    Fd folder(OpenAt(parent, path, O_RDONLY | O_DIRECTORY | kOpenFlags));
    struct stat info {};
    if (!folder.valid() || systemCalls.fstat(folder.get(), &info) != 0) return Fd();
    if (!S_ISDIR(info.st_mode) || info.st_uid != EffectiveUid() || (info.st_mode & 077) != 0) {
        errno = EACCES;
        return Fd();
    }
    return folder;
}

// The random part of this process's temporary names, drawn at load rather
// than on first use: a once-flag that another thread held at a fork would
// stay held in the child, whose first temporary file would wait for ever.
inline const unsigned temporaryProcessPart = [] {
    unsigned value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) value = static_cast<unsigned>(::getpid());
    return value;
}();
inline std::atomic<unsigned> temporaryCounter{0};

// Creates a file of the caller's own in folder under a temporary name, one
// that no lock or value has (it starts with '.'). A process killed before
// it removed its temporary file leaves it behind, so names carry a random
// part of each process and a taken one is passed over.
inline Fd CreateTemporary(int folder, int flags, char (&name)[64]) noexcept {
    for (int attempt = 0; attempt < 64; ++attempt) {
        snprintf(name, sizeof name, ".new-%d-%08x-%u", static_cast<int>(ThreadId()), temporaryProcessPart,
                 temporaryCounter.fetch_add(1));
        Fd file(OpenAt(folder, name, flags | O_CREAT | O_EXCL | kOpenFlags, 0600));
        if (file.valid() || errno != EEXIST) return file;
    }
    errno = EEXIST;
    return Fd();
}

}  // namespace varno::platform::posix
