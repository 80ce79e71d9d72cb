#include <quorvane/simulator/detail/precise_wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace Quorvane::Simulator::Detail {

namespace {

using Nanoseconds = std::chrono::nanoseconds;

// The allowance follows the 95th percentile of the observed lateness (a stochastic quantile
// estimate: up by 19 steps when a wait was later than the allowance, down by 1 when it was not),
// so nineteen waits in twenty wake before their deadline and stay awake for the rest. Bounded, so
// that a burst of load on the machine cannot turn the waits into long spins.
constexpr std::int64_t StepNs = 200;
constexpr std::int64_t UpSteps = 19;
constexpr std::int64_t MaxAllowanceNs = 200'000;

// Shared by every thread of the process: lateness is a property of the machine. Updates may race
// and lose a step, which only slows the estimate down.
std::atomic<std::int64_t> allowanceNs{0};

std::atomic<bool> spinning{false};

} // namespace

SpinLeave::SpinLeave() noexcept : held_(!spinning.exchange(true, std::memory_order_relaxed)) {}

SpinLeave::~SpinLeave() {
    if (held_) {
        spinning.store(false, std::memory_order_relaxed);
    }
}

Clock::duration wakeUpAllowance() noexcept {
    return std::chrono::duration_cast<Clock::duration>(Nanoseconds(allowanceNs.load(std::memory_order_relaxed)));
}

void learnWakeUp(Clock::time_point target) noexcept {
    const std::int64_t late = std::chrono::duration_cast<Nanoseconds>(Clock::now() - target).count();
    const std::int64_t current = allowanceNs.load(std::memory_order_relaxed);
    const std::int64_t next = late > current ? current + UpSteps * StepNs : current - StepNs;
    allowanceNs.store(std::clamp<std::int64_t>(next, 0, MaxAllowanceNs), std::memory_order_relaxed);
}

void useMinimalTimerSlack() noexcept {
#if defined(__linux__)
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
#endif
}

} // namespace Quorvane::Simulator::Detail
