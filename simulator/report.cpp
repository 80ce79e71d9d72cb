/*
 * Writes a simulated network's state as one JSON file plus binary files beside it. For each device
 * the identity and counters go straight into the JSON, while flash, firmware and property values
 * go through writeBytesFile, and the JSON holds their names without a folder. The report itself is
 * written last, so an exception from one of the binary files leaves no new report that names
 * missing files.
 */
#include <quorvane/simulator/report.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace Quorvane::Simulator {

using Json = nlohmann::json;

void writeBytesFile(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    // An existing file is replaced. A failed open also puts the stream in its failed state, and
    // the write then does nothing, so the single test below covers both.
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!stream) {
        throw std::runtime_error("Simulator report: cannot write " + file.string());
    }
}

namespace {

bool printable(const std::vector<std::uint8_t>& bytes) {
    // Accepts 0x20 to 0x7E, so line breaks and non-ASCII bytes make a value unprintable. An empty
    // value passes.
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F; });
}

const char* modeName(DeviceMode mode) { return mode == DeviceMode::Application ? "application" : "bootloader"; }

} // namespace

void writeReport(const SimulatedNetwork& network, const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    const std::string stem = file.stem().string();
    // A bare file name has an empty parent path, and there is no folder to create then.
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    Json devices = Json::array();
    std::size_t index = 0;
    for (const auto& device : network.devices()) {
        const DeviceConfig config = device->config();
        // For "out/run.json" the first device's files start with "run.device0".
        const std::string base = stem + ".device" + std::to_string(index);
        Json entry;
        entry["serialNumber"] = config.serialNumber;
        entry["generation"] = static_cast<int>(config.generation);
        entry["mode"] = modeName(config.mode);
        entry["present"] = device->present();
        entry["vendorId"] = config.vendorId;
        entry["productId"] = config.productId;
        entry["hardwareName"] = config.hardwareName;
        entry["hardwareVersion"] = config.hardwareVersion;
        entry["firmwareName"] = config.firmwareName;
        entry["firmwareVersion"] = config.firmwareVersion;
        entry["imageVersion"] = config.imageVersion;
        entry["keySet"] = device->keyWasSet();
        entry["restarts"] = device->restartCount();
        entry["exchanges"] = device->exchangeCounts();

        const std::string flashFile = base + ".flash.bin";
        writeBytesFile(folder / flashFile, device->flash());
        entry["flashFile"] = flashFile;
        const auto firmware = device->firmware();
        if (firmware.empty()) {
            entry["firmwareFile"] = nullptr;
        } else {
            const std::string firmwareFile = base + ".firmware.bin";
            writeBytesFile(folder / firmwareFile, firmware);
            entry["firmwareFile"] = firmwareFile;
        }
        Json properties = Json::object();
        std::size_t propertyIndex = 0;
        for (const auto& [key, value] : device->properties()) {
            // Files are numbered and not named after the key, because a key can contain a slash,
            // as "sys/HardwareName" does. The JSON entry under the key leads to the file.
            const std::string propertyFile = base + ".property" + std::to_string(propertyIndex++) + ".bin";
            writeBytesFile(folder / propertyFile, value);
            Json property{{"size", value.size()}, {"file", propertyFile}};
            // The text is an extra for readers of the report; the file holds the exact bytes
            // either way.
            if (printable(value)) {
                property["text"] = std::string(value.begin(), value.end());
            }
            properties[key] = std::move(property);
        }
        entry["properties"] = std::move(properties);
        devices.push_back(std::move(entry));
        ++index;
    }
    std::ofstream stream(file, std::ios::trunc);
    stream << Json{{"devices", devices}}.dump(2) << '\n';
    if (!stream) {
        throw std::runtime_error("Simulator report: cannot write " + file.string());
    }
}

} // namespace Quorvane::Simulator
