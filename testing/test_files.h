// What tests that drive the libraries through files and environment variables share (setting a
// variable of this process is in child_process.h, which benchmarks use as well).
#pragma once

#include <quorvane/testing/child_process.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Quorvane::Testing {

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
