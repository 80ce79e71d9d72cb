#include <quorvane/simulator/detail/precise_wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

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

std::atomic<int> spinning{0};

int spinLimit() noexcept {
    static const int limit = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
    return limit;
}

} // namespace

SpinLeave::SpinLeave() noexcept {
    int current = spinning.load(std::memory_order_relaxed);
    while (current < spinLimit()) {
        if (spinning.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
            held_ = true;
            return;
        }
    }
}

SpinLeave::~SpinLeave() {
    if (held_) {
        spinning.fetch_sub(1, std::memory_order_relaxed);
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

#if defined(__linux__)
MinimalTimerSlack::MinimalTimerSlack() noexcept : previous_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (previous_ > 1) {
        prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    }
}

MinimalTimerSlack::~MinimalTimerSlack() {
    if (previous_ > 1) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
    }
}
#else
// Elsewhere the platform offers no per-thread slack; the allowance covers its lateness.
MinimalTimerSlack::MinimalTimerSlack() noexcept {}
MinimalTimerSlack::~MinimalTimerSlack() {}
#endif

void sleepUntil(Clock::time_point deadline) {
    const Clock::time_point target = deadline - wakeUpAllowance();
    if (Clock::now() < target) {
        {
            const MinimalTimerSlack slack; // restored before the last stretch, not after it
            std::this_thread::sleep_until(target);
        }
        learnWakeUp(target);
    }
    if (const SpinLeave leave; leave) {
        spinUntil(deadline, [] { return false; });
        return;
    }
    const MinimalTimerSlack slack;
    std::this_thread::sleep_until(deadline);
}

} // namespace Quorvane::Simulator::Detail
