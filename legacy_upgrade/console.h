// What the console program touches of its surroundings besides the two libraries: the console
// and the clock. The program runs on standard output with real sleeps; tests substitute both.
#pragma once

#include <quorvane/upgrade_host/pacing.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string_view>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace Quorvane::LegacyUpgrade {

// How the program pauses: polls between reads of a device or a session, and the rest after the
// flash write.
using SleepFunction = std::function<void(std::chrono::milliseconds)>;

// The program's one way out to the operator. Nothing is filled in by default: the program takes
// standard() and tests their own, so that nothing forgotten writes to the real console or sleeps
// for real. Using a part that was not filled in raises std::logic_error.
struct Console {
    std::ostream* out = nullptr;
    // Where an operator reads why a run failed; standard output stays as the program promises.
    std::ostream* err = nullptr;
    SleepFunction sleep;
    // The final wait for a key press.
    std::function<void()> waitForKey;

    // Standard output and error, real sleeps and the platform's key wait.
    static Console standard();

    // Writes `text` and a line break, then flushes: every message line of the program.
    void line(std::string_view text = {}) const;
    // Writes `text` and flushes, without a line break (a progress bar drawn in place).
    void write(std::string_view text) const;
    // One line on the error stream: the reason of a failure.
    void reason(std::string_view text) const;
    void pause(std::chrono::milliseconds duration) const;
    void awaitKey() const;
    // The host's waits on this console: its pauses, and their lines ("Wait") printed on it.
    UpgradeHost::Pacing pacing() const;
};

// Waits for one key press: the command interpreter's "pause" on Windows; elsewhere one key read
// from a terminal in raw mode, and nothing at all when standard input is not a terminal, so that
// the program can be scripted.
void waitForKeyPress();

// Held by the program's own thread while the libraries start theirs. A thread starts with the
// signal mask of the thread that started it, so the libraries' threads never take the operator's
// signals (Ctrl-C, SIGTERM, SIGHUP): these reach the program's own thread, which ends on them as
// before, or, at the final key wait, reads them there. Does nothing on Windows.
class OperatorSignalsHeld {
  public:
    OperatorSignalsHeld();
    ~OperatorSignalsHeld();
    OperatorSignalsHeld(const OperatorSignalsHeld&) = delete;
    OperatorSignalsHeld& operator=(const OperatorSignalsHeld&) = delete;

  private:
#if !defined(_WIN32)
    sigset_t saved_{};
    bool held_ = false;
#endif
};

} // namespace Quorvane::LegacyUpgrade
