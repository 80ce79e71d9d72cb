// The line page: `/` of the service, read-only, in the style of the station's live page. Its
// script reads the service's JSON API and sets every text as text, never as markup; the page's
// policy allows nothing but its own files.
#pragma once

#include <string_view>

namespace Quorvane::Line::LinePageFiles {

extern const std::string_view Html;
extern const std::string_view Css;
extern const std::string_view Script;

} // namespace Quorvane::Line::LinePageFiles
