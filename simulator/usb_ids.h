// The device family's two USB vendor ids. They are build settings (CMake cache variables
// QV_VENDOR_ID_1 and QV_VENDOR_ID_2) handed to C++ by the `quorvane_usb_ids` target, so the
// simulated devices and the programs that filter on the family always agree.
#pragma once

#include <cstdint>

#if !defined(QV_VENDOR_ID_1) || !defined(QV_VENDOR_ID_2)
#error "link the quorvane_usb_ids target to get the family's USB vendor ids"
#endif

namespace Quorvane::UsbIds {

inline constexpr std::uint16_t FamilyVendorId1 = QV_VENDOR_ID_1;
inline constexpr std::uint16_t FamilyVendorId2 = QV_VENDOR_ID_2;

} // namespace Quorvane::UsbIds
