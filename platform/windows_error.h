#pragma once

#include <cstdint>
#include <system_error>

namespace Quorvane::Platform {

// Windows' error codes: the system's own message, and the portable condition where there is one
// (ERROR_DISK_FULL is std::errc::no_space_on_device, ERROR_FILE_NOT_FOUND
// no_such_file_or_directory, ...), so that a code compares equal to it and portableReason reads
// as on every other system.
const std::error_category& windowsCategory() noexcept;

// `code` in windowsCategory.
std::error_code windowsError(std::uint32_t code);

} // namespace Quorvane::Platform
