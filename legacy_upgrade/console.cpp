#include "legacy_upgrade/console.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#if !defined(_WIN32)
#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace Quorvane::LegacyUpgrade {

namespace {
template <class Part>
const Part& required(const Part& part) {
    if (!part) {
        throw std::logic_error("The console has no such part filled in");
    }
    return part;
}

void writeLine(std::ostream* stream, std::string_view text) {
    required(stream)->write(text.data(), static_cast<std::streamsize>(text.size()));
    *stream << '\n';
    stream->flush();
}
} // namespace

Console Console::standard() {
    Console console;
    console.out = &std::cout;
    console.err = &std::cerr;
    // Resumed for the remaining time when interrupted.
    console.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    console.waitForKey = waitForKeyPress;
    return console;
}

void Console::line(std::string_view text) const { writeLine(out, text); }

void Console::write(std::string_view text) const {
    required(out)->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->flush();
}

void Console::reason(std::string_view text) const { writeLine(err, text); }

void Console::pause(std::chrono::milliseconds duration) const { required(sleep)(duration); }

void Console::awaitKey() const { required(waitForKey)(); }

#if defined(_WIN32)

void waitForKeyPress() {
    std::fflush(stdout);
    // The status of "pause" carries nothing: a key was pressed or the input ended.
    static_cast<void>(std::system("pause"));
}

#else

namespace {

// Set by the signals that end the key wait; the wait itself notices them through ppoll.
volatile std::sig_atomic_t waitInterrupted = 0;

extern "C" void interruptKeyWait(int) { waitInterrupted = 1; }

// The signals an operator (Ctrl-C), a service manager (SIGTERM) or a closed terminal (SIGHUP)
// sends. While the prompt waits they end the wait instead of the program, so that the terminal
// is put back as it was and the program ends with the outcome of its run.
constexpr std::array<int, 3> WaitEndingSignals{SIGINT, SIGTERM, SIGHUP};

class KeyWaitSignals {
  public:
    KeyWaitSignals() {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : WaitEndingSignals) {
            sigaddset(&ending, signal);
        }
        // Blocked until ppoll lets them in atomically, so one that arrives before the wait
        // begins is not lost: it ends the wait at once.
        sigprocmask(SIG_BLOCK, &ending, &savedMask_);
        waitInterrupted = 0;
        struct sigaction action {};
        action.sa_handler = interruptKeyWait;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < WaitEndingSignals.size(); ++i) {
            sigaction(WaitEndingSignals[i], &action, &savedActions_[i]);
        }
    }
    ~KeyWaitSignals() {
        for (std::size_t i = 0; i < WaitEndingSignals.size(); ++i) {
            sigaction(WaitEndingSignals[i], &savedActions_[i], nullptr);
        }
        sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
    }
    KeyWaitSignals(const KeyWaitSignals&) = delete;
    KeyWaitSignals& operator=(const KeyWaitSignals&) = delete;

    // The mask to wait with: the program's own, which lets the ending signals in.
    const sigset_t* waitMask() const noexcept { return &savedMask_; }

  private:
    sigset_t savedMask_{};
    std::array<struct sigaction, WaitEndingSignals.size()> savedActions_{};
};

// Waits until standard input has a key, ends, or a wait-ending signal arrives.
void awaitKey(const KeyWaitSignals& signals) {
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ppoll(&input, 1, nullptr, signals.waitMask());
        if (waitInterrupted != 0) {
            return;
        }
        if (ready > 0) {
            char key = 0;
            static_cast<void>(read(STDIN_FILENO, &key, 1));
            return;
        }
        if (ready < 0 && errno != EINTR) {
            return;
        }
    }
}

} // namespace

void waitForKeyPress() {
    if (isatty(STDIN_FILENO) == 0) {
        return;
    }
    // As "pause" does: any single key, not a whole line, and a prompt, shown once the terminal
    // takes single keys so that a key pressed right after it counts. Keys typed earlier, during
    // the long waits, are dropped: the prompt waits for a key pressed after the result is shown.
    // Whatever ends the wait, the terminal's settings are put back before the program goes on.
    const KeyWaitSignals signals;
    termios saved{};
    const bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios keyAtATime = saved;
        keyAtATime.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        keyAtATime.c_cc[VMIN] = 1;
        keyAtATime.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &keyAtATime);
    }
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    awaitKey(signals);
    if (raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

#endif

} // namespace Quorvane::LegacyUpgrade
