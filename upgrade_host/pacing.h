// How the host's waits pass their time: the pause between two looks at a device or a session, and
// the line that tells an operator the host is waiting. LegacyUpgrade pauses through its console and
// prints those lines; the station sleeps and tells nobody.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace Quorvane::UpgradeHost {

using Pause = std::function<void(std::chrono::milliseconds)>;

struct Pacing {
    Pause pause;
    // Empty: nothing is told.
    std::function<void(std::string_view)> tell;

    void wait(std::chrono::milliseconds duration) const { pause(duration); }
    void say(std::string_view line) const {
        if (tell) {
            tell(line);
        }
    }
};

// Real sleeps, no lines.
inline Pacing sleepingQuietly() {
    return {[](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }, {}};
}

} // namespace Quorvane::UpgradeHost
