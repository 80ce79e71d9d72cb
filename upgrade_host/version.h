// The version of this toolchain's programs, as the build names it ("1.0").
#pragma once

#include <string_view>

namespace Quorvane::UpgradeHost {

std::string_view toolchainVersion() noexcept;

} // namespace Quorvane::UpgradeHost
