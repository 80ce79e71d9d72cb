// Texts the host takes apart: versions, and the region list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::UpgradeHost {

// The pieces of `text` between delimiters, in order; a text ending in the delimiter gives an empty
// last piece, and an empty text one empty piece.
std::vector<std::string> splitString(std::string_view text, char delimiter);

// Three dot-separated pieces, so that v2.0.0, 2.0, V2.0.0-beta and 2.0.0.7 compare equal: a
// leading v or V is dropped, everything from the first "-" on, and every piece beyond the third;
// missing pieces become "0".
std::string normalizeVersion(std::string_view text);

// The words of `text`, in order, cut at blanks, tabs and line breaks: the region specifications of
// a region list.
std::vector<std::string> splitWords(std::string_view text);

} // namespace Quorvane::UpgradeHost
