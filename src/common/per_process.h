// One object per process, made at its first use. A child made by fork
// inherits its parent's pointer but none of what the object stands for (a
// lease, a table of holders, a thread), so the object is known by the id
// of the process that made it, and a child makes one of its own. The
// parent's is left as it is: its mutexes may be held by parent threads the
// child does not have, so the child neither uses nor destroys it. It is made
// without a lock, so that a child forked while another thread made one has
// no lock to inherit taken.
#pragma once

#include <atomic>
#include <cstdint>

namespace varno {

template <typename Object>
class PerProcess {
public:
    constexpr PerProcess() noexcept = default;
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // The object of process, made now when it has none.
    Object& Get(std::uint64_t process) {
        Made* current = made_.load(std::memory_order_acquire);
        while (current == nullptr || current->process != process) {
            Made* fresh = new Made(process, current);
            if (made_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh->object;
            // Another thread of this process came first: current is now its.
            delete fresh;
        }
        return current->object;
    }

    // The object of process; null when it has made none.
    Object* Find(std::uint64_t process) const noexcept {
        Made* current = made_.load(std::memory_order_acquire);
        return current != nullptr && current->process == process ? &current->object : nullptr;
    }

    // Takes process's object out of use and hands it to the caller, who
    // leaves it be (at the end of the process, when its threads are gone);
    // null when it has made none.
    Object* Leave(std::uint64_t process) noexcept {
        Made* left = Take(process);
        return left == nullptr ? nullptr : &left->object;
    }

    // Takes process's object out of use and destroys it.
    void End(std::uint64_t process) noexcept { delete Take(process); }

private:
    struct Made {
        Made(std::uint64_t of, Made* before) : process(of), parent(before) {}
        std::uint64_t process;
        // The object of the process this one was forked from, left as it was
        // but still reachable, as all of the parent's memory is.
        Made* parent;
        Object object;
    };
    Made* Take(std::uint64_t process) noexcept {
        Made* current = made_.load(std::memory_order_acquire);
        if (current == nullptr || current->process != process) return nullptr;
        return made_.compare_exchange_strong(current, current->parent, std::memory_order_acq_rel) ? current : nullptr;
    }

    std::atomic<Made*> made_{nullptr};
};

}  // namespace varno
