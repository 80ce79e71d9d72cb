// What an upgrade installs and the device model it is for: the compiled-in payloads (the built-in
// release), or the contents of a signed firmware bundle once it was verified whole.
#pragma once

#include <quorvane/upgrade_host/device_identity.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::UpgradeHost {

struct Release {
    // As an operator reads it: "KolvoNova 3.0.0".
    std::string name;
    std::string hardwareName;
    std::string hardwareVersion;
    // The firmware Step 2 installs, as the device reports it afterwards.
    std::string firmwareName;
    std::string firmwareVersion;
    std::vector<std::uint8_t> packedDeviceImage; // Step 2
    std::vector<std::uint8_t> flashImage;        // Step 3
    std::string flashRegionList;                 // Step 3, the regions of flashImage
    // The firmware versions a device must run for the release to be installed; empty: any.
    std::vector<std::string> installsOver;
    // Of a bundle: the SHA-256 of its manifest, and the key id of the trusted key whose signature
    // was verified (64 hexadecimal digits each). Both empty for the built-in release.
    std::string bundleDigest;
    std::string signerKeyId;

    bool isBuiltIn() const noexcept { return bundleDigest.empty(); }
    // The model it is for: hardware name exact, version normalised.
    bool isFor(std::string_view hardwareName, std::string_view hardwareVersion) const;
    // Whether a device already runs its firmware: name exact, version normalised.
    bool isInstalledOn(const DeviceIdentity& identity) const;
    // Whether it may be installed over the firmware a device runs: a version among installsOver,
    // normalised, or any when that is empty.
    bool mayBeInstalledOver(const DeviceIdentity& identity) const;
};

// [any thread] The compiled-in payloads, made once and kept for the whole run.
const Release& builtInRelease();

} // namespace Quorvane::UpgradeHost
