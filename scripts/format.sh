#!/usr/bin/env bash
# Formats the C++ sources of the tree with clang-format (.clang-format), and nothing else: CMake
# files, scripts and data keep their own layout.
#
#   scripts/format.sh            every tracked C++ file
#   scripts/format.sh FILE...    only these (files that are not C++ are skipped)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ $# -eq 0 ]]; then
    mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
else
    files=()
    for file in "$@"; do
        case "$file" in
        *.h | *.cpp) files+=("$file") ;;
        esac
    done
fi
[[ ${#files[@]} -eq 0 ]] || clang-format -i "${files[@]}"
