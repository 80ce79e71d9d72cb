// Interfaces a host uses to drive the device update library. Declarations only: tables of
// function pointers in slot order, identifiers and the records that cross the boundary.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/abi.h>
#include <quorvane/framework/arrays.h>
#include <quorvane/framework/interfaces.h>

#include <cstddef>
#include <cstdint>

namespace Quorvane::DeviceUpdate {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::Bool;
using InterfaceContract::ExceptionCode;
using InterfaceContract::IInterface;
using InterfaceContract::InArray;
using InterfaceContract::InterfaceID;
using InterfaceContract::OutArray;

enum class DeviceUpdateStatus : std::uint32_t { InProgress = 0, Failed = 1, Finished = 2 };

// The state of an upgrade as a host sees it.
struct DeviceUpdateState {
    std::uint32_t status; // a DeviceUpdateStatus value
    double progress;      // 0.0 to 1.0
};

// A running or finished firmware upgrade. Releasing the last reference waits for the upgrade's
// worker to end.
struct IDeviceUpdateSession : IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("38c05c60-d19d-465c-bb6a-83c666235d3f");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* getState)(IDeviceUpdateSession* self, DeviceUpdateState* state);
    };

    // [any thread, never blocks] Fails with the upgrade's error, every time, once it failed;
    // `*state` is then left untouched.
    ExceptionCode getState(DeviceUpdateState* state) { return slots<IDeviceUpdateSession>().getState(this, state); }
};

// How far an upgrade came: the last stage it entered, and how much of the firmware the device
// took. A stage only ever advances; a failure leaves the stage it failed in.
enum class DeviceUpdateStage : std::uint32_t {
    Unpacking = 0,          // the packed image is read; no device has been touched
    FindingDevice = 1,      // looking for the device by its serial number
    EnteringBootloader = 2, // the device is told to restart into its bootloader
    WritingFirmware = 3,    // the firmware goes to the bootloader chunk by chunk
    FirmwareWritten = 4,    // the device accepted the whole firmware and restarts with it
    WritingFiles = 5,       // the image's files are stored as device properties
    Finished = 6,           // every step is done
};

struct DeviceUpdateReach {
    std::uint32_t stage;            // a DeviceUpdateStage value
    std::uint32_t reserved;         // 0
    std::uint64_t firmwareSize;     // bytes of the image's firmware; 0 until the image is unpacked
    std::uint64_t firmwareAccepted; // firmware bytes the device acknowledged, 0 to firmwareSize
};

// A second view of a session, reached through queryInterface: how far the upgrade came. Unlike
// getState it answers after a failure too, so a host can tell a device that refused the transfer
// from one left half-written in its bootloader.
struct IDeviceUpdateReach : IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("0dbf6c9e-ac1a-42ee-8197-aaf17b976689");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* getReach)(IDeviceUpdateReach* self, DeviceUpdateReach* reach);
    };

    // [any thread, never blocks] Once getState reports an end (Finished, Failed or the error), the
    // reach read afterwards is final.
    ExceptionCode getReach(DeviceUpdateReach* reach) { return slots<IDeviceUpdateReach>().getReach(this, reach); }
};

// The identity of one device, read once when the object was made; never touches the network.
struct IDeviceInfo : IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("3439e2fa-f640-42e5-9f01-e0ced73637d1");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* getHardwareName)(IDeviceInfo* self, OutArray<char> value);
        ExceptionCode(QV_CALL* getHardwareVersion)(IDeviceInfo* self, OutArray<char> value);
        ExceptionCode(QV_CALL* getFirmwareName)(IDeviceInfo* self, OutArray<char> value);
        ExceptionCode(QV_CALL* getFirmwareVersion)(IDeviceInfo* self, OutArray<char> value);
        ExceptionCode(QV_CALL* getImageVersion)(IDeviceInfo* self, OutArray<char> value);
        ExceptionCode(QV_CALL* getHardwareSerialNumber)(IDeviceInfo* self, OutArray<char> value);
    };

    // [any thread] An empty text means the device does not supply the value.
    ExceptionCode getHardwareName(OutArray<char> value) { return slots<IDeviceInfo>().getHardwareName(this, value); }
    ExceptionCode getHardwareVersion(OutArray<char> value) {
        return slots<IDeviceInfo>().getHardwareVersion(this, value);
    }
    ExceptionCode getFirmwareName(OutArray<char> value) { return slots<IDeviceInfo>().getFirmwareName(this, value); }
    ExceptionCode getFirmwareVersion(OutArray<char> value) {
        return slots<IDeviceInfo>().getFirmwareVersion(this, value);
    }
    ExceptionCode getImageVersion(OutArray<char> value) { return slots<IDeviceInfo>().getImageVersion(this, value); }
    ExceptionCode getHardwareSerialNumber(OutArray<char> value) {
        return slots<IDeviceInfo>().getHardwareSerialNumber(this, value);
    }
};

// Root interface of the device update library. Every `network` argument carries one reference
// that the library releases before the call returns; arrays are copied before any work starts.
// Calls run on the caller's thread and may block while devices restart.
struct ILibrary : IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("5c7497e1-1d1e-4e9a-92cb-ad5de999e739");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* startUpdate)(ILibrary* self, INetwork* network, InArray<char> serialNumber,
                                            InArray<std::uint8_t> image, IDeviceUpdateSession** session);
        ExceptionCode(QV_CALL* setEncryptionKey)(ILibrary* self, INetwork* network, InArray<char> serialNumber,
                                                 InArray<std::uint8_t> key, Bool* result);
        ExceptionCode(QV_CALL* getDeviceInfo)(ILibrary* self, INetwork* network, NodeHandle node, IDeviceInfo** info);
        ExceptionCode(QV_CALL* getLastErrorMessage)(ILibrary* self, OutArray<char> message);
        ExceptionCode(QV_CALL* switchToBootloader)(ILibrary* self, INetwork* network, NodeHandle node,
                                                   NodeHandle* bootloaderNode);
    };

    // Returns once the upgrade's worker has started; its outcome comes through getState.
    ExceptionCode startUpdate(INetwork* network, InArray<char> serialNumber, InArray<std::uint8_t> image,
                              IDeviceUpdateSession** session) {
        return slots<ILibrary>().startUpdate(this, network, serialNumber, image, session);
    }
    // Ordinary failures give False and a text for getLastErrorMessage; only failing network calls
    // give an error code. Not to be overlapped with itself or getLastErrorMessage on one object.
    ExceptionCode setEncryptionKey(INetwork* network, InArray<char> serialNumber, InArray<std::uint8_t> key,
                                   Bool* result) {
        return slots<ILibrary>().setEncryptionKey(this, network, serialNumber, key, result);
    }
    // A null network or node 0 gives a null result and Success.
    ExceptionCode getDeviceInfo(INetwork* network, NodeHandle node, IDeviceInfo** info) {
        return slots<ILibrary>().getDeviceInfo(this, network, node, info);
    }
    ExceptionCode getLastErrorMessage(OutArray<char> message) {
        return slots<ILibrary>().getLastErrorMessage(this, message);
    }
    // Restarts the device into its bootloader and waits until it is back there (a device that
    // does not offer the switch is only looked for). Gives up after 60 s of pauses between
    // searches (the network's own time on top): `*bootloaderNode` is then 0, as it is at once
    // for a device whose serial number reads empty. Errors of the network end the wait and are
    // this call's errors; a host that wants a shorter limit hands in a network that starts
    // failing when its own time is up.
    ExceptionCode switchToBootloader(INetwork* network, NodeHandle node, NodeHandle* bootloaderNode) {
        return slots<ILibrary>().switchToBootloader(this, network, node, bootloaderNode);
    }
};

using InterfaceContract::SlotSize;
static_assert(sizeof(DeviceUpdateStatus) == 4);
static_assert(offsetof(IDeviceUpdateSession::Table, getState) == 3 * SlotSize);
static_assert(sizeof(DeviceUpdateStage) == 4);
static_assert(offsetof(IDeviceUpdateReach::Table, getReach) == 3 * SlotSize);
static_assert(offsetof(IDeviceInfo::Table, getHardwareName) == 3 * SlotSize);
static_assert(offsetof(IDeviceInfo::Table, getHardwareVersion) == 4 * SlotSize);
static_assert(offsetof(IDeviceInfo::Table, getFirmwareName) == 5 * SlotSize);
static_assert(offsetof(IDeviceInfo::Table, getFirmwareVersion) == 6 * SlotSize);
static_assert(offsetof(IDeviceInfo::Table, getImageVersion) == 7 * SlotSize);
static_assert(offsetof(IDeviceInfo::Table, getHardwareSerialNumber) == 8 * SlotSize);
static_assert(offsetof(ILibrary::Table, startUpdate) == 3 * SlotSize);
static_assert(offsetof(ILibrary::Table, setEncryptionKey) == 4 * SlotSize);
static_assert(offsetof(ILibrary::Table, getDeviceInfo) == 5 * SlotSize);
static_assert(offsetof(ILibrary::Table, getLastErrorMessage) == 6 * SlotSize);
static_assert(offsetof(ILibrary::Table, switchToBootloader) == 7 * SlotSize);

} // namespace Quorvane::DeviceUpdate
