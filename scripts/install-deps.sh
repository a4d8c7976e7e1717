#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages. Safe to
# run again: packages already present are left alone and nothing is fetched
# when the list is complete.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev libasio-dev libtomlplusplus-dev libssl-dev libicu-dev
  libsecret-1-dev libmimalloc-dev libtbb-dev
  clang libclang-rt-14-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  hyperfine binutils time python3 dpkg-dev man-db
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
