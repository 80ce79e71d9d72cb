#include <quorvane/legacy_upgrade/progressbar_drawer.h>

#include <cmath>
#include <string>

namespace Quorvane::LegacyUpgrade {

namespace {
// Truncates toward zero into [low, high]: a NaN or a value beyond an end would make the plain
// conversion undefined.
long long truncateWithin(double value, long long low, long long high) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(low)) {
        return low;
    }
    if (value >= static_cast<double>(high)) {
        return high;
    }
    return static_cast<long long>(value);
}
} // namespace

std::string ProgressbarDrawer::render(float progress) {
    // A head at -1 or at Cells is off the bar: all blanks, or all "=".
    const long long head = truncateWithin(70.0f * progress, -1, Cells);
    std::string text = "[";
    for (long long cell = 0; cell < Cells; ++cell) {
        text.push_back(cell < head ? '=' : cell == head ? '>' : ' ');
    }
    text += "] ";
    text += std::to_string(
        truncateWithin(static_cast<double>(progress) * 100.0, -1'000'000'000'000LL, 1'000'000'000'000LL));
    text += " %\r";
    return text;
}

void ProgressbarDrawer::operator()(float progress) {
    // A NaN never equals anything, so it is drawn every time.
    if (progress == lastDrawn_) {
        return;
    }
    lastDrawn_ = progress;
    console_.write(render(progress));
}

} // namespace Quorvane::LegacyUpgrade
