// generate_payloads <output folder>: writes legacy_flash_image.bin and packed_device_image.bin,
// the two images that LegacyUpgrade compiles in, into the folder (created when missing).
#include <quorvane/upgrade_host/payload_generator/payload_generator.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using namespace Quorvane::UpgradeHost::PayloadGenerator;

void writeFile(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered and marks the stream when that fails. The single
    // check below therefore covers opening, writing and flushing; without the close, a full disk
    // could go unnoticed.
    stream.close();
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
    std::printf("%s: %zu bytes\n", file.string().c_str(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: generate_payloads <output folder>\n");
        // Status 2 means a wrong command line, 1 a failure while making or writing the files.
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        // An existing folder is no error here, so a repeated run replaces the files.
        std::filesystem::create_directories(folder);
        writeFile(folder / "legacy_flash_image.bin", makeLegacyFlashImage());
        // If this write fails, the first file stays in the folder.
        writeFile(folder / "packed_device_image.bin", makePackedDeviceImage());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "generate_payloads: %s\n", error.what());
        return 1;
    }
    return 0;
}
