// The console progress bar: "[", 70 cells, "] ", the percentage, " %" and a carriage return, so
// that the next drawing overwrites the line.
#pragma once

#include <quorvane/legacy_upgrade/console.h>

#include <string>

namespace Quorvane::LegacyUpgrade {

class ProgressbarDrawer {
  public:
    static constexpr int Cells = 70;

    explicit ProgressbarDrawer(Console console) : console_(std::move(console)) {}

    // Draws `progress` (1.0 is complete) unless it equals the value drawn last.
    void operator()(float progress);

    // The text drawn for `progress`: at 0 a ">" and 69 blanks, at 0.5 35 "=", a ">" and 34 blanks,
    // at 1.0 70 "=" and 100. Values outside 0..1 fill the bar no further than its ends, and a NaN
    // draws as 0.
    static std::string render(float progress);

  private:
    Console console_;
    float lastDrawn_ = -1.0f;
};

} // namespace Quorvane::LegacyUpgrade
