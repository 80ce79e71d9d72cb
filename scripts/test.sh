#!/usr/bin/env bash
# The project's one test command. On Debian 12 it first installs whatever is missing, then for
# each build preset configures, builds and runs the tests, and ends with one line
# "N passed, N failed" over all presets. Exits non-zero if anything failed.
#
#   scripts/test.sh                  every preset that has tests (the test presets of
#                                    CMakePresets.json, in their order there)
#   scripts/test.sh dev windows      only the named presets
#   scripts/test.sh --no-install     without the package step
#
# Each preset builds in $QV_BUILD_ROOT/<preset> (default: build/<preset> in the source tree).
# Build and configure output goes to <preset>.configure.log and <preset>.build.log beside it and
# is shown only on failure. A preset's tests run while the next presets build (the tests mostly
# wait on simulated devices and leave the cores to the compiler); the tests of at most two presets
# run at a time (QV_TEST_SLOTS), and each preset's test output is shown when its tests end.
#
# How tests run (environment, address randomisation, time limits) is the CMake test preset's
# business: the tests of a preset run as `ctest --preset <preset>` does. The one thing added
# here: a failed test whose output carries a known signature of the machinery rather than of the
# code (see retry_reason) runs once more, and the summary lists every such retry.
set -uo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/scripts/packages.sh"
# The test presets of CMakePresets.json, the one list of them, as CMake reads it (CMake comes
# first on a fresh machine).
if ! command -v ctest >/dev/null && [[ " $* " != *" --no-install "* ]]; then
    install_packages cmake
fi
mapfile -t all_presets < <(cd "$source_dir" && ctest --list-presets 2>/dev/null | sed -n 's/^  "\(.*\)"$/\1/p')
if [[ ${#all_presets[@]} -eq 0 ]]; then
    echo "no test presets found in $source_dir/CMakePresets.json" >&2
    exit 2
fi

is_preset() {
    local p
    for p in "${all_presets[@]}"; do
        [[ $p == "$1" ]] && return 0
    done
    return 1
}

usage() {
    echo "usage: scripts/test.sh [--no-install] [PRESET...]   (presets: ${all_presets[*]})" >&2
    exit 2
}

presets=()
install=1
for arg in "$@"; do
    case "$arg" in
    -h | --help) usage ;;
    --no-install) install=0 ;;
    *)
        if ! is_preset "$arg"; then
            echo "unknown preset: $arg" >&2
            usage
        fi
        presets+=("$arg")
        ;;
    esac
done
[[ ${#presets[@]} -eq 0 ]] && presets=("${all_presets[@]}")

source "$source_dir/scripts/build-root.sh"

wants() {
    local p
    for p in "${presets[@]}"; do
        [[ $p == "$1" ]] && return 0
    done
    return 1
}

# --- Packages -----------------------------------------------------------------------------------

install_missing() {
    local wanted=(cmake ninja-build g++ ccache libgtest-dev libgmock-dev googletest nlohmann-json3-dev libcli11-dev libgcrypt20-dev libboost-dev libcpp-httplib-dev pkg-config util-linux man-db
        libsqlite3-dev libpq-dev postgresql python3)
    wants release && wanted+=(libbenchmark-dev)
    # The live page's browser test (release, windows).
    { wants release || wants windows; } && wanted+=(chromium chromium-driver python3-selenium)
    wants windows && wanted+=(g++-mingw-w64-x86-64-posix lld llvm-14 wine wine64 libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev)
    wants fuzz && wanted+=(clang-14 libclang-rt-14-dev)
    install_packages "${wanted[@]}"
}

# --- Presets ------------------------------------------------------------------------------------

wine_prefixes=()

# What each preset's run left: status/<preset>.* files below the build root, written by the
# build in the foreground and by the tests in the background, read for the summary.
status_dir=$build_root/status
rm -rf "$status_dir"
mkdir -p "$status_dir"
put() { printf '%s\n' "$3" >"$status_dir/$1.$2"; }
get() { cat "$status_dir/$1.$2" 2>/dev/null || echo "${3:-}"; }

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

# Why a failed test may run once more: a known failure of the machinery, never of the code. An
# ordinary assertion failure has no such signature and is never retried.
#  - the leak checker's tracer dying at exit, after every assertion passed (the one cause seen
#    here, garbage bounds of an unloaded library's thread-local block, is switched off by the
#    dev test preset);
#  - a program that Wine failed to start: no output at all (every test program writes at least
#    its first line when it starts). scripts/wine-run removes the one cause seen here (Wine's
#    fixed page taken under address randomisation) where the kernel lets it switch randomisation
#    off; the retry stays for machines where it cannot.
retry_reason() {
    local preset=$1 output=$2
    if grep -qE 'LeakSanitizer has encountered a fatal error|Tracer caught signal' <<<"$output"; then
        echo "the leak checker's tracer died"
    elif [[ $preset == windows && -z ${output//[[:space:]]/} ]]; then
        echo "Wine did not start the program"
    fi
}

# The output of test `name` in ctest's log of the last run.
test_output() {
    local log=$1 name=$2
    awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, "Test: ") + 6); inside = 0; next }
        current == name && /^Output:$/ { getline; inside = 1; next }
        inside && /^<end of output>$/ { inside = 0; current = ""; next }
        inside { print }
    ' "$log"
}

# A test that failed with a retry signature runs again, at most this often; a test that fails
# in any other way, or still fails after these runs, fails the preset.
max_retries=2

# Runs the failed tests of the last run that carry a retry signature again and sets `recovered`
# to the number of them that passed in the end. Each retried test is listed in the preset's
# status file `retries`.
retry_known_failures() {
    local preset=$1 dir=$2
    local failed_list=$dir/Testing/Temporary/LastTestsFailed.log
    local saved_log=$build_root/$preset.failed-run.log
    recovered=0
    local -A reason_of runs_of
    local round line name reason numbers ids
    for ((round = 1; round <= max_retries; round++)); do
        [[ -f $failed_list ]] || break
        cp "$dir/Testing/Temporary/LastTest.log" "$saved_log"
        numbers=()
        while IFS= read -r line; do
            name=${line#*:}
            reason=$(retry_reason "$preset" "$(test_output "$saved_log" "$name")")
            # Only a test whose every failure so far carried a signature runs again.
            if [[ -n $reason && ($round -eq 1 || -n ${runs_of[$name]:-}) ]]; then
                numbers+=("${line%%:*}")
                reason_of[$name]=$reason
                runs_of[$name]=$round
            fi
        done <"$failed_list"
        [[ ${#numbers[@]} -eq 0 ]] && break
        ids=$(
            IFS=,
            echo "${numbers[*]}"
        )
        echo "==== $preset: running ${#numbers[@]} test(s) again that failed with a known signature" >>"$build_root/$preset.test.log"
        rm -f "$failed_list"
        (cd "$source_dir" && ctest --preset "$preset" -I "0,0,0,$ids") </dev/null >>"$build_root/$preset.test.log" 2>&1
        # Those that passed are done with.
        local still=()
        [[ -f $failed_list ]] && mapfile -t still < <(cut -d: -f2- "$failed_list")
        for name in "${!runs_of[@]}"; do
            if [[ ${runs_of[$name]} -eq $round ]] && ! printf '%s\n' "${still[@]}" | grep -qxF -- "$name"; then
                runs_of[$name]="passed on run $((round + 1))"
                recovered=$((recovered + 1))
            fi
        done
    done
    for name in "${!reason_of[@]}"; do
        local outcome=${runs_of[$name]}
        [[ $outcome == passed* ]] || outcome="failed $((outcome + 1)) times"
        echo "$preset: $name (${reason_of[$name]}): $outcome" >>"$status_dir/$preset.retries"
    done
}

# The tests that failed in the end, each with the first lines of what it reported, for the summary:
# a long run's log is often read only from its end.
note_failures() {
    local preset=$1 dir=$2 line name
    local failed_list=$dir/Testing/Temporary/LastTestsFailed.log
    [[ -f $failed_list ]] || return 0
    while IFS= read -r line; do
        name=${line#*:}
        echo "$preset: $name"
        test_output "$dir/Testing/Temporary/LastTest.log" "$name" |
            grep -E -A4 -m2 'Failure|failed|error|ERROR|Sanitizer|WARNING: ThreadSanitizer' | cut -c1-300 | head -n 12 |
            sed 's/^/    /'
    done <"$failed_list" >>"$status_dir/$preset.failures"
}

# ctest's summary line: "100% tests passed, 0 tests failed out of 78". Sets `passed` and `failed`.
count_tests() {
    local log=$1 rc=$2 line
    line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=${BASH_REMATCH[1]}
        passed=$((BASH_REMATCH[2] - BASH_REMATCH[1]))
    elif [[ $rc -eq 0 ]] && { grep -q 'No tests were found' "$log" || ! grep -qE 'Test +#' "$log"; }; then
        # A preset with no tests to run (each-file, whose build is the check) ran none.
        failed=0
        passed=0
    else
        # ctest itself failed before counting (or was killed): count the preset as one failure.
        failed=1
        passed=0
    fi
    if [[ $rc -ne 0 && $failed -eq 0 ]]; then
        failed=1
    fi
}

# The compiler cache's hits of one preset's build (CMake compiles through ccache where it is
# installed, see QV_COMPILER_CACHE): "hits/compilations (percent)", or "-" without it.
cache_stats() {
    command -v ccache >/dev/null || {
        echo "-"
        return
    }
    ccache --print-stats 2>/dev/null | awk -F'\t' '
        $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
        $1 == "cache_miss" { misses += $2 }
        END { total = hits + misses; if (total == 0) print "-"; else printf "%d/%d (%d%%)", hits, total, 100 * hits / total }'
}

# Configures and builds one preset in the foreground.
build_preset() {
    local preset=$1
    local dir=$build_root/$preset
    local configure_log=$build_root/$preset.configure.log
    local build_log=$build_root/$preset.build.log
    local start=$SECONDS
    mkdir -p "$build_root"

    echo
    echo "==== $preset: configure"
    if ! (cd "$source_dir" && cmake --preset "$preset") >"$configure_log" 2>&1 </dev/null; then
        show_log_tail "$configure_log"
        put "$preset" result "configure FAILED"
        return 1
    fi
    put "$preset" configure $((SECONDS - start))

    if [[ $preset == windows ]]; then
        # Wine's server and services must be up, detached from our pipes, before ninja or ctest
        # start anything under Wine.
        local prefix=$dir/wine-prefix
        wine_prefixes+=("$prefix")
        echo "==== $preset: starting Wine"
        if ! "$source_dir/scripts/wine-run" "$prefix" start; then
            put "$preset" result "Wine FAILED to start"
            return 1
        fi
    fi

    echo "==== $preset: build"
    start=$SECONDS
    command -v ccache >/dev/null && ccache --zero-stats >/dev/null
    if ! (cd "$source_dir" && cmake --build --preset "$preset") >"$build_log" 2>&1 </dev/null; then
        show_log_tail "$build_log"
        put "$preset" result "build FAILED"
        return 1
    fi
    put "$preset" build $((SECONDS - start))
    put "$preset" cache "$(cache_stats)"
    echo "==== $preset: built in $(get "$preset" build)s, compiler cache hits $(get "$preset" cache)"
}

# Runs one preset's tests (in the background): output to <preset>.test.log, outcome to the
# preset's status files.
test_preset() {
    local preset=$1
    local dir=$build_root/$preset
    local test_log=$build_root/$preset.test.log
    local start=$SECONDS rc=0 passed failed
    (cd "$source_dir" && ctest --preset "$preset") </dev/null >"$test_log" 2>&1
    rc=$?
    count_tests "$test_log" "$rc"
    local outcome=ok
    if [[ $rc -ne 0 ]]; then
        retry_known_failures "$preset" "$dir"
        failed=$((failed - recovered))
        passed=$((passed + recovered))
        if [[ $failed -ne 0 || $recovered -eq 0 ]]; then
            outcome="tests FAILED"
            note_failures "$preset" "$dir"
        fi
    fi
    put "$preset" passed "$passed"
    put "$preset" failed "$failed"
    put "$preset" test $((SECONDS - start))
    put "$preset" result "$outcome"
}

# The presets whose tests run in the background, oldest first, and their processes. At most
# `test_slots` presets test at once: with a warm compiler cache the builds take little time, and
# the tests, which mostly wait on simulated devices, then overlap one another.
test_slots=${QV_TEST_SLOTS:-2}
testing=()
testing_pids=()

# Shows the output and the outcome of a preset's tests that ended.
show_tests() {
    local preset=$1
    echo
    echo "==== $preset: tests (ctest --preset $preset)"
    cat "$build_root/$preset.test.log"
    echo "==== $preset: $(get "$preset" result "tests FAILED") (tests in $(get "$preset" test 0)s)"
}

# Waits until the tests of one preset in the background end (`wait -n`: whichever ends first).
finish_some_tests() {
    local ended="" i
    wait -n -p ended "${testing_pids[@]}"
    for i in "${!testing_pids[@]}"; do
        if [[ ${testing_pids[$i]} == "$ended" ]]; then
            show_tests "${testing[$i]}"
            unset 'testing[i]' 'testing_pids[i]'
        fi
    done
    testing=("${testing[@]}")
    testing_pids=("${testing_pids[@]}")
}

start_tests() {
    local preset=$1
    while [[ ${#testing[@]} -ge $test_slots ]]; do
        finish_some_tests
    done
    test_preset "$preset" &
    testing+=("$preset")
    testing_pids+=($!)
    echo "==== $preset: tests started (their output follows when they end)"
}

if [[ $install -eq 1 ]]; then
    echo "==== packages: installing what is missing (--no-install skips this step)"
    if ! install_missing; then
        echo "!! package installation failed" >&2
        echo "0 passed, ${#presets[@]} failed"
        exit 1
    fi
else
    echo "==== packages: skipped (--no-install)"
fi

run_start=$SECONDS
for preset in "${presets[@]}"; do
    build_preset "$preset" && start_tests "$preset"
done
while [[ ${#testing[@]} -gt 0 ]]; do
    finish_some_tests
done

echo
echo "==== summary (seconds: configure/build/test, the tests of a preset running while the next ones build;"
echo "     compiler cache hits of the build)"
total_passed=0
total_failed=0
retries=()
for preset in "${presets[@]}"; do
    result=$(get "$preset" result "FAILED")
    passed=$(get "$preset" passed 0)
    failed=$(get "$preset" failed 0)
    # A preset that failed before counting its tests counts as one failure.
    [[ $result != ok && $failed -eq 0 ]] && failed=1
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    printf '%-8s %-18s %5d passed %5d failed  %-14s cache %s\n' "$preset" "$result" "$passed" "$failed" \
        "$(get "$preset" configure -)/$(get "$preset" build -)/$(get "$preset" test -)" "$(get "$preset" cache -)"
    [[ -f $status_dir/$preset.retries ]] && mapfile -t -O "${#retries[@]}" retries <"$status_dir/$preset.retries"
done
for preset in "${presets[@]}"; do
    if [[ -f $status_dir/$preset.failures ]]; then
        echo "failed tests of $preset:"
        cat "$status_dir/$preset.failures"
    fi
done
if [[ ${#retries[@]} -eq 0 ]]; then
    echo "retries: none"
else
    echo "retries: ${#retries[@]}"
    printf '  %s\n' "${retries[@]}"
fi
elapsed=$((SECONDS - run_start))
printf 'total time %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
