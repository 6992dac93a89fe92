// Makes one system call of the posix layer fail on demand: while a
// ScopedFault is alive, the chosen entry of the system-call table lets the
// first `skip` calls through, then fails the next `times` calls (all of them
// when times is negative) with the given errno, then lets calls through again.
#pragma once

#include <errno.h>

#include <atomic>
#include <type_traits>

#include "platform/posix/system_calls.h"

namespace varno::test {

namespace fault_detail {

struct Plan {
    std::atomic<int> error{0};
    std::atomic<int> skip{0};
    std::atomic<int> times{0};
    std::atomic<int> calls{0};
    std::atomic<int> failed{0};
};

template <typename Function>
struct StandIn;

template <typename Result, typename... Arguments>
struct StandIn<Result (*)(Arguments...)> {
    template <auto Member>
    static Result Call(Arguments... arguments) {
        Plan& plan = PlanOf<Member>();
        plan.calls.fetch_add(1);
        if (plan.skip.load() > 0) {
            plan.skip.fetch_sub(1);
        } else if (plan.times.load() != 0) {
            if (plan.times.load() > 0) plan.times.fetch_sub(1);
            plan.failed.fetch_add(1);
            errno = plan.error.load();
            if constexpr (std::is_pointer_v<Result>) {
                return reinterpret_cast<Result>(-1);  // MAP_FAILED for mmap
            } else {
                return static_cast<Result>(-1);
            }
        }
        return (platform::posix::kRealSystemCalls.*Member)(arguments...);
    }

    template <auto Member>
    static Plan& PlanOf() {
        static Plan plan;
        return plan;
    }
};

template <auto Member>
using StandInFor = StandIn<std::remove_reference_t<decltype(platform::posix::systemCalls.*Member)>>;

}  // namespace fault_detail

template <auto Member>
class ScopedFault {
public:
    explicit ScopedFault(int error, int skip = 0, int times = 1) {
        fault_detail::Plan& plan = Plan();
        plan.error = error;
        plan.skip = skip;
        plan.times = times;
        plan.calls = 0;
        plan.failed = 0;
        platform::posix::systemCalls.*Member = &fault_detail::StandInFor<Member>::template Call<Member>;
    }
    ~ScopedFault() { platform::posix::systemCalls.*Member = platform::posix::kRealSystemCalls.*Member; }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

    // How often the call was made, and how often it was made to fail.
    int calls() const { return Plan().calls.load(); }
    int failed() const { return Plan().failed.load(); }

private:
    static fault_detail::Plan& Plan() { return fault_detail::StandInFor<Member>::template PlanOf<Member>(); }
};

}  // namespace varno::test
