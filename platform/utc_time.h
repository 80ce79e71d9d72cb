#pragma once

#include <chrono>
#include <string>

namespace Quorvane::Platform {

// `time` in UTC, written by strftime's `format` ("%Y-%m-%dT%H:%M:%SZ"); at most 63 characters.
std::string utcText(std::chrono::system_clock::time_point time, const char* format);

// `time` in UTC to the millisecond, as ISO 8601 writes it: "2026-03-01T09:15:42.125Z".
std::string utcIsoText(std::chrono::system_clock::time_point time);

} // namespace Quorvane::Platform
