// Waits that end at their deadline. A timed wait of the operating system wakes late: by the
// thread's timer slack (50 us by default on Linux) and by the cost of waking a thread, which is
// several times that on a virtual machine. The simulator's exchanges are made of such waits, so
// each would last that much longer than its model says. Instead, a wait aims early by the
// wake-up allowance (what waits of this process were late by, learned from the waits themselves)
// and stays awake for the rest (spinUntil).
#pragma once

#include <chrono>

namespace Quorvane::Simulator::Detail {

using Clock = std::chrono::steady_clock;

// How much earlier than its deadline a timed wait should aim. [thread-safe]
Clock::duration wakeUpAllowance() noexcept;
// Records how late a timed wait that aimed at `target` woke. [thread-safe]
void learnWakeUp(Clock::time_point target) noexcept;

// For the simulator's own thread: timer slack as small as the platform allows, for good.
void useMinimalTimerSlack() noexcept;

// Lowers the calling thread's timer slack to the minimum while it lives and restores it after, for
// a wait on a thread that is not the simulator's own (a host's).
class MinimalTimerSlack {
  public:
    MinimalTimerSlack() noexcept;
    ~MinimalTimerSlack();
    MinimalTimerSlack(const MinimalTimerSlack&) = delete;
    MinimalTimerSlack& operator=(const MinimalTimerSlack&) = delete;

  private:
    [[maybe_unused]] int previous_ = 0;
};

// Leave to stay awake for the last stretch of a wait. Spinning threads take whole cores, and on a
// bus with many devices at once every exchange would have one: a few spinning threads would eat
// the cores that the devices' hosts need, and the lateness they cause would grow the allowance
// and with it the spins. So at most half the machine's cores (at least one) spin at a time; a wait
// that finds no free leave sleeps to its deadline instead and is late by one wake-up.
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

// Sleeps the calling thread until `deadline`, neither early nor a timer slack late. The caller's
// timer slack is lowered for the sleep and restored afterwards. [thread-safe]
void sleepUntil(Clock::time_point deadline);

// Stays awake until `deadline` or until `done()` holds: the last stretch of a wait for time alone,
// which the allowance keeps short. A busy loop, for the precision of the stretch's end; only with
// a SpinLeave held.
template <class Done>
void spinUntil(Clock::time_point deadline, Done&& done) {
    while (!done() && Clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

} // namespace Quorvane::Simulator::Detail
