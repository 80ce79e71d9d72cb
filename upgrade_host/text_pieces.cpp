/*
 * Cuts text apart with string streams and brings version texts to one comparable form. The version
 * code splits twice, first at "-" and then at ".", and relies on each split giving at least one
 * piece.
 */
#include <quorvane/upgrade_host/text_pieces.h>

#include <sstream>

namespace Quorvane::UpgradeHost {

std::vector<std::string> splitString(std::string_view text, char delimiter) {
    std::istringstream stream{std::string(text)};
    std::vector<std::string> pieces;
    std::string piece;
    // The read that reaches the end leaves the stream no longer good, after its piece is kept.
    while (stream.good()) {
        piece.clear();
        std::getline(stream, piece, delimiter);
        pieces.push_back(piece);
    }
    return pieces;
}

std::string normalizeVersion(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
        text.remove_prefix(1);
    }
    // An empty text still gives one piece, so front() is valid: "v" alone ends as ".0.0", while
    // "v2.1-rc" goes through "2.1" to "2.1.0".
    const std::string release = splitString(text, '-').front();
    std::vector<std::string> pieces = splitString(release, '.');
    while (pieces.size() < 3) {
        pieces.emplace_back("0");
    }
    return pieces[0] + "." + pieces[1] + "." + pieces[2];
}

std::vector<std::string> splitWords(std::string_view text) {
    std::istringstream stream{std::string(text)};
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

} // namespace Quorvane::UpgradeHost
