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

// The signals an operator (Ctrl-C), a service manager (SIGTERM) or a closed terminal (SIGHUP)
// sends. While the prompt waits they end the wait instead of the program, so that the terminal
// is put back as it was and the program ends with the outcome of its run.
constexpr std::array<int, 3> WaitEndingSignals{SIGINT, SIGTERM, SIGHUP};

// Written to by the signal handler. A signal may be delivered to any thread of the process (the
// device network library has threads of its own), so the waiting thread learns of it through
// this pipe, which it polls together with standard input.
int interruptionPipe[2] = {-1, -1};

extern "C" void interruptKeyWait(int) {
    const int saved = errno;
    const char byte = 1;
    static_cast<void>(write(interruptionPipe[1], &byte, 1));
    errno = saved;
}

class KeyWaitSignals {
  public:
    KeyWaitSignals() {
        if (pipe(interruptionPipe) != 0) {
            return; // the wait then ends only by a key or the end of input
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

  private:
    bool installed_ = false;
    std::array<struct sigaction, WaitEndingSignals.size()> savedActions_{};
};

// Waits until standard input has a key or ends, or a wait-ending signal arrives.
void awaitKey() {
    for (;;) {
        std::array<pollfd, 2> ready{{{STDIN_FILENO, POLLIN, 0}, {interruptionPipe[0], POLLIN, 0}}};
        const int count = poll(ready.data(), interruptionPipe[0] >= 0 ? 2 : 1, -1);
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
    awaitKey();
    if (raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

#endif

} // namespace Quorvane::LegacyUpgrade
