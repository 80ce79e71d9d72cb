# Sourced by the scripts that build with the presets. Sets build_root to $QV_BUILD_ROOT (default:
# build in the source tree, $source_dir) and exports QV_BUILD_RELOCATION so that the presets'
# build folders, "build<relocation>/<preset>" relative to the source tree, lie below it.
build_root=$(realpath -m "${QV_BUILD_ROOT:-$source_dir/build}")
relocation=$(realpath -m --relative-to="$source_dir/build" "$build_root")
if [[ $relocation == "." ]]; then
    export QV_BUILD_RELOCATION=""
else
    export QV_BUILD_RELOCATION="/$relocation"
fi
