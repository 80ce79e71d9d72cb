#pragma once

#include <cstddef>

namespace Quorvane::Platform {

// The rows of the terminal that standard output shows in, or 0 when it is none.
std::size_t terminalRows();

// Whether standard output is a terminal that draws cursor movements; on Windows its console is
// asked to draw them.
bool standardOutputIsTerminal();

} // namespace Quorvane::Platform
