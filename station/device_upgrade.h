// One device's upgrade at the station, with the host's two steps as LegacyUpgrade runs them: the
// device update library's session installs the packed image (Step 2), the write-memory task writes
// the flash image (Step 3), and the device is found again by its serial number after each restart.
#pragma once

#include <quorvane/station/attached_devices.h>
#include <quorvane/station/device_calls.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Station {

enum class Stage { Identify, Bootloader, Firmware, Reconnect, Flash, Done };
// AlreadyCurrent: the device already ran the firmware installed here and was left alone.
enum class Outcome { Succeeded, Recovered, Failed, AlreadyCurrent };

const char* stageName(Stage stage) noexcept;
const char* outcomeName(Outcome outcome) noexcept;

// The fixed list of failure codes of the report and the --json events (README, "Failure codes").
namespace FailureCodes {
inline constexpr const char* IdentityUnreadable = "identity-unreadable";
inline constexpr const char* NoSerialNumber = "no-serial-number";
inline constexpr const char* SharedSerialNumber = "shared-serial-number";
inline constexpr const char* NotInstallableOver = "not-installable-over";
inline constexpr const char* BootloaderEntryFailed = "bootloader-entry-failed";
inline constexpr const char* FirmwareRefused = "firmware-refused";
inline constexpr const char* FirmwareInterrupted = "firmware-interrupted";
inline constexpr const char* DeviceVanished = "device-vanished";
inline constexpr const char* RegionRefused = "region-refused";
inline constexpr const char* FlashWriteFailed = "flash-write-failed";
// A call to the device did not return within its limit (any stage).
inline constexpr const char* DeviceNotAnswering = "device-not-answering";
// What answered the serial number after the restart is not the device just given its firmware
// (another model, the old firmware), or the identity changed during the flash write.
inline constexpr const char* WrongDeviceReturned = "wrong-device-returned";
} // namespace FailureCodes

struct UpgradeEvent {
    std::string device; // the device's key
    Stage stage = Stage::Identify;
    double progress = 0.0;         // of the stage, 0..1
    std::optional<Outcome> result; // with Stage::Done only
    std::string reason;            // of a failure
    std::string failureCode;       // of a failure, from FailureCodes
    // The node the upgrade works on from this event on (at the end: the one it worked on last);
    // 0 while it does not know (the device is restarting).
    NodeHandle node = 0;
    std::optional<int> generation; // the device's protocol generation, as the survey read it
    // The identity the survey read: with the first event of an upgrade and with its end.
    std::optional<DeviceIdentity> before;
    // With Stage::Done: the identity read after the flash write, if it was, and how long the
    // upgrade took.
    std::optional<DeviceIdentity> after;
    std::optional<double> seconds;
};

using EventSink = std::function<void(const UpgradeEvent&)>;

struct StageTime {
    Stage stage;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
};

struct UpgradeResult {
    AttachedDevice before;
    std::optional<DeviceIdentity> after; // read when the device was found after the flash write
    Outcome outcome = Outcome::Failed;
    std::string failureCode; // empty unless failed
    std::optional<Stage> failedStage;
    std::string reason;
    std::vector<StageTime> stages;
    std::chrono::system_clock::time_point started;
    std::chrono::duration<double> duration{0};
};

struct UpgradeTimings {
    // Between reads of the session's state at most (the polls come sooner as the end nears).
    std::chrono::milliseconds sessionPoll{20};
    // Between searches for a restarted device: a short sleep, never a spin on the change counter.
    std::chrono::milliseconds searchPoll{20};
    // How long a device that restarted with its new firmware may take to come back (the
    // reconnect stage), then device-vanished.
    std::chrono::milliseconds reconnectLimit{std::chrono::seconds(30)};
    // How long the bootloader entry may take, the device's restart into its bootloader included,
    // then bootloader-entry-failed. No longer than the device update library's own limit (60 s),
    // which would otherwise end the wait first.
    std::chrono::milliseconds bootloaderLimit{std::chrono::seconds(60)};
    // How long one call to the device may take (an identity read, a read of the session's state,
    // a piece of the flash write), then device-not-answering.
    std::chrono::milliseconds answerLimit{DefaultAnswerLimit};
};

// [any thread; one upgrade per device at a time] Runs the whole upgrade of `device` (read by
// surveyDevices) and tells each stage and its progress to `events` (called on this thread).
// A device found in its bootloader is resumed without the bootloader entry; its success is
// Recovered. A device that already runs the firmware installed here is left alone
// (AlreadyCurrent) unless `force`, or unless its last attempt on record failed after its firmware
// (AttachedDevice::flashPending): then its flash image is written, and its success is Recovered.
// It installs `release`. Failures end in the result, never as exceptions.
// Every call to the device has a limit (UpgradeTimings): one that does not return within it fails
// the device as not answering, and the upgrade's thread, which may still wait on the library, is
// given up. Nodes in `silent` are never read by its searches, and a node that does not answer its
// serial number joins it.
UpgradeResult upgradeDevice(const InterfacePtr<INetwork>& network,
                            const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, const AttachedDevice& device,
                            const EventSink& events, const UpgradeTimings& timings = {}, bool force = false,
                            const UpgradeHost::Release& release = UpgradeHost::builtInRelease(),
                            std::shared_ptr<SilentNodes> silent = {});

// What an upgrade of `device` would do, decided as upgradeDevice decides it: the stages it would
// run, or why it would leave the device alone.
struct UpgradePlan {
    std::optional<Outcome> settled; // AlreadyCurrent, or Failed for a device that is refused
    std::string failureCode;        // of a refusal
    std::string reason;             // of a refusal, or what the device already runs
    std::vector<Stage> stages;      // empty when settled
};
UpgradePlan planUpgrade(const AttachedDevice& device, bool force,
                        const UpgradeHost::Release& release = UpgradeHost::builtInRelease());

} // namespace Quorvane::Station
