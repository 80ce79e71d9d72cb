#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/release.h>
#include <quorvane/upgrade_host/text_pieces.h>

#include <algorithm>

namespace Quorvane::UpgradeHost {

bool Release::isFor(std::string_view name, std::string_view version) const {
    return name == hardwareName && normalizeVersion(version) == normalizeVersion(hardwareVersion);
}

bool Release::isInstalledOn(const DeviceIdentity& identity) const {
    return identity.firmwareName == firmwareName &&
           normalizeVersion(identity.firmwareVersion) == normalizeVersion(firmwareVersion);
}

bool Release::mayBeInstalledOver(const DeviceIdentity& identity) const {
    const std::string running = normalizeVersion(identity.firmwareVersion);
    return installsOver.empty() ||
           std::any_of(installsOver.begin(), installsOver.end(),
                       [&](const std::string& version) { return normalizeVersion(version) == running; });
}

const Release& builtInRelease() {
    static const Release release = [] {
        Release made;
        made.firmwareName = std::string(installedFirmwareName());
        made.firmwareVersion = std::string(installedFirmwareVersion());
        made.name = made.firmwareName + " " + made.firmwareVersion;
        made.hardwareName = std::string(awaitedHardwareName());
        made.hardwareVersion = std::string(awaitedHardwareVersion());
        made.packedDeviceImage.assign(packedDeviceImage().begin(), packedDeviceImage().end());
        made.flashImage.assign(legacyFlashImage().begin(), legacyFlashImage().end());
        made.flashRegionList = std::string(flashRegionList());
        return made;
    }();
    return release;
}

} // namespace Quorvane::UpgradeHost
