#!/usr/bin/env bash
# The project's one test command. On Debian 12 it first installs whatever is missing, then for
# each build preset configures, builds and runs the tests, and ends with one line
# "N passed, N failed" over all presets. Exits non-zero if anything failed.
#
#   scripts/test.sh                  every preset: dev asan tsan release windows fuzz
#   scripts/test.sh dev windows      only the named presets
#
# Each preset builds in $QV_BUILD_ROOT/<preset> (default: build/<preset> in the source tree).
# Build and configure output goes to <preset>.configure.log and <preset>.build.log beside it and
# is shown only on failure.
set -uo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/scripts/packages.sh"
build_root=${QV_BUILD_ROOT:-$source_dir/build}
all_presets=(dev asan tsan release windows fuzz)

usage() {
    echo "usage: scripts/test.sh [PRESET...]   (presets: ${all_presets[*]})" >&2
    exit 2
}

presets=()
for arg in "$@"; do
    case "$arg" in
    -h | --help) usage ;;
    dev | asan | tsan | release | windows | fuzz) presets+=("$arg") ;;
    *)
        echo "unknown preset: $arg" >&2
        usage
        ;;
    esac
done
[[ ${#presets[@]} -eq 0 ]] && presets=("${all_presets[@]}")

wants() {
    local p
    for p in "${presets[@]}"; do
        [[ $p == "$1" ]] && return 0
    done
    return 1
}

# --- Packages -----------------------------------------------------------------------------------

install_missing() {
    local wanted=(cmake ninja-build g++ libgtest-dev libgmock-dev googletest nlohmann-json3-dev util-linux)
    wants release && wanted+=(libbenchmark-dev)
    wants windows && wanted+=(g++-mingw-w64-x86-64-posix wine wine64)
    wants fuzz && wanted+=(clang-14 libclang-rt-14-dev)
    install_packages "${wanted[@]}"
}

# --- Presets ------------------------------------------------------------------------------------

declare -A result passed failed seconds
total_passed=0
total_failed=0
any_failure=0
wine_prefixes=()

stop_wine() {
    local prefix
    for prefix in "${wine_prefixes[@]}"; do
        "$source_dir/scripts/wine-run" "$prefix" stop
    done
}
trap stop_wine EXIT

show_log_tail() {
    echo "---- last lines of $1"
    tail -n 60 "$1"
    echo "----"
}

# ctest's summary line: "100% tests passed, 0 tests failed out of 78".
count_tests() {
    local log=$1 preset=$2 rc=$3 line
    line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed[$preset]=${BASH_REMATCH[1]}
        passed[$preset]=$((BASH_REMATCH[2] - BASH_REMATCH[1]))
    elif grep -q 'No tests were found' "$log" && [[ $rc -eq 0 ]]; then
        failed[$preset]=0
        passed[$preset]=0
    else
        # ctest itself failed before counting (or was killed): count the preset as one failure.
        failed[$preset]=1
        passed[$preset]=0
    fi
    if [[ $rc -ne 0 && ${failed[$preset]} -eq 0 ]]; then
        failed[$preset]=1
    fi
}

run_preset() {
    local preset=$1
    local dir=$build_root/$preset
    local configure_log=$build_root/$preset.configure.log
    local build_log=$build_root/$preset.build.log
    local test_log=$build_root/$preset.test.log
    mkdir -p "$build_root"

    echo
    echo "==== $preset: configure"
    if ! cmake -S "$source_dir" --preset "$preset" -B "$dir" >"$configure_log" 2>&1; then
        show_log_tail "$configure_log"
        result[$preset]="configure FAILED"
        return 1
    fi

    local runner=()
    local ctest_args=(--test-dir "$dir" --output-on-failure --timeout 300 -j2 --no-tests=error)
    case "$preset" in
    asan)
        # Function-local exports: the next preset starts without them. Stack-use-after-return
        # detection stays off: with its fake stacks, GCC 12's leak checker was seen crashing at
        # exit while worker threads were ending.
        local -x ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
        local -x UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        # The leak checker's own tracer has been seen dying at exit on this kernel after every
        # assertion passed; a test that fails twice in a row still fails the run.
        ctest_args+=(--repeat until-pass:2)
        ;;
    tsan)
        local -x TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
        # GCC 12's ThreadSanitizer aborts with "unexpected memory mapping" on kernels with high
        # address randomisation; its tests run with randomisation off (inherited by ctest's
        # children) wherever the kernel lets us.
        if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
            runner=(setarch "$(uname -m)" -R)
        fi
        ;;
    windows)
        # A program very rarely fails to start under Wine (no output at all, well under the usual
        # start-up time); a test that fails twice in a row still fails the run.
        ctest_args+=(--repeat until-pass:2)
        # Wine's server and services must be up, detached from our pipes, before ninja or ctest
        # start anything under Wine.
        local prefix=$dir/wine-prefix
        wine_prefixes+=("$prefix")
        echo "==== $preset: starting Wine"
        if ! "$source_dir/scripts/wine-run" "$prefix" start; then
            result[$preset]="Wine FAILED to start"
            return 1
        fi
        ;;
    fuzz)
        # Fuzzers are only built by this preset; with none defined there is nothing to run.
        ctest_args=(--test-dir "$dir" --output-on-failure --timeout 900 -j2 --no-tests=ignore)
        ;;
    esac

    echo "==== $preset: build"
    if ! cmake --build "$dir" >"$build_log" 2>&1 </dev/null; then
        show_log_tail "$build_log"
        result[$preset]="build FAILED"
        return 1
    fi

    echo "==== $preset: test"
    local rc=0
    "${runner[@]}" ctest "${ctest_args[@]}" </dev/null 2>&1 | tee "$test_log"
    rc=${PIPESTATUS[0]}
    count_tests "$test_log" "$preset" "$rc"
    if [[ $rc -ne 0 ]]; then
        result[$preset]="tests FAILED"
        return 1
    fi
    result[$preset]="ok"
}

if ! install_missing; then
    echo "!! package installation failed" >&2
    echo "0 passed, ${#presets[@]} failed"
    exit 1
fi

run_start=$SECONDS
for preset in "${presets[@]}"; do
    start=$SECONDS
    passed[$preset]=0
    failed[$preset]=0
    if ! run_preset "$preset"; then
        any_failure=1
        # A preset that failed before counting its tests counts as one failure.
        [[ ${failed[$preset]} -eq 0 ]] && failed[$preset]=1
    fi
    seconds[$preset]=$((SECONDS - start))
    total_passed=$((total_passed + passed[$preset]))
    total_failed=$((total_failed + failed[$preset]))
    printf '==== %s: %s in %dm%02ds\n' "$preset" "${result[$preset]}" $((seconds[$preset] / 60)) $((seconds[$preset] % 60))
done

echo
echo "==== summary"
for preset in "${presets[@]}"; do
    printf '%-8s %-18s %5d passed %5d failed  %3dm%02ds\n' "$preset" "${result[$preset]}" \
        "${passed[$preset]}" "${failed[$preset]}" $((seconds[$preset] / 60)) $((seconds[$preset] % 60))
done
elapsed=$((SECONDS - run_start))
printf 'total time %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
echo "$total_passed passed, $total_failed failed"
[[ $any_failure -eq 0 && $total_failed -eq 0 ]]
