#!/usr/bin/env bash
# Installs, from Debian 12 packages, what the caller is about to do needs:
#
#   scripts/install-deps.sh build   the compiler, CMake and Ninja, and the
#                                   libraries and headers the release build of
#                                   credprime compiles and links against
#                                   (scripts/seed.sh)
#   scripts/install-deps.sh         everything: the above, the test,
#   scripts/install-deps.sh all     benchmark and packaging tools, and the
#                                   Windows cross build with Wine; adds a
#                                   deb-src entry for the same release so that
#                                   the Windows build can compile the
#                                   libraries it needs from Debian's source
#                                   packages (scripts/windows/build-deps.sh)
#
# Safe to run again: packages already present are left alone and nothing is
# fetched when everything is in place.
set -euo pipefail

mode="${1:-all}"

# The release build: compiler and build tools, then the libraries. Nettle and
# mimalloc are linked as shared libraries; ICU's and libsecret's headers are
# compiled against, the libraries themselves loaded on demand; fmt, Asio and
# toml++ are used header-only.
build_packages=(
  g++ cmake ninja-build pkg-config
  libfmt-dev libasio-dev libtomlplusplus-dev nettle-dev libmimalloc-dev
  libicu-dev libsecret-1-dev
)
all_packages=(
  "${build_packages[@]}"
  build-essential git
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
  clang libclang-rt-14-dev clang-format-14
  dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin
  hyperfine valgrind binutils time python3 dpkg-dev fakeroot lintian man-db util-linux
  g++-mingw-w64-x86-64-posix wine wine64
)

case "$mode" in
  build) packages=("${build_packages[@]}"); want_deb_src=0 ;;
  all) packages=("${all_packages[@]}"); want_deb_src=1 ;;
  *) echo "usage: scripts/install-deps.sh [build|all]" >&2; exit 2 ;;
esac

# True when apt has a source entry, in either of its two file formats.
have_deb_src() {
  grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/
}
deb_src_ready() { [[ $want_deb_src == 0 ]] || have_deb_src; }

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ] && deb_src_ready; then
  echo "install-deps ($mode): all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps ($mode): missing packages: ${missing[*]:-none}; deb-src entry: $(have_deb_src && echo present || echo missing); run this script as root" >&2
  exit 1
fi

if ! deb_src_ready; then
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
  echo "install-deps ($mode): installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
