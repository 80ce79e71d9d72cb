#include <quorvane/legacy_upgrade/console.h>

#include <cstdio>
#include <cstdlib>

#if !defined(_WIN32)
#include <termios.h>
#include <unistd.h>
#endif

namespace Quorvane::LegacyUpgrade {

Console Console::standard() {
    Console console;
    console.waitForKey = waitForKeyPress;
    return console;
}

void Console::line(std::string_view text) const {
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    *out << '\n';
    out->flush();
}

void Console::write(std::string_view text) const {
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->flush();
}

#if defined(_WIN32)

void waitForKeyPress() {
    std::fflush(stdout);
    // The status of "pause" carries nothing: a key was pressed or the input ended.
    static_cast<void>(std::system("pause"));
}

#else

void waitForKeyPress() {
    if (isatty(STDIN_FILENO) == 0) {
        return;
    }
    // As "pause" does: any single key, not a whole line, and a prompt, shown once the terminal
    // takes single keys so that a key pressed right after it counts. Keys typed earlier, during
    // the long waits, are dropped: the prompt waits for a key pressed after the result is shown.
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
    char key = 0;
    static_cast<void>(read(STDIN_FILENO, &key, 1));
    if (raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

#endif

} // namespace Quorvane::LegacyUpgrade
