// One firmware upgrade, run start to end on a worker thread of its own and followed by the host
// through getState.
#pragma once

#include <quorvane/device_update/remaps.h>
#include <quorvane/device_update/session_state.h>
#include <quorvane/device_update/sleep_function.h>
#include <quorvane/framework/interfaced_object.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Quorvane::DeviceUpdate {

using InterfaceContract::InterfacePtr;

class FirmwareUpgrade final : public InterfaceContract::InterfacedObject {
  public:
    // Copies the serial number and the image, starts the worker and returns. Never fails because
    // of the upgrade: copies that cannot be made and a worker that cannot be started are
    // reported by the first getState. `sleep` paces the device searches.
    FirmwareUpgrade(InterfacePtr<INetwork> network, std::string_view serialNumber, std::span<const std::uint8_t> image,
                    SleepFunction sleep = sleepFor);
    // [any thread, never blocks] Raises the stored error again once the upgrade failed.
    void getState(DeviceUpdateState* state);
    // [any thread, never blocks] How far the upgrade came; answers after a failure too.
    void getReach(DeviceUpdateReach* reach);

    // The transfer's progress callback: a value from 0.0 to 1.0 becomes the progress; any other
    // value, NaN included, is ignored.
    void reportProgress(double value) noexcept { state_.reportProgress(value); }

  private:
    // Waits for the worker, which may be waiting for the device (without an overall limit).
    ~FirmwareUpgrade() override;

    void runUpgrade(InterfacePtr<INetwork> network, std::string serialNumber, std::vector<std::uint8_t> image);
    void upgrade(InterfacePtr<INetwork> network, std::string serialNumber, std::vector<std::uint8_t> image);

    SessionState state_;
    SleepFunction sleep_;
    std::thread worker_;
    InterfaceContract::Remap<IDeviceUpdateReach, FirmwareUpgrade> reach_{this};
    InterfaceContract::Remap<IDeviceUpdateSession, FirmwareUpgrade> session_{this};
};

} // namespace Quorvane::DeviceUpdate
