// The firmware bundle file: a release an engineer carries to the stations, signed.
//
//   "quorvane-bundle/1\n"                    the magic, 18 bytes of text
//   records, each a u32 type, a u32 length and `length` bytes (little-endian, back to back, as the
//   records of a packed device image):
//     Manifest  (0x100)  once, first: the manifest, JSON text (below)
//     Image     (0x101)  three times: the packed device image, the flash image, its region list
//     Signature (0x102)  none (as made) or more: a key id (32 bytes) and an Ed25519 signature
//                        (64 bytes)
//
// The manifest names the release, the device model it is for, the firmware it installs and the
// versions it may be installed over, a release note, and each part's size and SHA-256. A signature is over
// "quorvane-bundle/1\n" followed by the manifest's bytes exactly as stored; the images are covered by their digests in
// the manifest. Signatures may be added to a bundle without changing what they sign, so a bundle
// is named by the SHA-256 of its manifest (its digest), whoever signed it.
#pragma once

#include <quorvane/bundle/signing.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Bundle {

inline constexpr std::string_view Magic = "quorvane-bundle/1\n";
inline constexpr std::string_view ManifestFormat = "quorvane-bundle/1";

namespace RecordType {
inline constexpr std::uint32_t Manifest = 0x100;
inline constexpr std::uint32_t Image = 0x101;
inline constexpr std::uint32_t Signature = 0x102;
} // namespace RecordType

inline constexpr std::size_t SignatureRecordSize = KeyIdSize + SignatureSize;
// Far beyond any release of the family (126 KiB and 8 KiB today); a larger file is refused before
// it is read.
inline constexpr std::uint64_t MaxBundleSize = 64ull << 20;
// Far beyond a manifest's few hundred bytes, and within what a signature can cover.
inline constexpr std::size_t MaxManifestSize = 32u << 10;
static_assert(MaxManifestSize + Magic.size() <= MaxMessageSize);
// Each text of the manifest: 1 to this many bytes, none of them a control character.
inline constexpr std::size_t MaxManifestText = 128;

// A bundle that is refused, and why, as the operator reads it.
class BundleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ImageEntry {
    std::uint64_t size = 0;
    std::string sha256; // 64 lower-case hexadecimal digits
};

// At most this many versions a release may be installed over.
inline constexpr std::size_t MaxInstallsOver = 64;

struct Manifest {
    std::string release; // the name an operator reads: "KolvoNova 3.1.0"
    std::string hardwareName;
    std::string hardwareVersion;
    std::string firmwareName;
    std::string firmwareVersion;
    // The firmware versions a device may run for this release to be installed over it; empty: any.
    std::vector<std::string> installsOver;
    std::string releaseNote; // one line, at most 128 bytes; may be empty
    std::string created;     // when it was made, ISO 8601 UTC; told, never relied on
    ImageEntry packedDeviceImage;
    ImageEntry flashImage;
    ImageEntry flashRegionList;
    // The region list's text, its own part of the file (not of the manifest's text): "0,0,eof".
    std::string flashRegions;
};

struct BundleSignature {
    KeyId keyId{};
    Signature signature{};
};

struct BundleContents {
    std::string manifestText; // exactly as stored: what the signatures are over
    Manifest manifest;
    std::vector<std::uint8_t> packedDeviceImage;
    std::vector<std::uint8_t> flashImage;
    std::vector<BundleSignature> signatures;
};

// The manifest as stored: JSON with one member a line, keys in order, ending in a line end.
std::string manifestText(const Manifest& manifest);

// Reads a manifest; raises BundleError for anything but a manifest of this format with every
// member present, of its type and within its limits, and no other member.
Manifest parseManifest(std::string_view text);

// The bytes a signature is over.
std::vector<std::uint8_t> signedMessage(std::string_view manifestText);

// The SHA-256 of the manifest: the bundle's name.
std::string bundleDigest(const BundleContents& contents);

// A bundle of these images and `manifest.flashRegions`, its manifest made from `manifest`'s texts
// and the parts' sizes and digests, without signatures. Raises BundleError for what readBundle would refuse.
BundleContents makeBundle(const Manifest& manifest, std::vector<std::uint8_t> packedDeviceImage,
                          std::vector<std::uint8_t> flashImage);

// The file's bytes.
std::vector<std::uint8_t> writeBundle(const BundleContents& contents);

// Reads a whole bundle, every size checked before it is used: the layout, the manifest, each
// part's size and digest, that the region list parses and fits the flash image, that the packed
// image unpacks and holds firmware whose header names the manifest's firmware, and that each
// signature record has its size and no key signs twice. A bundle without signatures is read (it is
// made so, and signed afterwards); whether it is signed, and by whom, is the trusted keys' business
// (verifyBundle). Raises BundleError with the first fault found.
BundleContents readBundle(std::span<const std::uint8_t> bytes);

} // namespace Quorvane::Bundle
