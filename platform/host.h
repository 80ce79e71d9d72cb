#pragma once

#include <filesystem>
#include <string>

namespace Quorvane::Platform {

// The host's name: COMPUTERNAME on Windows, which the station's records and the recorder's
// pseudonym of the host are both taken from; the system's host name elsewhere. Empty when the
// system tells none.
std::string hostName();

// This process's id.
long processId();

// The file of the running program; empty when the system does not tell it.
std::filesystem::path programPath();

// The file name extension of a library loaded by name: ".dll" on Windows, ".so" elsewhere.
const char* libraryExtension();

} // namespace Quorvane::Platform
