// How a simulated device is made: identity, offered tasks, timing and injected faults.
#pragma once

#include <quorvane/device_network/usb_ids.h>
#include <quorvane/framework/interface_id.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Simulator {

using InterfaceContract::InterfaceID;

// Protocol generation: how the device exposes its identity (string properties, property task,
// one task per value).
enum class Generation { Zel5 = 5, Zel6 = 6, Zel7 = 7 };

enum class DeviceMode { Application, Bootloader };

// The simulated bus's clock ticks in microframes of this length, as a host controller's does: a
// transfer starts at the first microframe boundary after the host asked for it, and its exchange
// ends at the first boundary at least the exchange latency after that start.
inline constexpr std::chrono::microseconds BusMicroframe{125};

// Per device. Every delay is measured from the event that causes it.
struct Timing {
    // One request/reply exchange: a packet sent to a task until the device has acted on it, or a
    // synchronous call that talks to the device (string property, property store, task start); it
    // ends on the bus's microframe clock (BusMicroframe).
    std::chrono::microseconds exchangeLatency{0};
    // Gone -> back, after the enter-bootloader task and after new firmware was accepted.
    std::chrono::milliseconds rebootDelay{20};
    // Added to the reply of a write-memory prepare (erase) request.
    std::chrono::milliseconds eraseTime{0};
    // plug() -> present.
    std::chrono::milliseconds plugInDelay{0};
    // plug() -> unplugged for good, whatever the device is doing then (an operator pulling the
    // cable); unset: it stays.
    std::optional<std::chrono::milliseconds> unplugAfter;
    // A bootloader that receives no firmware chunk for this long gives the image up with a failing
    // final result (so a host waiting for the result of a truncated image is not left hanging).
    std::chrono::milliseconds firmwareIdleTimeout{1000};
    // A device slow to tell who it is: each exchange of its identity tasks, and each
    // nodeGetStringProperty, takes this long instead of exchangeLatency (0: as any other).
    std::chrono::microseconds identityExchangeLatency{0};

    // What one exchange costs on the wire when the host asks for the next within a microframe of
    // the last reply: the wait for the next microframe and the latency rounded up to whole
    // microframes. 0 without latency (the exchange ends when it is asked for).
    std::chrono::microseconds exchangeOnWire() const;

    static Timing instant();      // no latency, no delays (reboot included)
    static Timing usbFullSpeed(); // 1 ms exchange latency (1.125 ms a stop-and-wait exchange)
    static Timing usbHighSpeed(); // 0.25 ms exchange latency (0.375 ms a stop-and-wait exchange)
};

// Injected faults; the defaults inject nothing. Indexes count from 0 within one run of a task.
struct Faults {
    // Write-memory task: the index-th prepare (erase) / write-chunk request is answered with `status`.
    std::optional<std::uint32_t> refuseEraseAt;
    std::uint32_t eraseStatus = 1; // FlashEraseFailed
    std::optional<std::uint32_t> refuseWriteAt;
    std::uint32_t writeStatus = 2; // FlashWriteFailed
    // The device is unplugged when the index-th write chunk arrives (no reply; its tasks end).
    std::optional<std::uint32_t> unplugAtWriteChunk;

    // Firmware tasks: a negative acknowledgement (type 1, first byte 0) for the index-th chunk.
    std::optional<std::uint32_t> nakAtFirmwareChunk;
    // A failing final result (type 2, `firmwareFailStatus`) for the index-th chunk; the task ends
    // and the device keeps its old firmware.
    std::optional<std::uint32_t> failAtFirmwareChunk;
    std::uint8_t firmwareFailStatus = 0x30;
    // The device is unplugged when the index-th firmware chunk arrives.
    std::optional<std::uint32_t> unplugAtFirmwareChunk;

    // The key task acknowledges negatively (type 1, first byte 0) and keeps no key.
    bool refuseKey = false;

    // The first `busyPolls` calls of getNodeStatus answer 1 (a task runs), whatever runs; read
    // when the device is plugged (SimulatedDevice::reportBusyFor sets a new count later).
    std::uint32_t busyPolls = 0;

    // The device leaves but never comes back.
    bool staysGoneAfterBootloaderEntry = false;
    bool staysGoneAfterFirmware = false;

    // Tasks that start but never answer a packet nor end (a hung firmware), once the device has
    // restarted `silentAfterRestarts` times (0: from the start).
    std::vector<InterfaceID> silentTasks;
    // Likewise nodeGetStringProperty (generation 7's identity reads): the call does not return
    // while the device stays.
    bool silentProperties = false;
    std::uint32_t silentAfterRestarts = 0;

    // After accepting new firmware the device comes back with these instead of what the image
    // says: another model (a board swapped during the restart) or its old firmware (an image it
    // took but does not run). Empty: as the image says.
    std::string hardwareNameAfterFirmware;
    bool keepsOldFirmware = false;

    // The first `corruptSerialReads` reads of the serial number, once the device has restarted
    // `corruptSerialAfterRestarts` times, answer it with its last character changed (a read garbled
    // on the wire); later reads answer it as it is.
    std::uint32_t corruptSerialReads = 0;
    std::uint32_t corruptSerialAfterRestarts = 0;
};

struct DeviceConfig {
    Generation generation = Generation::Zel7;
    DeviceMode mode = DeviceMode::Application; // the mode it is plugged in with
    std::uint16_t vendorId = UsbIds::FamilyVendorId1;
    std::uint16_t productId = 1;
    // Generation 5 keeps its serial number as bytes: there it must be 1 to 16 bytes written as
    // uppercase hexadecimal (12 bytes also answer the fallback serial task).
    std::string serialNumber;
    std::string hardwareName;
    std::string hardwareVersion;
    std::string firmwareName;
    std::string firmwareVersion;
    std::string imageVersion; // empty: the device does not supply one
    // Seeds the device's property store (generations 6 and 7). A key of the identity ("sys/..." on
    // generation 7) given here overrides the value made from the fields above. Generation 5 has no
    // store; there these values are read only through a property task it offers (identityTasks).
    std::map<std::string, std::string> stringProperties;

    // The identity tasks the device offers, in both modes, instead of the set its generation
    // implies: any of Generation7TaskId, PropertyTaskId, SerialNumberTaskId,
    // SerialNumberFallbackTaskId, HardwareInfoTaskId and SoftwareInfoTaskId; empty for none. A task
    // of another generation serves this device's identity the way that generation does:
    // - PropertyTaskId answers "def/serialN", "def/hardV" ("<hardwareName>_<hardwareVersion>") and
    //   "def/softV" beside the stored properties; on generation 5 it keeps no values written.
    // - SerialNumberTaskId sends the 20-byte record of the bytes the serial number spells in
    //   hexadecimal (either case), SerialNumberFallbackTaskId all of those bytes, whatever their
    //   number. A serial number that is not an even number of hexadecimal digits, or longer than
    //   16 bytes for the record, has no byte form there: the record then holds count 0 and the
    //   fallback sends one empty packet, as a device without a readable serial would.
    // - HardwareInfoTaskId and SoftwareInfoTaskId send "<name>_<version>" and a zero byte.
    // - Generation7TaskId only marks the generation; nodeGetStringProperty and startPropertyTask
    //   keep answering as the device's own generation does.
    // Unset: generation 5 offers its four tasks (the fallback only with a 12-byte serial),
    // generation 6 PropertyTaskId, generation 7 Generation7TaskId (of the generation the device
    // speaks, which accepted firmware may change). A list stays as it is across firmware changes.
    std::optional<std::vector<InterfaceID>> identityTasks;

    // Tasks offered in application mode.
    bool offersEnterBootloader = true;
    bool offersSetKey = true;
    bool offersWriteMemory = true;
    // Generation 7: startPropertyTask gives a property store, and that store answers
    // IInternalPropertyCotask.
    bool offersPropertyStore = true;
    bool offersInternalProperties = true;
    // Firmware tasks offered by the bootloader.
    bool bootloaderOffers128 = true;
    bool bootloaderOffers32 = true;

    std::uint32_t flashSize = 0x10000;        // write-memory addresses 0 .. flashSize - 1
    std::uint32_t firmwareCapacity = 0x80000; // largest firmware image the bootloader accepts

    // Keep every packet exchanged (SimulatedDevice::hostPackets, devicePackets); a benchmark that
    // sends millions of packets turns it off.
    bool recordPackets = true;

    Timing timing;
    Faults faults;
};

} // namespace Quorvane::Simulator
