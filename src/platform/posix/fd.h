// Small helpers over file descriptors shared by the posix backend.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/posix/thread_id.h"

namespace varno::platform::posix {

// Closes the descriptor on every way out, unless it was handed on.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// Opens a folder of the user's own that nobody else may enter, creating it
// (mode 0700) when missing; invalid when path is a symbolic link, not a
// folder, not the user's, or open to others.
inline Fd OpenPrivateFolder(int parent, const char* path, bool create) noexcept {
    if (create && ::mkdirat(parent, path, 0700) != 0 && errno != EEXIST) return Fd();
    Fd folder(::openat(parent, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0) return Fd();
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return Fd();
    return folder;
}

// Creates a file of the caller's own in folder under a temporary name, one
// that no lock or value has (it starts with '.'). A process killed before
// it removed its temporary file leaves it behind, so names carry a random
// part of each process and a taken one is passed over.
inline Fd CreateTemporary(int folder, int flags, char (&name)[64]) noexcept {
    static const unsigned processPart = [] {
        unsigned value = 0;
        if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) value = static_cast<unsigned>(::getpid());
        return value;
    }();
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        snprintf(name, sizeof name, ".new-%d-%08x-%u", static_cast<int>(ThreadId()), processPart, counter.fetch_add(1));
        Fd file(::openat(folder, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.valid() || errno != EEXIST) return file;
    }
    return Fd();
}

}  // namespace varno::platform::posix
