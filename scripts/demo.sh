#!/usr/bin/env bash
# The main job in one command: installs what a fresh Debian 12 machine lacks, builds LegacyUpgrade
# with its two libraries (the device network library being the simulator's stand-in), and runs
# the upgrade against the stand-in's default device, a legacy generation-5 "Kolvo" "v2.0.0" at
# full-speed USB timing.
#
#   scripts/demo.sh
#
# It builds in $QV_BUILD_ROOT/app (default: build/app in the source tree), as the presets and
# scripts/test.sh do. The stand-in writes its report of the device when the program ends, to
# <build>/demo/report.json, with the device's flash and firmware beside it (QV_SIM_REPORT names
# another file; QV_SIM_SCENARIO runs a scenario file instead of the default device). The exit
# status is the program's.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/scripts/packages.sh"
source "$source_dir/scripts/build-root.sh"
build=$build_root/app
log=$build_root/app.build.log

install_packages cmake ninja-build g++ nlohmann-json3-dev

mkdir -p "$build"
echo "== building LegacyUpgrade (log: $log)"
if ! { (cd "$source_dir" && cmake --preset app) && cmake --build "$build" --target LegacyUpgrade QuorvaneDeviceNetwork QuorvaneDeviceUpdate; } \
    >"$log" 2>&1 </dev/null; then
    tail -n 40 "$log"
    echo "!! the build failed" >&2
    exit 1
fi

export QV_SIM_REPORT=${QV_SIM_REPORT:-$build/demo/report.json}
rm -f "$QV_SIM_REPORT"
echo "== running LegacyUpgrade beside the simulated device network"
echo
status=0
"$build/bin/LegacyUpgrade" || status=$?
echo
echo "== LegacyUpgrade exited with status $status; the simulated device's report: $QV_SIM_REPORT"
exit "$status"
