#pragma once

#include <cstdint>
#include <system_error>

namespace Quorvane::Platform {

// A Windows error code as the reason a caller tells: the portable reason where there is one
// (ERROR_DISK_FULL is std::errc::no_space_on_device, ERROR_FILE_NOT_FOUND
// no_such_file_or_directory, ...), so that a message reads as on every other system; the
// system's own otherwise.
std::error_code windowsError(std::uint32_t code);

} // namespace Quorvane::Platform
