#include <string>

#include "varno.h"

// The lock for as long as the object lives: given up however the scope is left.
class NamedLock {
public:
    NamedLock(const VarnoChar* name, const VarnoChar* owner) : name_(name) {
        const VarnoChar* holder = nullptr;
        result_ = Lock(1, name_, owner, nullptr, &holder);
        // Copied at once: the library's buffer is overwritten by the next Lock.
        if (result_ == LockHeldElsewhere) holder_ = holder;
    }
    ~NamedLock() {
        if (taken()) Unlock(1, name_);
    }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    uint32_t result() const { return result_; }
    bool taken() const { return result_ == LockTaken; }
    const std::basic_string<VarnoChar>& holder() const { return holder_; }

private:
    const VarnoChar* name_;
    uint32_t result_;
    std::basic_string<VarnoChar> holder_;
};

int main() {
    NamedLock lock(VARNO_TEXT("nightly-report"), VARNO_TEXT("alice on host7"));
    if (lock.result() == LockHeldElsewhere) {
        // lock.holder(): a copy of the recorded name of whoever holds it
        return 1;
    }
    if (!lock.taken()) return 2;
    // ... use the resource; Unlock runs on every way out ...
    return 0;
}
