/*
 * Cuts a text at its first underscore and drops that character, so "ab_1_2" gives "ab" and "1_2".
 */
#include <quorvane/device_update/identity/split_name_version.h>

namespace Quorvane::DeviceUpdate {

std::pair<std::string, std::string> splitNameVersion(std::string_view text) {
    const auto underscore = text.find('_');
    if (underscore == std::string_view::npos) {
        return {};
    }
    // A trailing underscore gives an empty second part, as substr accepts a start equal to the
    // length.
    return {std::string(text.substr(0, underscore)), std::string(text.substr(underscore + 1))};
}

} // namespace Quorvane::DeviceUpdate
