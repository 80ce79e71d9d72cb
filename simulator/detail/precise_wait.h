// Waits of the bus's scheduler that end at their deadline. A timed wait of the operating system
// wakes late: by the thread's timer slack (50 us by default on Linux) and by the cost of waking a
// thread, which is several times that on a virtual machine. The scheduler aims its timed waits
// early by the wake-up allowance (what its waits were late by, learned from the waits themselves)
// and stays awake for the rest (spinUntil). Host threads never wait for time themselves: they
// block until the scheduler hands them what they wait for.
#pragma once

#include <chrono>

namespace Quorvane::Simulator::Detail {

using Clock = std::chrono::steady_clock;

// How much earlier than its deadline a timed wait should aim. [thread-safe]
Clock::duration wakeUpAllowance() noexcept;
// Records how late a timed wait that aimed at `target` woke. [thread-safe]
void learnWakeUp(Clock::time_point target) noexcept;

// For the scheduler's own thread: timer slack as small as the platform allows, for good.
void useMinimalTimerSlack() noexcept;

// Leave to stay awake for the last stretch of a wait. A spinning thread takes a whole core, which
// the devices' hosts need; so one thread of the process spins at a time (each simulated network
// has a scheduler of its own), and a wait that finds the leave taken sleeps to its deadline.
class SpinLeave {
  public:
    SpinLeave() noexcept;
    ~SpinLeave();
    SpinLeave(const SpinLeave&) = delete;
    SpinLeave& operator=(const SpinLeave&) = delete;

    explicit operator bool() const noexcept { return held_; }

  private:
    bool held_ = false;
};

// Stays awake until `deadline` or until `done()` holds: the last stretch of a wait, which the
// allowance keeps short. A busy loop, for the precision of the stretch's end; only with a
// SpinLeave held.
template <class Done>
void spinUntil(Clock::time_point deadline, Done&& done) {
    while (!done() && Clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

} // namespace Quorvane::Simulator::Detail
