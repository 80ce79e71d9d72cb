#include <quorvane/device_network/nodes.h>
#include <quorvane/framework/exception.h>
#include <quorvane/station/device_calls.h>
#include <quorvane/station/device_upgrade.h>
#include <quorvane/upgrade_host/device_waits.h>
#include <quorvane/upgrade_host/network_view.h>
#include <quorvane/upgrade_host/property_manager_constructor.h>
#include <quorvane/upgrade_host/upgrade_steps.h>

#include <algorithm>
#include <map>
#include <mutex>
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
    // Inside the initialiser, the moved code is the parameter, which hides the member of the same
    // name.
    StageFailure(std::string code, const std::string& reason) : std::runtime_error(reason), code(std::move(code)) {}
    std::string code;
};

// Step 2 failed after the device had taken firmware: what a rerun does for it follows the
// library's own text.
std::string withRerunHint(const std::string& error, UpgradeHost::InstallOutcome::Kind kind) {
    // Every kind other than FailedAfterFirmware gets the bootloader hint, which is also the one
    // unclassified() asks for by passing Interrupted.
    return (error.empty() ? "unknown error" : error) +
           (kind == UpgradeHost::InstallOutcome::Kind::FailedAfterFirmware
                ? " (the device runs its new firmware but may lack the image's files; run the upgrade again "
                  "to complete it)"
                : " (the device may be left in its bootloader; run the upgrade again to resume it)");
}

// A device that stopped answering, in the words of the stage it was in.
std::string silenceReason(const std::string& silence, Stage stage) {
    std::string reason = silence + " (stage " + stageName(stage) + ")";
    if (stage == Stage::Firmware) {
        reason += " (the device may be left in its bootloader; run the upgrade again to resume it)";
    }
    return reason;
}

class Run {
  public:
    Run(InterfacePtr<INetwork> network, InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate, EventSink events,
        const UpgradeTimings& timings, bool force, CallWatch& watch, std::shared_ptr<SilentNodes> silent,
        const UpgradeHost::Release& release)
        : network_(std::move(network)), deviceUpdate_(std::move(deviceUpdate)), events_(std::move(events)),
          timings_(timings), force_(force), watch_(watch), silent_(std::move(silent)), release_(release) {}

    UpgradeResult operator()(const AttachedDevice& device) {
        result_.before = device;
        result_.started = Clock::now();
        const auto began = std::chrono::steady_clock::now();
        key_ = device.key();
        try {
            upgrade(device);
            result_.outcome = alreadyCurrent_                                     ? Outcome::AlreadyCurrent
                              : resumed_ || device.mode == DeviceMode::Bootloader ? Outcome::Recovered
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
        if (plan.stages == std::vector<Stage>{Stage::Flash}) {
            resumed_ = true;
            writeFlashAt(device.node, serial, device.identity);
            return;
        }

        if (device.mode == DeviceMode::Application) {
            begin(Stage::Bootloader);
            // Step 2 finds the device again by its serial number; the node it has in its
            // bootloader is the one it will work on.
            node_ = enterBootloader(device.node, serial);
        }

        begin(Stage::Firmware);
        installPackedImage(serial);

        node_ = 0; // the device restarts with its new firmware
        begin(Stage::Reconnect);
        const NodeHandle node = findAgain(serial);
        node_ = node;
        const DeviceIdentity returned = checkReturned(node, serial);

        writeFlashAt(node, serial, returned);
    }

    // The flash stage at `node`, whose device answered `returned`.
    void writeFlashAt(NodeHandle node, const std::string& serial, const DeviceIdentity& returned) {
        node_ = node;
        begin(Stage::Flash);
        // Only the one device that answers the serial number gets the flash image.
        refuseIfShared(node, serial);
        flash(node);
        result_.after = readAgainWithin(node, "after its flash write");
        if (!sameIdentity(*result_.after, returned)) {
            throw StageFailure(FailureCodes::WrongDeviceReturned, "After the flash write node " + std::to_string(node) +
                                                                      " answers " + identityText(*result_.after) +
                                                                      ", not " + identityText(returned) +
                                                                      " as before it: another device took its place");
        }
        result_.stages.back().end = Clock::now();
    }

    // The device's identity at `node`, read through the library within the answer limit.
    DeviceIdentity readWithin(NodeHandle node, const std::string& when) {
        return watchedCall(watch_, timings_.answerLimit,
                           "The device at node " + std::to_string(node) + " did not answer " + when + " within " +
                               secondsText(timings_.answerLimit),
                           [&] { return readDeviceIdentity(network_, deviceUpdate_, node); });
    }

    // The same, read again after a read that failed (a bus reset) a few times before the device
    // fails: as unreadable while it stays listed, as vanished once it has left.
    DeviceIdentity readAgainWithin(NodeHandle node, const std::string& when) {
        for (int attempt = 1;; ++attempt) {
            try {
                return readWithin(node, when);
            } catch (const DeviceNotAnswering&) {
                throw;
            } catch (const std::exception& error) {
                if (!stillListed(node)) {
                    throw StageFailure(FailureCodes::DeviceVanished, "The device at node " + std::to_string(node) +
                                                                         " left again " + when + ": " + error.what());
                }
                if (attempt >= ReadAttempts) {
                    throw StageFailure(FailureCodes::IdentityUnreadable,
                                       "The identity of the device at node " + std::to_string(node) +
                                           " could not be read " + when + " (" + std::to_string(ReadAttempts) +
                                           " tries): " + error.what());
                }
            }
            std::this_thread::sleep_for(timings_.searchPoll);
        }
    }

    // Whether `node` is listed; a list that cannot be read now says nothing against it.
    bool stillListed(NodeHandle node) const {
        try {
            return DeviceNetwork::isListed(network_, node);
        } catch (const std::exception&) {
            return true;
        }
    }

    // The node that answers the serial number after the firmware must be the device that was
    // given it: the awaited model, running the firmware just installed. Anything else gets
    // nothing written.
    DeviceIdentity checkReturned(NodeHandle node, const std::string& serial) {
        const DeviceIdentity identity = readAgainWithin(node, "after its restart");
        if (modeOf(network_, node) == DeviceMode::Bootloader) {
            // Its new firmware did not start: a flash write has no task to write with there.
            throw StageFailure(FailureCodes::FirmwareInterrupted,
                               "The device came back at node " + std::to_string(node) +
                                   " in its bootloader, not running its new firmware; nothing was written to it" +
                                   BootloaderHint);
        }
        if (identity.serialNumber != serial || !release_.isFor(identity.hardwareName, identity.hardwareVersion)) {
            throw StageFailure(FailureCodes::WrongDeviceReturned, "The device that came back under the serial number " +
                                                                      serial + " at node " + std::to_string(node) +
                                                                      " is " + identityText(identity) +
                                                                      ", another model; nothing was written to it");
        }
        if (!release_.isInstalledOn(identity)) {
            throw StageFailure(FailureCodes::WrongDeviceReturned,
                               "The device that came back under the serial number " + serial + " at node " +
                                   std::to_string(node) + " runs " + printableFirmware(identity) + ", not " +
                                   release_.firmwareName + " " + release_.firmwareVersion +
                                   " just installed; nothing was written to it (run the upgrade again)");
        }
        return identity;
    }

    static std::string printableFirmware(const DeviceIdentity& identity) {
        return "\"" + identity.firmwareName + "\" \"" + identity.firmwareVersion + "\"";
    }
    static std::string identityText(const DeviceIdentity& identity) {
        return "\"" + identity.hardwareName + "\" \"" + identity.hardwareVersion + "\" with " +
               printableFirmware(identity) + " and the serial number \"" + identity.serialNumber + "\"";
    }
    static bool sameIdentity(const DeviceIdentity& a, const DeviceIdentity& b) {
        return a.hardwareName == b.hardwareName && a.hardwareVersion == b.hardwareVersion &&
               a.firmwareName == b.firmwareName && a.firmwareVersion == b.firmwareVersion &&
               a.serialNumber == b.serialNumber;
    }

    // The library waits for the device up to a limit of its own, and a host cannot pass it one;
    // the network it is handed here fails every call once the station's limit has passed, which
    // ends the library's search with that failure.
    NodeHandle enterBootloader(NodeHandle node, const std::string& serial) {
        NodeHandle bootloaderNode = 0;
        const std::string late =
            "The device did not come back in its bootloader within " + secondsText(timings_.bootloaderLimit);
        const auto deadline = std::chrono::steady_clock::now() + timings_.bootloaderLimit;
        std::string libraryError;
        try {
            // The library's search for the device in its bootloader never reads a node known not
            // to answer: it would wait on it for good.
            UpgradeHost::NetworkView view{deadline, late, 0, silent_->all()};
            view.hidden.erase(node);
            const auto bounded = UpgradeHost::viewOf(network_, std::move(view));
            // A device that stops answering holds the library's call past the deadline of its network;
            // the station waits a moment longer, for the library's own word, and no more.
            watchedCall(watch_, timings_.bootloaderLimit + EntryGrace, late + " (it stopped answering)", [&] {
                raiseOnFailure(deviceUpdate_,
                               deviceUpdate_->switchToBootloader(bounded.passReference(), node, &bootloaderNode));
            });
        } catch (const DeviceNotAnswering&) {
            throw;
        } catch (const std::exception& error) {
            libraryError = error.what();
        }
        if (bootloaderNode != 0) {
            return bootloaderNode;
        }
        // The library's search ends at the first read of a node that fails (a bus reset), and its
        // own limit may pass before the station's: for the time left the station looks for the
        // device in its bootloader itself.
        if (std::chrono::steady_clock::now() < deadline) {
            if (const auto found = findInBootloader(serial, node, deadline)) {
                return *found;
            }
        }
        throw StageFailure(FailureCodes::BootloaderEntryFailed,
                           libraryError.empty() || std::chrono::steady_clock::now() >= deadline ? late : libraryError);
    }

    // The device in its bootloader under `serial`, searched for until `deadline`; none once it is
    // past, or when the device still runs its application at `node`, where it was (it never left).
    std::optional<NodeHandle> findInBootloader(const std::string& serial, NodeHandle node,
                                               std::chrono::steady_clock::time_point deadline) {
        for (int listFailures = 0;;) {
            try {
                if (const auto found = serialPass(serial, deadline)) {
                    if (modeOf(network_, *found) == DeviceMode::Bootloader) {
                        return found;
                    }
                    if (*found == node) {
                        return std::nullopt;
                    }
                }
                listFailures = 0;
            } catch (const StageFailure&) {
                throw;
            } catch (const std::exception&) {
                // A network that fails a few times in a row is the library's failure, as it said.
                if (++listFailures >= ListRetries) {
                    return std::nullopt;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(timings_.searchPoll);
        }
    }

    // The session looks for the device by its serial number, more than once; the station knows the
    // node it is at in its bootloader, which the session's searches then read first.
    void installPackedImage(const std::string& serial) {
        SessionPacing pacing(timings_.sessionPoll);
        double last = -1.0;
        // The session reads the device on threads of the library's own: the limit runs from the last
        // state that moved on (the same state read again is no answer).
        const auto outcome = watchedCall(watch_, timings_.answerLimit,
                                         "The device stopped answering during its firmware: no answer within " +
                                             secondsText(timings_.answerLimit),
                                         [&] {
                                             return UpgradeHost::installPackedImage(
                                                 UpgradeHost::listingFirst(network_, node_), deviceUpdate_, serial,
                                                 [&](double progress) {
                                                     if (progress > last) {
                                                         last = progress;
                                                         watch_.answered();
                                                     }
                                                     pacing.seen(progress);
                                                     tell(Stage::Firmware, progress);
                                                 },
                                                 [&pacing](std::chrono::milliseconds) { pacing.pause(); },
                                                 timings_.sessionPoll, release_.packedDeviceImage);
                                         });
        if (outcome.kind == UpgradeHost::InstallOutcome::Kind::Finished) {
            return;
        }
        if (outcome.tookFirmware()) {
            throw StageFailure(FailureCodes::FirmwareInterrupted, withRerunHint(outcome.error, outcome.kind));
        }
        // It took no firmware and waits in its bootloader (switched there, or found there).
        throw StageFailure(FailureCodes::FirmwareRefused, refusalText(outcome.error, serial) + BootloaderHint);
    }

    // The library's words for its own searches, in the operator's.
    static std::string refusalText(const std::string& error, const std::string& serial) {
        if (error == "Node handle is null") {
            return "The device was not found under its serial number " + serial + " when its firmware was to start";
        }
        if (error == "Bootloader mode node handle is null") {
            return "The device was not found in its bootloader under its serial number " + serial +
                   " when its firmware was to start";
        }
        return error.empty() ? "unknown error" : error;
    }

    // Searches with a short sleep between passes. A pass reads the serial numbers of the nodes that
    // are new since the last, each alone and within its own limit: with many devices restarting at
    // once, every pass would otherwise read them all again, and wait for other threads' devices to
    // end their tasks; a node handle names one device for as long as it is listed. A node that does
    // not answer is not read again. A node list that cannot be read (a bus reset) is read again at
    // the next pass, up to a few times in a row. Another serial number is read a few times
    // before it is believed.
    NodeHandle findAgain(const std::string& serial) {
        const auto deadline = std::chrono::steady_clock::now() + timings_.reconnectLimit;
        std::set<NodeHandle> listedBefore;
        try {
            const auto listed = DeviceNetwork::listNodes(network_);
            listedBefore.insert(listed.begin(), listed.end());
        } catch (const std::exception&) {
            // Then every node that answers another serial number is named at the end.
        }
        for (int listFailures = 0;;) {
            std::optional<std::uint32_t> before;
            try {
                before = changeCount(network_);
                if (const auto found = serialPass(serial, deadline)) {
                    return *found;
                }
                listFailures = 0;
            } catch (const StageFailure&) {
                throw;
            } catch (const std::exception& error) {
                // A failure while the node list changed under the pass met a device that left.
                if (!listChangedSince(before) && ++listFailures >= ListRetries) {
                    throw StageFailure(FailureCodes::DeviceVanished, error.what());
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw StageFailure(FailureCodes::DeviceVanished, notBackText(serial, listedBefore));
            }
            std::this_thread::sleep_for(timings_.searchPoll);
        }
    }

    // The device not back under its serial number; a node that came meanwhile under another one
    // may be it, its serial number changed by its new firmware.
    std::string notBackText(const std::string& serial, const std::set<NodeHandle>& listedBefore) const {
        std::string text = "The device did not come back under its serial number " + serial + " within " +
                           secondsText(timings_.reconnectLimit) + " after it restarted";
        std::string came;
        for (const auto& [node, answered] : search_.answered) {
            if (!listedBefore.contains(node) && answered != serial) {
                came += (came.empty() ? "" : ", ") + ("node " + std::to_string(node) + " answers \"" + answered + "\"");
            }
        }
        if (!came.empty()) {
            text +=
                "; meanwhile came " + came + " (if that is this device, its serial number changed: send it to rework)";
        }
        return text;
    }

    bool listChangedSince(std::optional<std::uint32_t> before) const {
        try {
            return before && changeCount(network_) != *before;
        } catch (const std::exception&) {
            return false;
        }
    }

    // One pass: the first listed node not read before whose serial number is `serial`, or none.
    // The nodes are read one after another, as they are listed, each within the read limit (and
    // no more than the stage's time left).
    std::optional<NodeHandle> serialPass(const std::string& serial,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
        const auto generations =
            UpgradeHost::PropertyManagerConstructor::forAllGenerations(UpgradeHost::sleepingQuietly());
        const std::vector<NodeHandle> listed = DeviceNetwork::listNodes(network_);
        const std::set<NodeHandle> silent = silent_->among(listed);
        for (const NodeHandle node : listed) {
            if (search_.others.contains(node) || silent.contains(node)) {
                continue;
            }
            auto limit = std::min(timings_.answerLimit, SerialReadLimit);
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                limit = std::clamp(left + EntryGrace, std::chrono::milliseconds(1), limit);
            }
            const auto read = watchedCall(
                watch_, limit,
                "The device did not come back: node " + std::to_string(node) +
                    " did not answer when asked its serial number within " + secondsText(limit),
                [&]() -> std::optional<std::string> {
                    try {
                        if (const std::optional<int> generation = generations.generationOf(network_, node)) {
                            return deviceText(UpgradeHost::serialNumberOf(network_, node, *generation));
                        }
                    } catch (const std::exception&) {
                        // Read again at the next pass.
                    }
                    return std::nullopt;
                },
                node);
            if (read == serial) {
                return node;
            }
            // An empty answer is a device that could not tell it now, not proof of another device;
            // nor is one answer of another serial number, which may have been garbled on the wire.
            if (read && !read->empty()) {
                search_.answered[node] = *read;
            }
            if (read && !read->empty() && ++search_.mismatches[node] >= ReadAttempts) {
                search_.others.insert(node);
            }
        }
        return std::nullopt;
    }

    // Another node than `node` answering the serial number now (one plugged in since the
    // search): the station could not tell which of them it writes to.
    void refuseIfShared(NodeHandle node, const std::string& serial) {
        search_.others.insert(node);
        // Each node read within its own limit: a pass bounded as a whole would leave the last
        // nodes of a crowded network a moment each, and fail this device for their slowness.
        const auto second = serialPass(serial, std::nullopt);
        search_.others.erase(node);
        if (second) {
            throw StageFailure(FailureCodes::SharedSerialNumber, sharedText(serial, {node, *second}));
        }
    }

    static std::string sharedText(const std::string& serial, const std::vector<NodeHandle>& nodes) {
        std::string text = "After the restart more than one device answers the serial number " + serial + " (nodes";
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            text += (i == 0 ? " " : ", ") + std::to_string(nodes[i]);
        }
        return text + "), so the station cannot tell which is this one; nothing was written to either";
    }

    void flash(NodeHandle node) {
        std::string refusal;
        bool written = false;
        try {
            written = watchedCall(watch_, timings_.answerLimit,
                                  "The device stopped answering during its flash write: no answer within " +
                                      secondsText(timings_.answerLimit),
                                  [&] {
                                      UpgradeHost::FlashCallbacks callbacks;
                                      callbacks.progress = [this](float progress) {
                                          watch_.answered();
                                          tell(Stage::Flash, progress);
                                      };
                                      callbacks.regionDone = [this] { watch_.answered(); };
                                      callbacks.messages = [&refusal](std::string_view message) { refusal = message; };
                                      return UpgradeHost::writeFlashImage(
                                          network_, node, callbacks, release_.flashImage, release_.flashRegionList);
                                  });
        } catch (const DeviceNotAnswering&) {
            throw;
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
        // Done is never passed to begin(), so in practice this answers for the flash stage.
        return {FailureCodes::FlashWriteFailed, error.what()};
    }

    void begin(Stage stage) {
        const auto now = Clock::now();
        // One time stamp ends the old stage and starts the new one, so consecutive stages meet
        // without a gap.
        if (!result_.stages.empty()) {
            result_.stages.back().end = now;
        }
        result_.stages.push_back({stage, now, {}});
        tell(stage, 0.0);
    }

    void fail(const std::string& code, const std::string& reason) {
        result_.outcome = Outcome::Failed;
        result_.failureCode = code;
        // This must be read while the failing stage is still the last entry. Done is never added
        // to the list, so it cannot appear as the failed stage.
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

    // A few node lists that cannot be read in a row end the search; one is a bus reset.
    static constexpr int ListRetries = 3;
    // How often a node is read before a failed read, or an answer of another serial number, is
    // taken for what it says: one alone may be a bus reset or a garbled read.
    static constexpr int ReadAttempts = 3;
    static constexpr const char* BootloaderHint =
        " (the device waits in its bootloader; run the upgrade again to resume it)";
    // How long past the bootloader limit the station waits for the library's own word.
    static constexpr std::chrono::milliseconds EntryGrace{500};
    // How long one node may take to answer its serial number during a search (one exchange on
    // most generations, a few on generation 6): a node that takes longer is taken for silent.
    static constexpr std::chrono::milliseconds SerialReadLimit{2000};

    // What the searches for the device learned of other nodes.
    struct Search {
        std::set<NodeHandle> others;                // read, another serial number each time
        std::map<NodeHandle, int> mismatches;       // how often each node answered another one
        std::map<NodeHandle, std::string> answered; // what each node answered last
    };

    InterfacePtr<INetwork> network_;
    InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate_;
    EventSink events_;
    UpgradeTimings timings_;
    bool force_;
    CallWatch& watch_;
    std::shared_ptr<SilentNodes> silent_;
    Search search_;
    const UpgradeHost::Release& release_;
    bool alreadyCurrent_ = false;
    bool resumed_ = false;    // at its flash write, its firmware installed by an earlier attempt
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
    // Reached only for a value outside the enumerators. Without a default case, compilers can warn
    // when a new stage is not handled above.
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
                            const UpgradeHost::Release& release, std::shared_ptr<SilentNodes> silent) {
    if (!silent) {
        silent = std::make_shared<SilentNodes>();
    }
    // The upgrade runs on a thread of its own, every call to the device on it in its order; this
    // thread waits for it, and gives it up when a call outlives its limit: the device is then
    // recorded as not answering from what its events told, and whatever the upgrade does later is
    // heard by no one.
    struct Shared {
        CallWatch watch;
        std::mutex mutex;
        bool abandoned = false;
        std::optional<UpgradeResult> result;
        std::vector<StageTime> stages; // as the events told them
        NodeHandle node = 0;
    };
    auto shared = std::make_shared<Shared>();
    const EventSink heard = [shared, events](const UpgradeEvent& event) {
        const std::lock_guard lock(shared->mutex);
        if (shared->abandoned) {
            return;
        }
        if (event.stage != Stage::Done && (shared->stages.empty() || shared->stages.back().stage != event.stage)) {
            const auto now = Clock::now();
            if (!shared->stages.empty()) {
                shared->stages.back().end = now;
            }
            shared->stages.push_back({event.stage, now, {}});
        }
        shared->node = event.node != 0 ? event.node : shared->node;
        if (events) {
            events(event);
        }
    };
    const auto started = Clock::now();
    const auto began = std::chrono::steady_clock::now();
    // The release is the thread's own: a thread given up may outlive the caller's.
    std::thread worker([shared, network, deviceUpdate, device, heard, timings, force, silent, release] {
        UpgradeResult result =
            Run(network, deviceUpdate, heard, timings, force, shared->watch, silent, release)(device);
        {
            const std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
        }
        shared->watch.finish();
    });
    if (shared->watch.waitUntilFinished()) {
        worker.join(); // it has ended its work: only its return is left
        const std::lock_guard lock(shared->mutex);
        return std::move(*shared->result);
    }
    worker.detach(); // it may wait on the library for good

    const std::lock_guard lock(shared->mutex);
    if (shared->result) {
        return std::move(*shared->result); // it ended meanwhile
    }
    shared->abandoned = true;
    shared->watch.abandon();
    noteAbandoned();
    if (const NodeHandle asked = shared->watch.node(); asked != 0) {
        silent->add(asked);
    }
    UpgradeResult result;
    result.before = device;
    result.started = started;
    result.stages = shared->stages;
    result.failedStage = result.stages.empty() ? Stage::Identify : result.stages.back().stage;
    if (!result.stages.empty()) {
        result.stages.back().end = Clock::now();
    }
    result.outcome = Outcome::Failed;
    result.failureCode = FailureCodes::DeviceNotAnswering;
    result.reason = silenceReason(shared->watch.silence(), *result.failedStage);
    result.duration = std::chrono::steady_clock::now() - began;
    if (events) {
        UpgradeEvent end;
        end.device = device.key();
        end.stage = Stage::Done;
        end.progress = 1.0;
        end.result = Outcome::Failed;
        end.reason = result.reason;
        end.failureCode = result.failureCode;
        end.node = shared->node;
        end.generation = device.generation;
        end.before = device.identity;
        end.seconds = result.duration.count();
        events(end);
    }
    return result;
}

UpgradePlan planUpgrade(const AttachedDevice& device, bool force, const UpgradeHost::Release& release) {
    UpgradePlan plan;
    const auto refuse = [&plan](const char* code, std::string reason) {
        plan.settled = Outcome::Failed;
        plan.failureCode = code;
        plan.reason = std::move(reason);
        return plan;
    };
    if (device.notAnswering) {
        return refuse(FailureCodes::DeviceNotAnswering, device.problem + " (stage identify)");
    }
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
    if (!force && device.isAlreadyCurrent(release) && device.flashPending) {
        // It runs the new firmware, but its last attempt failed after it: resumed at its flash.
        plan.stages.push_back(Stage::Flash);
        return plan;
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
