# Installs the Debian packages a script needs when they are missing (sourced by the scripts).
#   install_packages PACKAGE...
# Returns non-zero when packages are missing and cannot be installed (not root, no sudo, no
# Debian). Waits for another package manager run (e.g. automatic updates at boot) rather than fail.
install_packages() {
    local wanted=("$@")
    if ! command -v dpkg-query >/dev/null; then
        echo "== not a Debian system: skipping package installation (needs: ${wanted[*]})"
        return 0
    fi
    local missing=() pkg
    for pkg in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0

    echo "== installing: ${missing[*]}"
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        if command -v sudo >/dev/null; then
            sudo=(sudo)
        else
            echo "!! missing packages and not root: ${missing[*]}" >&2
            return 1
        fi
    fi
    local lock=(-o DPkg::Lock::Timeout=300)
    "${sudo[@]}" apt-get "${lock[@]}" update -q </dev/null &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -q "${missing[@]}" </dev/null
}
