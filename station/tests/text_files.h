// Reading what the station wrote: a file's bytes, and text cut into lines (the helpers every
// suite shares).
#pragma once

#include <quorvane/testing/test_files.h>

namespace Quorvane::Station::Testing {

using Quorvane::Testing::contents;
using Quorvane::Testing::linesOf;

} // namespace Quorvane::Station::Testing
