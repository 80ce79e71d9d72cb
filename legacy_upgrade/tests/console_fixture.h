// What the console program's tests share: the host's simulated devices and libraries, and a
// console whose output, pauses and key waits are recorded.
#pragma once

#include <quorvane/legacy_upgrade/application.h>
#include <quorvane/legacy_upgrade/console.h>
#include <quorvane/upgrade_host/tests/host_fixture.h>

#include <sstream>

namespace Quorvane::Testing {

using LegacyUpgrade::Application;
using LegacyUpgrade::Console;

class ConsoleTest : public HostTest {
  protected:
    // Output, pauses (as HostTest records them) and key waits are recorded.
    Console console() {
        Console console;
        console.out = &out;
        console.err = &err;
        console.sleep = [this](std::chrono::milliseconds duration) { pause(duration); };
        console.waitForKey = [this] { ++keyWaits; };
        return console;
    }

    std::ostringstream err;
    int keyWaits = 0;
    Application application{console(), loaders()};
};

} // namespace Quorvane::Testing
