// What the console program touches of its surroundings besides the two libraries: the console
// and the clock. The program runs on standard output with real sleeps; tests substitute both.
#pragma once

#include <quorvane/device_update/sleep_function.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <string_view>

namespace Quorvane::LegacyUpgrade {

struct Console {
    std::ostream* out = &std::cout;
    // Where an operator reads why a run failed; standard output stays as the program promises.
    std::ostream* err = &std::cerr;
    DeviceUpdate::SleepFunction sleep = DeviceUpdate::sleepFor;
    // The final wait for a key press.
    std::function<void()> waitForKey;

    // Standard output, real sleeps and the platform's key wait.
    static Console standard();

    // Writes `text` and a line break, then flushes: every message line of the program.
    void line(std::string_view text = {}) const;
    // Writes `text` and flushes, without a line break (a progress bar drawn in place).
    void write(std::string_view text) const;
    void pause(std::chrono::milliseconds duration) const { sleep(duration); }
};

// Waits for one key press: the command interpreter's "pause" on Windows; elsewhere one key read
// from a terminal in raw mode, and nothing at all when standard input is not a terminal, so that
// the program can be scripted.
void waitForKeyPress();

} // namespace Quorvane::LegacyUpgrade
