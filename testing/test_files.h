// What tests that drive the libraries through files (scenario files among them) and environment
// variables share (setting a
// variable of this process is in child_process.h, which benchmarks use as well).
#pragma once

#include <quorvane/testing/child_process.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Quorvane::Testing {

// A legacy device of the model the program awaits, as a scenario file's device: fast timing
// unless the test asks for another.
inline nlohmann::json legacyKolvo(int generation, const std::string& serial,
                                  const nlohmann::json& timing = {{"model", "instant"}, {"rebootDelayMs", 20}}) {
    return nlohmann::json{{"generation", generation},
                          {"serialNumber", serial},
                          {"hardwareName", "Kolvo"},
                          {"hardwareVersion", "v2.0.0"},
                          {"firmwareName", "KolvoApp"},
                          {"firmwareVersion", "1.9.3"},
                          {"timing", timing}};
}

// A file's bytes as text; empty when it cannot be read.
inline std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The lines without their line ends; a last line without one is a line too.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (begin < text.size()) {
        lines.push_back(text.substr(begin));
    }
    return lines;
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// A fresh folder for one test, named after it, removed with everything in it when the test ends.
class ScratchFolder : public TemporaryFolder {
  public:
    ScratchFolder() : TemporaryFolder("qv-" + testName() + "-") {}

  private:
    static std::string testName() {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        return test != nullptr ? test->name() : "test";
    }
};

} // namespace Quorvane::Testing
