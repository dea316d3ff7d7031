# What scripts/setup and scripts/build-wheel share: Debian packages installed
# when missing, and a CPython 3.13 found, installed or built. Sourced, with
# $root (the checkout) and $log (where each step's details go) set.

# What a build of the module and the virtual device needs from Debian.
build_packages=(g++ cmake ninja-build pkg-config libusb-1.0-0-dev libftdi1-dev libftdipp1-dev libboost-dev libzstd-dev)

say() { echo "${0##*/}: $*"; }
fail() { echo "${0##*/}: $*" >&2; exit 1; }
logged() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "failed: $* (log: $log)"; }; }

install_system_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    say "installing Debian packages: ${missing[*]}"
    logged "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    logged "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

is_python313() { "$1" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

find_python313() {
    local candidate
    candidate=$(command -v python3.13 2>/dev/null || true)
    # A pyenv shim is on PATH even where no 3.13 is selected, so try running it.
    if [ -n "$candidate" ] && is_python313 "$candidate"; then
        echo "$candidate"; return
    fi
    # Then pyenv's newest 3.13, then the one set-up may have built itself.
    local pyenv_root=${PYENV_ROOT:-}
    [ -n "$pyenv_root" ] || pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in $(ls -d "$pyenv_root"/versions/3.13* 2>/dev/null | sort -V -r) "$root/.python3.13"; do
        if is_python313 "$candidate/bin/python3.13"; then
            echo "$candidate/bin/python3.13"; return
        fi
    done
    return 1
}

# Where neither is there: Debian 13 packages it; elsewhere it is built from
# Debian 13's source into the project (a few minutes, once).
provide_python313() {
    if apt-cache policy python3.13 2>/dev/null | grep -q 'Candidate: [0-9]'; then
        install_system_packages python3.13 python3.13-dev python3.13-venv
        return
    fi
    say "no CPython 3.13 found: building one from Debian's source into $root/.python3.13 (a few minutes)"
    install_system_packages make xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev \
        libsqlite3-dev libreadline-dev
    logged "$root/scripts/build-python3.13" "$root/.python3.13"
}

# A CPython 3.13 with its headers and venv, found or provided; its path on stdout.
python313() {
    local python
    python=$(find_python313) || { provide_python313 >&2 && python=$(find_python313); } || fail "no CPython 3.13 found, and none could be installed or built (log: $log). Install one of:
  - Debian 13: apt-get install python3.13 python3.13-dev python3.13-venv
  - pyenv:     pyenv install 3.13
then run this again."
    [[ "$python" == /usr/bin/* ]] && install_system_packages python3.13-dev python3.13-venv >&2
    echo "$python"
}

stamp_of() { cat "$@" | sha256sum | cut -d' ' -f1; }
