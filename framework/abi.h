// Binary conventions shared by every module: calling convention, result codes, Bool.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define QV_CALL __stdcall
#define QV_EXPORT extern "C" __declspec(dllexport)
#else
#define QV_CALL
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace Quorvane::InterfaceContract {

// Result of every interface function: 0 is success, anything else a failure. Codes that
// arrive from another module are passed on unchanged, whatever their bits.
using ExceptionCode = std::uint32_t;

namespace ExceptionCodes {
inline constexpr ExceptionCode Success = 0x00000000;
inline constexpr ExceptionCode NotImplemented = 0x80004001;
inline constexpr ExceptionCode NoInterface = 0x80004002;
inline constexpr ExceptionCode InvalidPointer = 0x80004003;
inline constexpr ExceptionCode UnspecifiedFailure = 0x80004005;
inline constexpr ExceptionCode OutOfMemory = 0x8007000E;
inline constexpr ExceptionCode InvalidArgument = 0x80070057;
} // namespace ExceptionCodes

// Booleans written across interfaces: true is all bits set; any nonzero value reads as true.
using Bool = std::uint32_t;
inline constexpr Bool True = 0xFFFFFFFFu;
inline constexpr Bool False = 0u;

constexpr Bool toBool(bool value) noexcept { return value ? True : False; }
constexpr bool fromBool(Bool value) noexcept { return value != 0; }

// Width of one table slot.
inline constexpr std::size_t SlotSize = sizeof(void (*)());

} // namespace Quorvane::InterfaceContract
