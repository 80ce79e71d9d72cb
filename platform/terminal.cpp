#include <quorvane/platform/terminal.h>
#include <quorvane/platform/windows_headers.h>

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace Quorvane::Platform {

std::size_t terminalRows() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0 ||
        info.srWindow.Bottom < info.srWindow.Top) {
        return 0;
    }
    return static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top) + 1;
#else
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_row;
#endif
}

bool standardOutputIsTerminal() {
#if defined(_WIN32)
    if (_isatty(_fileno(stdout)) == 0) {
        return false;
    }
    // The console draws the cursor movements only when asked to.
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) != 0 &&
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

} // namespace Quorvane::Platform
