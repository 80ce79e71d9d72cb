#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace Quorvane::DeviceUpdate {

// How the device searches pause between scans. The library always sleeps; tests pass their own
// to drive the searches step by step.
using SleepFunction = std::function<void(std::chrono::milliseconds)>;

inline void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

} // namespace Quorvane::DeviceUpdate
