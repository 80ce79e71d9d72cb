/*
 * Hands out the build's version macro, or "0.0" when the build defines none.
 */
#include <quorvane/upgrade_host/version.h>

#ifndef QV_TOOLCHAIN_VERSION
#define QV_TOOLCHAIN_VERSION "0.0"
#endif

namespace Quorvane::UpgradeHost {

std::string_view toolchainVersion() noexcept { return QV_TOOLCHAIN_VERSION; }

} // namespace Quorvane::UpgradeHost
