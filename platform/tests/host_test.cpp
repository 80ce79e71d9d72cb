// The host and the process as the system tells them, and UTC time text.

#include <quorvane/platform/host.h>
#include <quorvane/platform/utc_time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

TEST(Host, NameIsTheOneTheSystemGives) {
#if defined(_WIN32)
    const char* name = std::getenv("COMPUTERNAME");
    EXPECT_EQ(Quorvane::Platform::hostName(), name != nullptr ? name : "");
#else
    EXPECT_FALSE(Quorvane::Platform::hostName().empty());
#endif
}

TEST(Host, ProgramPathIsThisTestProgram) {
    const auto program = Quorvane::Platform::programPath();
    EXPECT_EQ(program.stem().string(), "platform_tests");
    EXPECT_GT(Quorvane::Platform::processId(), 0);
}

TEST(UtcTime, TextsOfAKnownMoment) {
    // 2026-03-01T09:15:42.125Z
    const std::chrono::system_clock::time_point moment{std::chrono::seconds(1772356542) + 125ms};
    EXPECT_EQ(Quorvane::Platform::utcIsoText(moment), "2026-03-01T09:15:42.125Z");
    EXPECT_EQ(Quorvane::Platform::utcIsoText(moment - 125ms), "2026-03-01T09:15:42.000Z");
    EXPECT_EQ(Quorvane::Platform::utcText(moment, "%Y-%m-%dT%H:%M:%SZ"), "2026-03-01T09:15:42Z");
    EXPECT_EQ(Quorvane::Platform::utcText(moment, "%Y%m%dT%H%M%SZ"), "20260301T091542Z");
}

} // namespace
