#!/usr/bin/env bash
# The bash completion of quorvane, as bash calls it: for each line typed so far, the words it
# offers. The commands and options are the built program's own.
#   completion_test.sh <completion file> <folder of the built quorvane>
set -uo pipefail
completion=$(realpath "$1")
export PATH="$(realpath "$2"):$PATH"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/line3.jsonl" "$scratch/line4.jsonl"
cd "$scratch"

# shellcheck source=/dev/null
source "$completion"
if [[ $(complete -p quorvane) != "complete -F _quorvane quorvane" ]]; then
    echo "FAIL: the completion is not registered for quorvane: $(complete -p quorvane 2>&1)"
    exit 1
fi

failures=0
# expect "<words typed, the last one being completed>" "<offered words, sorted>"
expect() {
    local typed=$1 wanted=$2
    read -r -a COMP_WORDS <<<"$typed"
    [[ $typed == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$typed
    COMP_POINT=${#typed}
    COMPREPLY=()
    _quorvane
    local offered
    offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -s -d ' ')
    if [[ $offered == "$wanted" ]]; then
        echo "ok: '$typed' -> $offered"
    else
        echo "FAIL: '$typed' offered '$offered', expected '$wanted'"
        failures=$((failures + 1))
    fi
}

expect "quorvane " "bundle help line list report trace upgrade watch"
expect "quorvane up" "upgrade"
expect "quorvane help u" "upgrade"
expect "quorvane report " "verify"
expect "quorvane line " "enrol history keygen pareto push serve stations verify yield"
expect "quorvane upgrade --station-" "--station-key"
expect "quorvane --v" "--version"
expect "quorvane list --" "--bundle --help --json --trusted-keys"
expect "quorvane upgrade --re" "--reconnect-timeout --report"
expect "quorvane upgrade --all --b" "--bootloader-timeout --bundle"
expect "quorvane watch --c" "--count"
expect "quorvane upgrade --report li" "line3.jsonl line4.jsonl"
expect "quorvane upgrade --jobs " ""
expect "quorvane upgrade --json --d" "--dry-run"
expect "quorvane report verify line3" "line3.jsonl"
expect "quorvane report verify --h" "--help"
expect "quorvane bundle " "create keygen show sign verify"
expect "quorvane watch --bundle li" "line3.jsonl line4.jsonl"
expect "quorvane bundle verify --t" "--trusted-keys"
expect "quorvane bundle create --r" "--regions --release --release-note"
expect "quorvane bundle create --i" "--installs-over"
expect "quorvane bundle create --regions li" "line3.jsonl line4.jsonl"
expect "quorvane bundle create --model " ""
expect "quorvane bundle keygen --" "--help --label --out --passphrase-file"
expect "quorvane bundle sign --k" "--key"
expect "quorvane bundle show --" "--help --json"

if [[ $failures -ne 0 ]]; then
    echo "$failures FAILED"
    exit 1
fi
echo "all passed"
