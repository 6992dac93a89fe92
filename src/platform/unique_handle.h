// One move-only owner for every kind of handle: the close function is part of
// the type, so a handle opened in a call is closed on every way out of it,
// and a handle of one kind cannot be given to the close of another.
#pragma once

#include <utility>

namespace varno::platform {

template <typename Handle, auto Close, Handle Invalid = Handle{}>
class UniqueHandle {
public:
    constexpr UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Handle get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != Invalid; }
    explicit operator bool() const noexcept { return valid(); }
    // Hands the handle on; this owner is empty afterwards.
    Handle release() noexcept { return std::exchange(handle_, Invalid); }
    void reset(Handle handle = Invalid) noexcept {
        const Handle previous = std::exchange(handle_, handle);
        if (previous != Invalid) Close(previous);
    }
    // For functions that hand a handle back through a pointer.
    Handle* out() noexcept {
        reset();
        return &handle_;
    }

private:
    Handle handle_ = Invalid;
};

}  // namespace varno::platform
