#include <quorvane/device_network/nodes.h>
#include <quorvane/framework/exception.h>
#include <quorvane/station/device_upgrade.h>
#include <quorvane/upgrade_host/device_waits.h>
#include <quorvane/upgrade_host/network_view.h>
#include <quorvane/upgrade_host/upgrade_steps.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <thread>

namespace Quorvane::Station {

using DeviceNetwork::changeCount;
using InterfaceContract::raiseOnFailure;
using Clock = std::chrono::system_clock;

namespace {

// Paces the polls of an upgrade session's state. The session tells no end on its own, and a fixed
// poll finds the end half a poll late on average; so the polls follow the progress: once the
// firmware is flowing, the time left is estimated from the progress so far, and the next poll comes
// after half of it, never later than the session poll and never sooner than a millisecond.
class SessionPacing {
  public:
    explicit SessionPacing(std::chrono::milliseconds longest) : longest_(longest) {}

    void seen(double progress) {
        const auto now = std::chrono::steady_clock::now();
        if (progress <= 0.0 || !flowing_) {
            flowing_ = progress > 0.0;
            start_ = now;
            first_ = progress;
            left_ = longest_;
            return;
        }
        if (progress <= first_) {
            return;
        }
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double leftSeconds = elapsed * (1.0 - progress) / (progress - first_);
        left_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(leftSeconds));
    }

    void pause() const { std::this_thread::sleep_for(std::clamp(left_ / 2, MinimalPoll, longest_)); }

  private:
    static constexpr std::chrono::milliseconds MinimalPoll{1};
    std::chrono::milliseconds longest_;
    bool flowing_ = false;
    std::chrono::steady_clock::time_point start_;
    double first_ = 0.0;
    std::chrono::milliseconds left_;
};

// A failure of one stage, with its code from the fixed list.
struct StageFailure : std::runtime_error {
    StageFailure(std::string code, const std::string& reason) : std::runtime_error(reason), code(std::move(code)) {}
    std::string code;
};

// A limit as an operator reads it: "30 s", "0.5 s".
std::string secondsText(std::chrono::milliseconds limit) {
    std::string text = std::to_string(limit.count() / 1000);
    if (const auto fraction = limit.count() % 1000; fraction != 0) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + " s";
}

// Step 2 failed after the device had taken firmware: what a rerun does for it follows the
// library's own text.
std::string withRerunHint(const std::string& error, UpgradeHost::InstallOutcome::Kind kind) {
    return (error.empty() ? "unknown error" : error) +
           (kind == UpgradeHost::InstallOutcome::Kind::FailedAfterFirmware
                ? " (the device runs its new firmware but may lack the image's files; run the upgrade again "
                  "to complete it)"
                : " (the device may be left in its bootloader; run the upgrade again to resume it)");
}

class Run {
  public:
    Run(const InterfacePtr<INetwork>& network, const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
        const EventSink& events, const UpgradeTimings& timings, bool force, const UpgradeHost::Release& release)
        : network_(network), deviceUpdate_(deviceUpdate), events_(events), timings_(timings), force_(force),
          release_(release) {}

    UpgradeResult operator()(const AttachedDevice& device) {
        result_.before = device;
        result_.started = Clock::now();
        const auto began = std::chrono::steady_clock::now();
        key_ = device.key();
        try {
            upgrade(device);
            result_.outcome = alreadyCurrent_                         ? Outcome::AlreadyCurrent
                              : device.mode == DeviceMode::Bootloader ? Outcome::Recovered
                                                                      : Outcome::Succeeded;
        } catch (const StageFailure& failure) {
            fail(failure.code, failure.what());
        } catch (const std::exception& error) {
            const StageFailure failure = unclassified(error);
            fail(failure.code, failure.what());
        }
        if (!result_.stages.empty() && result_.stages.back().end == Clock::time_point{}) {
            result_.stages.back().end = Clock::now();
        }
        result_.duration = std::chrono::steady_clock::now() - began;
        tell(Stage::Done, 1.0, result_.outcome, result_.reason, result_.failureCode);
        return std::move(result_);
    }

  private:
    void upgrade(const AttachedDevice& device) {
        node_ = device.node;
        begin(Stage::Identify);
        const UpgradePlan plan = planUpgrade(device, force_, release_);
        if (plan.settled == Outcome::Failed) {
            throw StageFailure(plan.failureCode, plan.reason);
        }
        if (plan.settled == Outcome::AlreadyCurrent) {
            alreadyCurrent_ = true;
            result_.after = device.identity;
            result_.stages.back().end = Clock::now();
            return;
        }
        const std::string& serial = device.identity.serialNumber;

        if (device.mode == DeviceMode::Application) {
            begin(Stage::Bootloader);
            // Step 2 finds the device again by its serial number; the node it has in its
            // bootloader is the one it will work on.
            node_ = enterBootloader(device.node);
        }

        begin(Stage::Firmware);
        installPackedImage(serial);

        node_ = 0; // the device restarts with its new firmware
        begin(Stage::Reconnect);
        const NodeHandle node = findAgain(serial);

        node_ = node;
        begin(Stage::Flash);
        flash(node);
        try {
            result_.after = readIdentity(network_, deviceUpdate_, node);
        } catch (const std::exception&) {
            // The upgrade is complete; only the record lacks the identity after it.
        }
        result_.stages.back().end = Clock::now();
    }

    // The library waits for the device up to a limit of its own, and a host cannot pass it one;
    // the network it is handed here fails every call once the station's limit has passed, which
    // ends the library's search with that failure.
    NodeHandle enterBootloader(NodeHandle node) {
        NodeHandle bootloaderNode = 0;
        try {
            const auto bounded = UpgradeHost::withDeadline(
                network_, std::chrono::steady_clock::now() + timings_.bootloaderLimit,
                "The device did not come back in its bootloader within " + secondsText(timings_.bootloaderLimit));
            raiseOnFailure(deviceUpdate_,
                           deviceUpdate_->switchToBootloader(bounded.passReference(), node, &bootloaderNode));
        } catch (const std::exception& error) {
            throw StageFailure(FailureCodes::BootloaderEntryFailed, error.what());
        }
        if (bootloaderNode == 0) {
            // The library's own limit passed first, or it could not look for the device at all.
            throw StageFailure(FailureCodes::BootloaderEntryFailed, "Bootloader mode node handle is null");
        }
        return bootloaderNode;
    }

    // The session looks for the device by its serial number, more than once; the station knows the
    // node it is at in its bootloader, which the session's searches then read first.
    void installPackedImage(const std::string& serial) {
        SessionPacing pacing(timings_.sessionPoll);
        const auto outcome = UpgradeHost::installPackedImage(
            UpgradeHost::listingFirst(network_, node_), deviceUpdate_, serial,
            [this, &pacing](double progress) {
                pacing.seen(progress);
                tell(Stage::Firmware, progress);
            },
            [&pacing](std::chrono::milliseconds) { pacing.pause(); }, timings_.sessionPoll, release_.packedDeviceImage);
        if (outcome.kind == UpgradeHost::InstallOutcome::Kind::Finished) {
            return;
        }
        if (outcome.tookFirmware()) {
            throw StageFailure(FailureCodes::FirmwareInterrupted, withRerunHint(outcome.error, outcome.kind));
        }
        throw StageFailure(FailureCodes::FirmwareRefused, outcome.error);
    }

    // Searches with a short sleep between passes. A pass that fails while the node list changed
    // under it met a device that left (this one restarting, or another); it is simply repeated. A
    // pass reads only the serial numbers of the nodes that are new since the last, each alone
    // (findNewNodeWithSerial): with many devices restarting at once, every pass would otherwise
    // read them all again, and wait for other threads' devices to end their tasks.
    NodeHandle findAgain(const std::string& serial) {
        const auto deadline = std::chrono::steady_clock::now() + timings_.reconnectLimit;
        std::set<NodeHandle> others;
        for (;;) {
            const std::uint32_t before = changeCount(network_);
            try {
                if (const NodeHandle node = UpgradeHost::findNewNodeWithSerial(network_, serial, others); node != 0) {
                    return node;
                }
            } catch (const std::exception& error) {
                if (changeCount(network_) == before) {
                    throw StageFailure(FailureCodes::DeviceVanished, error.what());
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw StageFailure(FailureCodes::DeviceVanished, "The device did not come back within " +
                                                                     secondsText(timings_.reconnectLimit) +
                                                                     " after it restarted");
            }
            std::this_thread::sleep_for(timings_.searchPoll);
        }
    }

    void flash(NodeHandle node) {
        std::string refusal;
        bool written = false;
        try {
            UpgradeHost::FlashCallbacks callbacks;
            callbacks.progress = [this](float progress) { tell(Stage::Flash, progress); };
            callbacks.messages = [&refusal](std::string_view message) { refusal = message; };
            written =
                UpgradeHost::writeFlashImage(network_, node, callbacks, release_.flashImage, release_.flashRegionList);
        } catch (const std::exception& error) {
            throw StageFailure(FailureCodes::FlashWriteFailed, error.what());
        }
        if (!written) {
            throw StageFailure(FailureCodes::RegionRefused, refusal);
        }
    }

    // A failure that no stage classified itself (the network failing where no stage expected it,
    // say) is filed under the stage it happened in.
    StageFailure unclassified(const std::exception& error) const {
        const Stage stage = result_.stages.empty() ? Stage::Identify : result_.stages.back().stage;
        switch (stage) {
        case Stage::Identify:
            return {FailureCodes::IdentityUnreadable, error.what()};
        case Stage::Bootloader:
            return {FailureCodes::BootloaderEntryFailed, error.what()};
        case Stage::Firmware:
            // The device was switched into its bootloader (or found there); nothing tells whether it
            // took firmware, and a rerun resumes it either way.
            return {FailureCodes::FirmwareInterrupted,
                    withRerunHint(error.what(), UpgradeHost::InstallOutcome::Kind::Interrupted)};
        case Stage::Reconnect:
            return {FailureCodes::DeviceVanished, error.what()};
        case Stage::Flash:
        case Stage::Done:
            break;
        }
        return {FailureCodes::FlashWriteFailed, error.what()};
    }

    void begin(Stage stage) {
        const auto now = Clock::now();
        if (!result_.stages.empty()) {
            result_.stages.back().end = now;
        }
        result_.stages.push_back({stage, now, {}});
        tell(stage, 0.0);
    }

    void fail(const std::string& code, const std::string& reason) {
        result_.outcome = Outcome::Failed;
        result_.failureCode = code;
        result_.failedStage = result_.stages.empty() ? Stage::Identify : result_.stages.back().stage;
        result_.reason = reason.empty() ? "unknown error" : reason;
    }

    void tell(Stage stage, double progress, std::optional<Outcome> result = std::nullopt, std::string reason = {},
              std::string code = {}) {
        if (!events_) {
            return;
        }
        UpgradeEvent event;
        event.device = key_;
        event.stage = stage;
        event.progress = progress;
        event.result = result;
        event.reason = std::move(reason);
        event.failureCode = std::move(code);
        event.node = node_;
        event.generation = result_.before.generation;
        if (!toldBefore_ || stage == Stage::Done) {
            event.before = result_.before.identity;
            toldBefore_ = true;
        }
        if (stage == Stage::Done) {
            event.after = result_.after;
            event.seconds = result_.duration.count();
        }
        events_(event);
    }

    const InterfacePtr<INetwork>& network_;
    const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate_;
    const EventSink& events_;
    const UpgradeTimings& timings_;
    bool force_;
    const UpgradeHost::Release& release_;
    bool alreadyCurrent_ = false;
    bool toldBefore_ = false; // the identity before goes with the first event
    std::string key_;
    NodeHandle node_ = 0;
    UpgradeResult result_;
};

} // namespace

const char* stageName(Stage stage) noexcept {
    switch (stage) {
    case Stage::Identify:
        return "identify";
    case Stage::Bootloader:
        return "bootloader";
    case Stage::Firmware:
        return "firmware";
    case Stage::Reconnect:
        return "reconnect";
    case Stage::Flash:
        return "flash";
    case Stage::Done:
        return "done";
    }
    return "unknown";
}

const char* outcomeName(Outcome outcome) noexcept {
    switch (outcome) {
    case Outcome::Succeeded:
        return "Succeeded";
    case Outcome::Recovered:
        return "Recovered";
    case Outcome::Failed:
        return "Failed";
    case Outcome::AlreadyCurrent:
        return "AlreadyCurrent";
    }
    return "unknown";
}

UpgradeResult upgradeDevice(const InterfacePtr<INetwork>& network,
                            const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, const AttachedDevice& device,
                            const EventSink& events, const UpgradeTimings& timings, bool force,
                            const UpgradeHost::Release& release) {
    return Run(network, deviceUpdate, events, timings, force, release)(device);
}

UpgradePlan planUpgrade(const AttachedDevice& device, bool force, const UpgradeHost::Release& release) {
    UpgradePlan plan;
    const auto refuse = [&plan](const char* code, std::string reason) {
        plan.settled = Outcome::Failed;
        plan.failureCode = code;
        plan.reason = std::move(reason);
        return plan;
    };
    if (!device.identityRead) {
        return refuse(FailureCodes::IdentityUnreadable,
                      device.problem.empty() ? "The device's identity could not be read" : device.problem);
    }
    const std::string& serial = device.identity.serialNumber;
    if (serial.empty()) {
        // It restarts twice and could not be told from any other device afterwards.
        return refuse(FailureCodes::NoSerialNumber, "The device at node " + std::to_string(device.node) +
                                                        " reports no serial number, so it cannot be found again "
                                                        "after it restarts");
    }
    if (device.serialShared) {
        return refuse(FailureCodes::SharedSerialNumber,
                      "Another attached device also answers the serial number " + serial +
                          ", so the station could not tell which of them comes back after a restart");
    }
    if (!force && device.isAlreadyCurrent(release)) {
        plan.settled = Outcome::AlreadyCurrent;
        plan.reason = "It already runs " + device.identity.firmwareName + " " + device.identity.firmwareVersion;
        return plan;
    }
    // The release's signer named what it may replace; `force` overrides only "already current".
    if (!release.mayBeInstalledOver(device.identity)) {
        std::string versions;
        for (const auto& version : release.installsOver) {
            versions += (versions.empty() ? "" : ", ") + version;
        }
        return refuse(FailureCodes::NotInstallableOver, "It runs " + device.identity.firmwareName + " " +
                                                            device.identity.firmwareVersion + ", and " + release.name +
                                                            " may be installed over " + versions + " only");
    }
    if (device.mode == DeviceMode::Application) {
        plan.stages.push_back(Stage::Bootloader);
    }
    plan.stages.insert(plan.stages.end(), {Stage::Firmware, Stage::Reconnect, Stage::Flash});
    return plan;
}

} // namespace Quorvane::Station
