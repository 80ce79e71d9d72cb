#include <quorvane/platform/utc_time.h>

#include <ctime>
#include <iomanip>
#include <sstream>

namespace Quorvane::Platform {

namespace {

std::tm utcParts(std::time_t seconds) {
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

} // namespace

std::string utcText(std::chrono::system_clock::time_point time, const char* format) {
    const std::tm parts = utcParts(std::chrono::system_clock::to_time_t(time));
    char text[64];
    return std::strftime(text, sizeof(text), format, &parts) > 0 ? std::string(text) : std::string();
}

std::string utcIsoText(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    const std::tm parts = utcParts(seconds);
    std::ostringstream text;
    text << std::put_time(&parts, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis << 'Z';
    return text.str();
}

} // namespace Quorvane::Platform
