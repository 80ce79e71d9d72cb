#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace Quorvane::DeviceUpdate {

// "name_version" at the first underscore; both parts are empty when there is none.
std::pair<std::string, std::string> splitNameVersion(std::string_view text);

} // namespace Quorvane::DeviceUpdate
