#include <quorvane/bundle/bundle_file.h>
#include <quorvane/bundle/firmware_header.h>
#include <quorvane/device_update/image/device_image_unpacker_impl.h>
#include <quorvane/device_update/image/tlv_record.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/upgrade_host/text_pieces.h>
#include <quorvane/write_memory/flash_region.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace Quorvane::Bundle {

using Json = nlohmann::json;
using Bootloader::HostInterop::TlvHeaderSize;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void appendRecord(std::vector<std::uint8_t>& file, std::uint32_t type, std::span<const std::uint8_t> value) {
    LittleEndian::appendU32(file, type);
    LittleEndian::appendU32(file, static_cast<std::uint32_t>(value.size()));
    file.insert(file.end(), value.begin(), value.end());
}

// One member of an object the manifest must have, of the type it must have.
const Json& member(const Json& object, const char* key, const std::string& path) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw BundleError("the manifest lacks \"" + path + key + "\"");
    }
    return *found;
}

// Only the members the format names: one that no station reads is refused, not skipped over.
void onlyMembers(const Json& object, std::initializer_list<const char*> keys, const std::string& path) {
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (std::none_of(keys.begin(), keys.end(), [&key](const char* known) { return key == known; })) {
            throw BundleError("the manifest has an unknown member \"" + path + key + "\"");
        }
    }
}

const Json& objectMember(const Json& object, const char* key, const std::string& path) {
    const Json& value = member(object, key, path);
    if (!value.is_object()) {
        throw BundleError("the manifest's \"" + path + key + "\" is not an object");
    }
    return value;
}

bool soundText(const std::string* text, bool mayBeEmpty) {
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    return text != nullptr && (mayBeEmpty || !text->empty()) && text->size() <= MaxManifestText &&
           std::none_of(text->begin(), text->end(), control);
}

std::string textMember(const Json& object, const char* key, const std::string& path, bool mayBeEmpty = false) {
    const std::string* text = member(object, key, path).get_ptr<const std::string*>();
    if (!soundText(text, mayBeEmpty)) {
        throw BundleError("the manifest's \"" + path + key + "\" is not a text of " + (mayBeEmpty ? "0" : "1") +
                          " to " + std::to_string(MaxManifestText) + " bytes without control characters");
    }
    return *text;
}

std::vector<std::string> versionsMember(const Json& object, const char* key) {
    const Json& list = member(object, key, "");
    const auto refused = [key] {
        return BundleError(std::string("the manifest's \"") + key + "\" is not a list of at most " +
                           std::to_string(MaxInstallsOver) + " versions, each a text of 1 to " +
                           std::to_string(MaxManifestText) + " bytes without control characters");
    };
    if (!list.is_array() || list.size() > MaxInstallsOver) {
        throw refused();
    }
    std::vector<std::string> versions;
    for (const Json& item : list) {
        const std::string* text = item.get_ptr<const std::string*>();
        if (!soundText(text, false)) {
            throw refused();
        }
        versions.push_back(*text);
    }
    return versions;
}

ImageEntry imageMember(const Json& images, const char* key) {
    const std::string path = "images." + std::string(key) + ".";
    const Json& image = objectMember(images, key, "images.");
    onlyMembers(image, {"sha256", "size"}, path);
    const Json& size = member(image, "size", path);
    if (!size.is_number_unsigned() || size.get<std::uint64_t>() > MaxBundleSize) {
        throw BundleError("the manifest's \"" + path + "size\" is not a size of at most " +
                          std::to_string(MaxBundleSize) + " bytes");
    }
    const Json& digest = member(image, "sha256", path);
    const std::string* digits = digest.get_ptr<const std::string*>();
    if (digits == nullptr || digits->size() != 64 || !std::all_of(digits->begin(), digits->end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        throw BundleError("the manifest's \"" + path + "sha256\" is not 64 lower-case hexadecimal digits");
    }
    return {size.get<std::uint64_t>(), *digits};
}

// Bytes of a part, told in a refusal: a control character as '?'.
std::string plainText(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    return text;
}

// An image checked against its entry: the size before the digest is taken.
void checkImage(const char* what, std::span<const std::uint8_t> image, const ImageEntry& entry) {
    if (image.size() != entry.size) {
        throw BundleError(std::string("the ") + what + " is " + std::to_string(image.size()) +
                          " bytes, its manifest says " + std::to_string(entry.size));
    }
    if (Digest::sha256Hex(image) != entry.sha256) {
        throw BundleError(std::string("the ") + what + "'s SHA-256 is not the one its manifest names");
    }
}

// What a station would meet only while a device is half upgraded, or after it: refused before
// any is touched.
void checkPayloads(const Manifest& manifest, std::span<const std::uint8_t> packedImage,
                   std::span<const std::uint8_t> flashImage) {
    std::optional<FirmwareHeader> header;
    try {
        McuInterface::Host::parseRegions(UpgradeHost::splitWords(manifest.flashRegions), flashImage.size());
    } catch (const std::exception& error) {
        throw BundleError(std::string("the flash region list does not fit the flash image: ") + error.what());
    }
    try {
        const Bootloader::HostInterop::DeviceImageUnpackerImpl unpacked(packedImage);
        if (!unpacked.firmwareImage() || unpacked.firmwareImage()->empty()) {
            throw BundleError("the packed device image holds no firmware");
        }
        header = readFirmwareHeader(*unpacked.firmwareImage());
    } catch (const BundleError&) {
        throw;
    } catch (const std::exception& error) {
        throw BundleError(std::string("the packed device image cannot be unpacked: ") + error.what());
    }
    // Devices report what the header says; a manifest naming other firmware would have every
    // device upgraded again on the next run, or left alone as current when it is not.
    if (!header) {
        throw BundleError("the packed device image's firmware does not begin with a firmware header");
    }
    if (header->firmwareName != manifest.firmwareName || header->firmwareVersion != manifest.firmwareVersion) {
        throw BundleError("the packed device image's firmware header names " +
                          plainText(header->firmwareName + " " + header->firmwareVersion) + ", its manifest " +
                          manifest.firmwareName + " " + manifest.firmwareVersion);
    }
}

} // namespace

std::string manifestText(const Manifest& manifest) {
    const auto image = [](const ImageEntry& entry) { return Json{{"size", entry.size}, {"sha256", entry.sha256}}; };
    const Json json{{"format", ManifestFormat},
                    {"release", manifest.release},
                    {"hardware", {{"name", manifest.hardwareName}, {"version", manifest.hardwareVersion}}},
                    {"firmware", {{"name", manifest.firmwareName}, {"version", manifest.firmwareVersion}}},
                    {"installsOver", manifest.installsOver},
                    {"releaseNote", manifest.releaseNote},
                    {"created", manifest.created},
                    {"images",
                     {{"packedDeviceImage", image(manifest.packedDeviceImage)},
                      {"flashImage", image(manifest.flashImage)},
                      {"flashRegionList", image(manifest.flashRegionList)}}}};
    return json.dump(2) + "\n";
}

Manifest parseManifest(std::string_view text) {
    if (text.size() > MaxManifestSize) {
        throw BundleError("the manifest is larger than " + std::to_string(MaxManifestSize) + " bytes");
    }
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw BundleError("the manifest is not a JSON object");
    }
    onlyMembers(json, {"format", "release", "hardware", "firmware", "installsOver", "releaseNote", "created", "images"},
                "");
    const Json& format = member(json, "format", "");
    if (format != ManifestFormat) {
        throw BundleError("the manifest's format is not \"" + std::string(ManifestFormat) + "\"");
    }
    Manifest manifest;
    manifest.release = textMember(json, "release", "");
    const Json& hardware = objectMember(json, "hardware", "");
    onlyMembers(hardware, {"name", "version"}, "hardware.");
    manifest.hardwareName = textMember(hardware, "name", "hardware.");
    manifest.hardwareVersion = textMember(hardware, "version", "hardware.");
    const Json& firmware = objectMember(json, "firmware", "");
    onlyMembers(firmware, {"name", "version"}, "firmware.");
    manifest.firmwareName = textMember(firmware, "name", "firmware.");
    manifest.firmwareVersion = textMember(firmware, "version", "firmware.");
    manifest.installsOver = versionsMember(json, "installsOver");
    manifest.releaseNote = textMember(json, "releaseNote", "", true);
    manifest.created = textMember(json, "created", "");
    const Json& images = objectMember(json, "images", "");
    onlyMembers(images, {"packedDeviceImage", "flashImage", "flashRegionList"}, "images.");
    manifest.packedDeviceImage = imageMember(images, "packedDeviceImage");
    manifest.flashImage = imageMember(images, "flashImage");
    manifest.flashRegionList = imageMember(images, "flashRegionList");
    // One spelling of each manifest: what a person reads is what the station reads (no member
    // twice, no member hidden in odd spacing).
    if (manifestText(manifest) != text) {
        throw BundleError("the manifest is not written as bundles write it (a member twice, or reformatted)");
    }
    return manifest;
}

std::vector<std::uint8_t> signedMessage(std::string_view text) {
    std::vector<std::uint8_t> message(Magic.size() + text.size());
    std::copy(Magic.begin(), Magic.end(), message.begin());
    std::copy(text.begin(), text.end(), message.begin() + static_cast<std::ptrdiff_t>(Magic.size()));
    return message;
}

std::string bundleDigest(const BundleContents& contents) { return Digest::sha256Hex(contents.manifestText); }

BundleContents makeBundle(const Manifest& manifest, std::vector<std::uint8_t> packedDeviceImage,
                          std::vector<std::uint8_t> flashImage) {
    BundleContents contents;
    contents.manifest = manifest;
    contents.manifest.packedDeviceImage = {packedDeviceImage.size(), Digest::sha256Hex(packedDeviceImage)};
    contents.manifest.flashImage = {flashImage.size(), Digest::sha256Hex(flashImage)};
    contents.manifest.flashRegionList = {manifest.flashRegions.size(), Digest::sha256Hex(manifest.flashRegions)};
    contents.manifestText = manifestText(contents.manifest);
    parseManifest(contents.manifestText); // the texts' limits
    checkPayloads(contents.manifest, packedDeviceImage, flashImage);
    contents.packedDeviceImage = std::move(packedDeviceImage);
    contents.flashImage = std::move(flashImage);
    return contents;
}

std::vector<std::uint8_t> writeBundle(const BundleContents& contents) {
    std::vector<std::uint8_t> file(Magic.size());
    std::copy(Magic.begin(), Magic.end(), file.begin());
    appendRecord(file, RecordType::Manifest, bytesOf(contents.manifestText));
    appendRecord(file, RecordType::Image, contents.packedDeviceImage);
    appendRecord(file, RecordType::Image, contents.flashImage);
    appendRecord(file, RecordType::Image, bytesOf(contents.manifest.flashRegions));
    for (const auto& signature : contents.signatures) {
        std::vector<std::uint8_t> value(signature.keyId.begin(), signature.keyId.end());
        value.insert(value.end(), signature.signature.begin(), signature.signature.end());
        appendRecord(file, RecordType::Signature, value);
    }
    return file;
}

BundleContents readBundle(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MaxBundleSize) {
        throw BundleError("the bundle is larger than " + std::to_string(MaxBundleSize) + " bytes");
    }
    if (bytes.size() < Magic.size() || !std::equal(Magic.begin(), Magic.end(), bytes.begin())) {
        throw BundleError("not a firmware bundle (it does not begin with \"quorvane-bundle/1\")");
    }
    std::vector<Bootloader::HostInterop::TlvView> records;
    try {
        records = Bootloader::HostInterop::viewTlvRecords(bytes.subspan(Magic.size()));
    } catch (const std::exception&) {
        throw BundleError("a record runs past the end of the bundle (the file is cut short, or a length was changed)");
    }
    BundleContents contents;
    std::vector<std::span<const std::uint8_t>> images;
    std::set<KeyId> signers;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        if (i == 0 && record.type != RecordType::Manifest) {
            throw BundleError("the bundle does not begin with its manifest");
        }
        switch (record.type) {
        case RecordType::Manifest:
            if (i != 0) {
                throw BundleError("the bundle holds a manifest after its first record");
            }
            contents.manifestText.assign(record.value.begin(), record.value.end());
            break;
        case RecordType::Image:
            if (!contents.signatures.empty()) {
                throw BundleError("the bundle holds an image after a signature");
            }
            images.push_back(record.value);
            break;
        case RecordType::Signature: {
            if (record.value.size() != SignatureRecordSize) {
                throw BundleError("a signature record is " + std::to_string(record.value.size()) + " bytes, not " +
                                  std::to_string(SignatureRecordSize));
            }
            BundleSignature signature;
            std::copy_n(record.value.begin(), KeyIdSize, signature.keyId.begin());
            std::copy_n(record.value.begin() + KeyIdSize, SignatureSize, signature.signature.begin());
            if (!signers.insert(signature.keyId).second) {
                throw BundleError("the bundle carries two signatures of the key " + hexText(signature.keyId));
            }
            contents.signatures.push_back(signature);
            break;
        }
        default:
            throw BundleError("the bundle holds a record of unknown type " + std::to_string(record.type));
        }
    }
    if (records.empty()) {
        throw BundleError("the bundle does not begin with its manifest");
    }
    contents.manifest = parseManifest(contents.manifestText);
    if (images.size() != 3) {
        throw BundleError("the bundle holds " + std::to_string(images.size()) +
                          " image records, not 3 (the packed device image, the flash image and its region list)");
    }
    checkImage("packed device image", images[0], contents.manifest.packedDeviceImage);
    checkImage("flash image", images[1], contents.manifest.flashImage);
    checkImage("flash region list", images[2], contents.manifest.flashRegionList);
    contents.manifest.flashRegions.assign(images[2].begin(), images[2].end());
    checkPayloads(contents.manifest, images[0], images[1]);
    contents.packedDeviceImage.assign(images[0].begin(), images[0].end());
    contents.flashImage.assign(images[1].begin(), images[1].end());
    return contents;
}

} // namespace Quorvane::Bundle
