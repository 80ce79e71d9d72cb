#!/usr/bin/env bash
# The main job in one command: installs what a fresh Debian 12 machine lacks, builds the programs
# and libraries (the device network library being the simulator's stand-in), runs LegacyUpgrade
# against the stand-in's default device, a legacy generation-5 "Kolvo" "v2.0.0" at full-speed USB
# timing, and then shows the station tool on a sample line of simulated devices.
#
#   scripts/demo.sh
#
# It builds in $QV_BUILD_ROOT/app (default: build/app in the source tree), as the presets and
# scripts/test.sh do. The stand-in writes its report of the device when LegacyUpgrade ends, to
# <build>/demo/report.json, with the device's flash and firmware beside it (QV_SIM_REPORT names
# another file; QV_SIM_SCENARIO runs a scenario file instead of the default device). The station
# then lists and upgrades the devices of examples/scenarios/line3.json, one of which fails by
# design, with its report in <build>/demo/line3.jsonl. The exit status is LegacyUpgrade's.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/scripts/packages.sh"
source "$source_dir/scripts/build-root.sh"
build=$build_root/app
log=$build_root/app.build.log

install_packages cmake ninja-build g++ nlohmann-json3-dev libcli11-dev libgcrypt20-dev libboost-dev

mkdir -p "$build"
echo "== building the programs and libraries (log: $log)"
if ! { (cd "$source_dir" && cmake --preset app) && cmake --build "$build"; } >"$log" 2>&1 </dev/null; then
    tail -n 40 "$log"
    echo "!! the build failed" >&2
    exit 1
fi

mkdir -p "$build/demo"
export QV_SIM_REPORT=${QV_SIM_REPORT:-$build/demo/report.json}
rm -f "$QV_SIM_REPORT"
echo "== running LegacyUpgrade beside the simulated device network"
echo
status=0
"$build/bin/LegacyUpgrade" || status=$?
echo
echo "== LegacyUpgrade exited with status $status; the simulated device's report: $QV_SIM_REPORT"

# The station on a sample line: a device left in its bootloader, a generation-6 device, one
# without a serial number (it fails: it could not be found again after its restart) and one of
# another model (left alone).
line=$source_dir/examples/scenarios/line3.json
station_report=$build/demo/line3.jsonl
rm -f "$station_report"
echo
echo "== the station on the sample line $line"
echo "\$ quorvane list"
QV_SIM_SCENARIO=$line QV_SIM_REPORT= "$build/bin/quorvane" list || true
echo "\$ quorvane upgrade --all --report $station_report"
station_status=0
QV_SIM_SCENARIO=$line QV_SIM_REPORT= "$build/bin/quorvane" upgrade --all --report "$station_report" </dev/null ||
    station_status=$?
echo
echo "== quorvane exited with status $station_status (1: a device failed, as the sample line has one without"
echo "   a serial number); its report: $station_report"
exit "$status"
