// Stand-ins for device update libraries of other versions: each wraps the real library, in
// process, and changes one behaviour of it (Alterations).
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/device_update/library.h>
#include <quorvane/device_update/remaps.h>
#include <quorvane/device_update/tests/tlv_builder.h>
#include <quorvane/framework/interfaced_object.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Testing {

using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

using ReleaseLog = std::vector<std::string>;

// A session of another library version: it may end as Failed without an error where the real one
// finished.
struct AlteredSession {
    InterfacePtr<DeviceUpdate::IDeviceUpdateSession> session;
    bool endsFailedWithoutError;

    // Reads the real state first and rewrites only the status, so the other fields keep what the
    // real session reported. Any status other than Finished passes through unchanged.
    void getState(DeviceUpdate::DeviceUpdateState* state) {
        InterfaceContract::raiseOnFailure(session, session->getState(state));
        if (endsFailedWithoutError &&
            state->status == static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStatus::Finished)) {
            state->status = static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStatus::Failed);
        }
    }
    // The reach is a separate interface of the same session object. The wrapped session must offer
    // it, because the result of the query is used directly.
    void getReach(DeviceUpdate::DeviceUpdateReach* reach) {
        const auto real = session.queryInterface<DeviceUpdate::IDeviceUpdateReach>();
        InterfaceContract::raiseOnFailure(real, real->getReach(reach));
    }
};

// As an older library gives it: no reach.
class OlderSession final : public InterfaceContract::InterfacedObject {
  public:
    explicit OlderSession(AlteredSession altered) : altered_(std::move(altered)) {}
    void getState(DeviceUpdate::DeviceUpdateState* state) { altered_.getState(state); }

  private:
    ~OlderSession() override = default;
    AlteredSession altered_;
    // The session interface is the only one remapped here; that is what withholds the reach from a
    // host that queries for it.
    InterfaceContract::Remap<DeviceUpdate::IDeviceUpdateSession, OlderSession> remap_{this};
};

// As today's library gives it: telling its reach.
class SessionWithReach final : public InterfaceContract::InterfacedObject {
  public:
    explicit SessionWithReach(AlteredSession altered) : altered_(std::move(altered)) {}
    void getState(DeviceUpdate::DeviceUpdateState* state) { altered_.getState(state); }
    void getReach(DeviceUpdate::DeviceUpdateReach* reach) { altered_.getReach(reach); }

  private:
    ~SessionWithReach() override = default;
    AlteredSession altered_;
    // Both remaps lead to this one object, so state and reach come from the same wrapped session.
    InterfaceContract::Remap<DeviceUpdate::IDeviceUpdateReach, SessionWithReach> reach_{this};
    InterfaceContract::Remap<DeviceUpdate::IDeviceUpdateSession, SessionWithReach> session_{this};
};

// With the defaults, calls and results pass through unchanged. `noSession` takes precedence over
// the two other session flags, while `olderSessions` and `sessionsEndFailedWithoutError` can be
// combined.
struct Alterations {
    bool olderSessions = false;
    bool sessionsEndFailedWithoutError = false;
    bool noSession = false;        // startUpdate reports success and gives nothing
    bool imageWithAFile = false;   // the packed image also carries a file to store on the device
    int noDeviceInfoAtCall = 0;    // that getDeviceInfo call (from 1) reports success and gives nothing
    bool noBootloaderNode = false; // switchToBootloader reports success and gives node 0, touching nothing
    // Borrowed and may be null; a log given here must outlive the library, whose destructor still
    // writes to it.
    ReleaseLog* log = nullptr;
};

class AlteredDeviceUpdate final : public InterfaceContract::InterfacedObject {
  public:
    explicit AlteredDeviceUpdate(Alterations alterations) : alterations_(alterations) {}

    void startUpdate(InterfacePtr<DeviceNetwork::INetwork> network, InterfaceContract::InArray<char> serialNumber,
                     InterfaceContract::InArray<std::uint8_t> image, DeviceUpdate::IDeviceUpdateSession** session) {
        InterfacePtr<DeviceUpdate::IDeviceUpdateSession> started;
        // Declared outside the branch because `image` may be pointed at these bytes, which must
        // last until the real `startUpdate` has returned.
        Bytes withFile;
        if (alterations_.imageWithAFile) {
            // The firmware follows the 8-byte headers of the image record and of its firmware record.
            const Bytes firmware(image.data + 16, image.data + image.size);
            // Everything after the first 16 bytes is taken as firmware, so the given image must
            // hold a single firmware record and nothing behind it. From a packed image of 126192
            // bytes, 126176 are wrapped again, now followed by a one-byte file.
            withFile = deviceImage({firmwareRecord(firmware), fileEntry(), fileName("cfg/station"), fileData({1})});
            image = InterfaceContract::inArray(withFile);
        }
        // A failure of the real library is raised here, before the session is altered, so the
        // alterations below apply to successful starts.
        InterfaceContract::raiseOnFailure(
            library_, library_->startUpdate(network.passReference(), serialNumber, image, started.put()));
        if (alterations_.noSession) {
            // The real `startUpdate` has already run at this point; only its session is withheld
            // from the caller.
            started = nullptr;
        } else if (alterations_.olderSessions) {
            started = InterfaceContract::createInterface<DeviceUpdate::IDeviceUpdateSession, OlderSession>(
                AlteredSession{std::move(started), alterations_.sessionsEndFailedWithoutError});
        } else if (alterations_.sessionsEndFailedWithoutError) {
            // When neither session flag is set, no branch applies and the real session is handed
            // out unwrapped.
            started = InterfaceContract::createInterface<DeviceUpdate::IDeviceUpdateSession, SessionWithReach>(
                AlteredSession{std::move(started), true});
        }
        InterfaceContract::writeOut(session, started);
    }
    void setEncryptionKey(InterfacePtr<DeviceNetwork::INetwork> network, InterfaceContract::InArray<char> serialNumber,
                          InterfaceContract::InArray<std::uint8_t> key, InterfaceContract::Bool* result) {
        InterfaceContract::raiseOnFailure(
            library_, library_->setEncryptionKey(network.passReference(), serialNumber, key, result));
    }
    void getDeviceInfo(InterfacePtr<DeviceNetwork::INetwork> network, NodeHandle node,
                       DeviceUpdate::IDeviceInfo** info) {
        InterfacePtr<DeviceUpdate::IDeviceInfo> described;
        InterfaceContract::raiseOnFailure(library_,
                                          library_->getDeviceInfo(network.passReference(), node, described.put()));
        // Failed calls raise above and are not counted. With a value of 2, the first successful
        // call gives its info, the second gives null and the third is normal again; 0 matches no
        // call, since the count is raised before it is compared.
        if (++deviceInfoCalls_ == alterations_.noDeviceInfoAtCall) {
            described = nullptr;
        }
        InterfaceContract::writeOut(info, described);
    }
    void getLastErrorMessage(InterfaceContract::OutArray<char> message) {
        // The text is the real library's, so a result withheld by an alteration leaves no message
        // of its own here.
        InterfaceContract::raiseOnFailure(library_, library_->getLastErrorMessage(message));
    }
    void switchToBootloader(InterfacePtr<DeviceNetwork::INetwork> network, NodeHandle node,
                            NodeHandle* bootloaderNode) {
        if (alterations_.noBootloaderNode) {
            *bootloaderNode = 0;
            return;
        }
        InterfaceContract::raiseOnFailure(library_,
                                          library_->switchToBootloader(network.passReference(), node, bootloaderNode));
    }

  private:
    ~AlteredDeviceUpdate() override {
        if (alterations_.log != nullptr) {
            // Runs when the last reference is gone, which lets a test check the order of release.
            // The entry is written before the members are destroyed, so it precedes the release of
            // the wrapped library.
            alterations_.log->push_back("device update library");
        }
    }
    Alterations alterations_;
    int deviceInfoCalls_ = 0;
    // Each wrapper makes its own real library in process, so no library file has to be found.
    InterfacePtr<DeviceUpdate::ILibrary> library_ =
        InterfaceContract::createInterface<DeviceUpdate::ILibrary, DeviceUpdate::Library>();
    InterfaceContract::Remap<DeviceUpdate::ILibrary, AlteredDeviceUpdate> remap_{this};
};

} // namespace Quorvane::Testing
