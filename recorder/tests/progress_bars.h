// LegacyUpgrade's console as two runs can compare it: its progress bars are drawn as often as the
// program polls, which depends on timing.
#pragma once

#include <cstddef>
#include <string>

namespace Quorvane::Testing {

// The length of the progress bar "[==>   ] 42 %\r" at `at`, or 0.
inline std::size_t progressBarAt(const std::string& text, std::size_t at) {
    if (at >= text.size() || text[at] != '[') {
        return 0;
    }
    std::size_t end = text.find_first_not_of("=> ", at + 1);
    if (end == std::string::npos || text.compare(end, 2, "] ") != 0) {
        return 0;
    }
    end += 2;
    if (end < text.size() && text[end] == '-') {
        ++end;
    }
    const std::size_t digits = text.find_first_not_of("0123456789", end);
    if (digits == std::string::npos || digits == end || text.compare(digits, 3, " %\r") != 0) {
        return 0;
    }
    return digits + 3 - at;
}

// The progress bars are drawn as often as the program polls, which depends on timing: each run of
// them becomes "<bars>", and Windows' line ends and key prompt go, so that two runs compare exactly.
inline std::string withoutProgressBars(const std::string& output) {
    std::string text;
    for (std::size_t at = 0; at < output.size();) {
        std::size_t length = progressBarAt(output, at);
        if (length == 0) {
            if (output.compare(at, 2, "\r\n") == 0) {
                ++at; // Windows' line end
                continue;
            }
            text.push_back(output[at++]);
            continue;
        }
        while (length != 0) {
            at += length;
            length = progressBarAt(output, at);
        }
        text += "<bars>";
    }
    const std::string prompt = "Press any key to continue";
    if (const auto at = text.rfind(prompt); at != std::string::npos) {
        text.erase(at);
    }
    return text;
}

} // namespace Quorvane::Testing
