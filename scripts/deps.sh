#!/usr/bin/env bash
# Makes sure the Debian packages needed to build and test the library are installed, and any
# further packages named as arguments. As root it installs what is missing; otherwise it prints
# the command to run and fails if anything is.
#
#   scripts/deps.sh [package...]
set -euo pipefail

packages=(g++ cmake make pkg-config libboost-dev libgtest-dev googletest clang-format libcli11-dev
    nlohmann-json3-dev strace help2man dpkg-dev doxygen python3-prometheus-client xfsprogs lintian
    groff-base "$@")

missing=()
for p in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
    [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages: ${missing[*]}" >&2
    echo "deps: as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
