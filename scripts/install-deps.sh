#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages, and adds
# a deb-src entry for the same release so that the Windows build can compile
# the libraries it needs from Debian's source packages
# (scripts/windows/build-deps.sh). Safe to run again: packages already present
# are left alone and nothing is fetched when everything is in place.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev libasio-dev libtomlplusplus-dev libssl-dev libicu-dev
  libsecret-1-dev libmimalloc-dev libtbb-dev
  clang libclang-rt-14-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  hyperfine binutils time python3 dpkg-dev man-db
  g++-mingw-w64-x86-64-posix wine wine64
)

# True when apt has a source entry, in either of its two file formats.
have_deb_src() {
  grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/
}

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ] && have_deb_src; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]:-none}; deb-src entry: $(have_deb_src && echo present || echo missing); run this script as root" >&2
  exit 1
fi

if ! have_deb_src; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  echo "install-deps: adding a deb-src entry for Debian $codename"
  cat >/etc/apt/sources.list.d/kiln-deb-src.sources <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
