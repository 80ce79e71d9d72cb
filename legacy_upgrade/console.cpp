#include <quorvane/legacy_upgrade/console.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#if !defined(_WIN32)
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/signalfd.h>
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

UpgradeHost::Pacing Console::pacing() const {
    return {[console = *this](std::chrono::milliseconds duration) { console.pause(duration); },
            [console = *this](std::string_view text) { console.line(text); }};
}

#if defined(_WIN32)

void waitForKeyPress() {
    std::fflush(stdout);
    // The status of "pause" carries nothing: a key was pressed or the input ended.
    static_cast<void>(std::system("pause"));
}

OperatorSignalsHeld::OperatorSignalsHeld() = default;
OperatorSignalsHeld::~OperatorSignalsHeld() = default;

#else

namespace {

// The signals an operator (Ctrl-C), a service manager (SIGTERM) or a closed terminal (SIGHUP)
// sends. While the prompt waits they end the wait instead of the program, so that the terminal
// is put back as it was and the program ends with the outcome of its run.
constexpr std::array<int, 3> WaitEndingSignals{SIGINT, SIGTERM, SIGHUP};

sigset_t waitEndingSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : WaitEndingSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

// Written to by the signal handler, for a signal taken by a thread that does not hold them (one
// that a library started before or after the libraries' threads were started with them held). The
// waiting thread learns of it through this pipe, which it polls together with standard input.
int interruptionPipe[2] = {-1, -1};

extern "C" void interruptKeyWait(int) {
    const int saved = errno;
    const char byte = 1;
    static_cast<void>(write(interruptionPipe[1], &byte, 1));
    errno = saved;
}

// For the length of the key wait: the signals end the wait, not the program. The waiting thread
// holds them and reads them from a signal descriptor, so no handler has to run for the wait to
// end: a runtime may put a handler off (ThreadSanitizer does, for a signal that arrives just before
// the wait blocks, and then blocks with the handler still owed). A thread that does not hold them
// runs the handler, which wakes the wait through the pipe.
class KeyWaitSignals {
  public:
    KeyWaitSignals() {
        const sigset_t set = waitEndingSet();
        held_ = pthread_sigmask(SIG_BLOCK, &set, &savedMask_) == 0;
#if defined(__linux__)
        descriptor_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
#endif
        if (pipe(interruptionPipe) != 0) {
            return; // the wait then ends by a key, the end of input or the signal descriptor
        }
        for (const int end : interruptionPipe) {
            fcntl(end, F_SETFD, FD_CLOEXEC);
            fcntl(end, F_SETFL, O_NONBLOCK);
        }
        struct sigaction action {};
        action.sa_handler = interruptKeyWait;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < WaitEndingSignals.size(); ++i) {
            sigaction(WaitEndingSignals[i], &action, &savedActions_[i]);
        }
        installed_ = true;
    }
    ~KeyWaitSignals() {
        if (descriptor_ >= 0) {
            // Whatever is still owed is taken here, so that putting the mask back delivers nothing.
            signalfd_siginfo info{};
            while (read(descriptor_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            }
            close(descriptor_);
        }
        if (held_) {
            pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        }
        if (!installed_) {
            return;
        }
        for (std::size_t i = 0; i < WaitEndingSignals.size(); ++i) {
            sigaction(WaitEndingSignals[i], &savedActions_[i], nullptr);
        }
        close(interruptionPipe[0]);
        close(interruptionPipe[1]);
        interruptionPipe[0] = interruptionPipe[1] = -1;
    }
    KeyWaitSignals(const KeyWaitSignals&) = delete;
    KeyWaitSignals& operator=(const KeyWaitSignals&) = delete;

    int descriptor() const noexcept { return descriptor_; }

  private:
    bool held_ = false;
    sigset_t savedMask_{};
    int descriptor_ = -1;
    bool installed_ = false;
    std::array<struct sigaction, WaitEndingSignals.size()> savedActions_{};
};

// Waits until standard input has a key or ends, or a wait-ending signal arrives.
void awaitKey(const KeyWaitSignals& signals) {
    for (;;) {
        std::array<pollfd, 3> ready{
            {{STDIN_FILENO, POLLIN, 0}, {interruptionPipe[0], POLLIN, 0}, {signals.descriptor(), POLLIN, 0}}};
        // A descriptor of -1 is left out by poll.
        const int count = poll(ready.data(), ready.size(), -1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count > 0 && ready[0].revents != 0) {
            char key = 0;
            static_cast<void>(read(STDIN_FILENO, &key, 1));
        }
        return; // a key, the end of input, a signal, or a failing poll
    }
}

} // namespace

OperatorSignalsHeld::OperatorSignalsHeld() {
    const sigset_t set = waitEndingSet();
    held_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
}

OperatorSignalsHeld::~OperatorSignalsHeld() {
    if (held_) {
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
}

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
