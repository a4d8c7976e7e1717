#!/usr/bin/env bash
# The fresh-machine path for other programs and for packagers:
#   1. install the release tree into a temporary prefix and check what is there
#      (command, manual page, headers, CMake package, pkg-config files);
#   2. build examples/seed_token against that prefix, once through
#      find_package(kiln CONFIG) and once through pkg-config, and run it;
#   3. build the two Debian packages (credprime, libkiln-dev) with CPack, show
#      their control data, check them with lintian (any error fails), install
#      them with apt-get, run the installed credprime from PATH once, check
#      that pkg-config finds the libraries, and remove the packages again.
# Seeds go to throw-away stores with the key in the fallback file.
#
#   bash scripts/ci-ecosystem.sh [build-dir]
#
# build-dir defaults to build/release; a tree that is not configured yet is
# configured with the release preset. Needs root for apt-get.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

step() { printf '\n== %s\n' "$*"; }
ok() { printf 'ok: %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

work="$(mktemp -d)"
package_installed=0
cleanup() {
  if [[ $package_installed == 1 ]]; then
    apt-get remove -y credprime libkiln-dev >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "release build in $build"
if [[ ! -f $build/CMakeCache.txt ]]; then
  if [[ $build == "$root/build/release" ]]; then
    (cd "$root" && cmake --preset release)
  else
    (cd "$root" && cmake --preset release -B "$build")
  fi
fi
# Only what the install rules and the package take.
cmake --build "$build" --target credprime kiln_error_set kiln_base kiln_credential kiln_url \
  kiln_compressed_docs

step "cmake --install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(find "$prefix" -path '*/cmake/kiln/kilnConfig.cmake' -printf '%h\n' | sed 's,/cmake/kiln$,,')"
[[ -n $libdir ]] || fail "no kilnConfig.cmake under $prefix"
for file in bin/credprime share/man/man1/credprime.1.gz share/doc/credprime/copyright \
            share/doc/credprime/changelog.gz share/doc/libkiln-dev/copyright \
            include/kiln_credential/seed.hpp include/kiln_base/logging.hpp \
            include/kiln_error_set/error.hpp; do
  [[ -f $prefix/$file ]] || fail "$file is not installed"
done
for file in cmake/kiln/kilnConfig.cmake cmake/kiln/kilnConfigVersion.cmake cmake/kiln/kilnTargets.cmake \
            libkiln_error_set.a libkiln_base.a libkiln_credential.a \
            libkiln_url.a pkgconfig/kiln-error-set.pc pkgconfig/kiln-base.pc pkgconfig/kiln-url.pc \
            pkgconfig/kiln-credential.pc; do
  [[ -f $libdir/$file ]] || fail "${libdir#"$prefix"/}/$file is not installed"
done
multiarch="$(c++ -print-multiarch)"
[[ $libdir == "$prefix/lib/$multiarch" ]] || fail "libraries are in ${libdir#"$prefix"/}, not lib/$multiarch"
zcat "$prefix/share/man/man1/credprime.1.gz" | grep -q '^\.TH CREDPRIME 1' || fail "the manual page has no title line"
ok "credprime, its manual page, headers, archives, CMake package and pkg-config files are installed (libraries in lib/$multiarch)"

# The installed package and pkg-config files name no copy of a system
# library: the only archives they mention are the kiln libraries themselves.
foreign_archives="$(grep -rhoE '[A-Za-z0-9_+.-]+\.a\b' "$libdir/cmake/kiln" "$libdir/pkgconfig" | grep -v '^libkiln_' | sort -u || true)"
[[ -z $foreign_archives ]] || fail "installed CMake or pkg-config files name static archives: $foreign_archives"
! grep -rqiE 'libcrypto|openssl|libicu|icuuc|icudata|ICU::' "$libdir/cmake/kiln" "$libdir/pkgconfig" || fail "installed CMake or pkg-config files name OpenSSL or ICU"
ok "the CMake and pkg-config files name no static archive of a system library"

# The command links the system's shared libraries and neither ICU nor
# OpenSSL; ICU is loaded only when a host name needs it.
ldd "$prefix/bin/credprime" | tee "$work/ldd"
! grep -qiE 'icu|libssl|libcrypto' "$work/ldd" || fail "credprime links ICU or OpenSSL"
grep -q 'libnettle' "$work/ldd" || fail "credprime does not link Nettle's shared library"
grep -q 'libstdc++' "$work/ldd" || fail "credprime does not link the C++ runtime's shared library"
ok "credprime links no ICU and no OpenSSL"

# The installed command works from the prefix.
store="$work/store-installed"
status=0
KILN_AUTH_PATH="$store" KILN_AUTH_STORE=fallback \
  "$prefix/bin/credprime" https://auth.example.com/ my-repo alice@example.com installed-token \
  >"$work/out" 2>"$work/err" || status=$?
[[ $status == 0 ]] || { cat "$work/err" >&2; fail "installed credprime exited with $status"; }
grep -qx "seeded authz token under 'https://auth.example.com/my-repo' for alice@example.com" "$work/err" \
  || fail "installed credprime did not print the success line"
[[ ! -s $work/out ]] || fail "installed credprime wrote to standard output"
ok "credprime from the prefix seeds a token"

step "examples/seed_token against the installed package (find_package)"
cmake -S "$root/examples/seed_token" -B "$work/example" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example"

# Runs one build of the example; the store is new, so the seed makes a key,
# and the example's own callback prints the store's notice about it.
run_example() {
  local program="$1" name="$2"
  local example_store="$work/store-$name" token="example-token-$name" example_status=0
  KILN_AUTH_PATH="$example_store" KILN_AUTH_STORE=fallback \
    "$program" https://auth.example.com/my-repo bob@example.com "$token" \
    >"$work/out" 2>"$work/err" || example_status=$?
  cat "$work/err"
  [[ $example_status == 0 ]] || fail "$name example exited with $example_status"
  grep -q "^seed_token: filed a token for bob@example.com under 'https://auth.example.com/my-repo'$" "$work/err" \
    || fail "$name example did not report the seed"
  grep -q '^seed_token log \[' "$work/err" || fail "$name example's logging callback saw no record"
  ! grep -q "$token" "$work/err" || fail "$name example's output holds the token"
  grep -q 'bob@example.com' "$example_store/tokens.toml" || fail "$name example filed nothing in tokens.toml"
  ! grep -q "$token" "$example_store/tokens.toml" || fail "$name example filed the token unsealed"
  [[ -f $example_store/sec-kiln_encryption_key ]] || fail "$name example made no fallback key file"
  ok "$name example seeds a sealed token and its callback receives the store's records"
}
run_example "$work/example/seed_token" cmake

step "examples/seed_token against the installed package (pkg-config)"
# shellcheck disable=SC2046
PKG_CONFIG_PATH="$libdir/pkgconfig" \
  c++ -std=c++23 -O1 -o "$work/seed_token_pc" "$root/examples/seed_token/main.cpp" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kiln-credential)
run_example "$work/seed_token_pc" pkg-config

step "Debian packages (cpack -G DEB)"
rm -f "$build"/credprime_*.deb "$build"/libkiln-dev_*.deb
(cd "$build" && cpack -G DEB)
deb="$(find "$build" -maxdepth 1 -name 'credprime_*.deb' | head -n 1)"
dev_deb="$(find "$build" -maxdepth 1 -name 'libkiln-dev_*.deb' | head -n 1)"
[[ -n $deb ]] || fail "cpack made no credprime_*.deb"
[[ -n $dev_deb ]] || fail "cpack made no libkiln-dev_*.deb"
for package in "$deb" "$dev_deb"; do
  printf '\n-- dpkg -I %s (%s bytes)\n' "$(basename "$package")" "$(stat -c %s "$package")"
  dpkg -I "$package"
done
depends="$(dpkg-deb -f "$deb" Depends)"
grep -q 'libnettle' <<<"$depends" || fail "credprime's Depends name no Nettle: $depends"
grep -q 'libicu' <<<"$depends" || fail "credprime's Depends name no ICU: $depends"
grep -q 'libsecret-1-0' <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "credprime does not recommend libsecret"
contents="$(dpkg-deb -c "$deb")"
grep -q ' \./usr/bin/credprime$' <<<"$contents" || fail "the package holds no credprime"
grep -q '/man1/credprime\.1\.gz$' <<<"$contents" || fail "the package holds no compressed manual page"
! grep -qE '\.(a|pc|hpp)$' <<<"$contents" || fail "the credprime package holds development files"
dev_contents="$(dpkg-deb -c "$dev_deb")"
grep -q "/usr/lib/$multiarch/pkgconfig/kiln-credential\.pc$" <<<"$dev_contents" || fail "libkiln-dev has no kiln-credential.pc in lib/$multiarch"
grep -q "/usr/lib/$multiarch/cmake/kiln/kilnConfig\.cmake$" <<<"$dev_contents" || fail "libkiln-dev has no CMake package"
! grep -q '/usr/bin/' <<<"$dev_contents" || fail "libkiln-dev holds programs"
ok "built $(basename "$deb") (Depends: $depends) and $(basename "$dev_deb") (Depends: $(dpkg-deb -f "$dev_deb" Depends))"

step "lintian"
# Errors fail the check; warnings and notes are shown.
lintian_status=0
lintian --fail-on error --display-info "$deb" "$dev_deb" || lintian_status=$?
[[ $lintian_status == 0 ]] || fail "lintian reports errors (status $lintian_status)"
ok "lintian reports no errors"

step "apt-get install ./$(basename "$deb") ./$(basename "$dev_deb")"
package_installed=1
(cd "$build" && apt-get install -y "./$(basename "$deb")" "./$(basename "$dev_deb")")
installed="$(command -v credprime || true)"
[[ -n $installed ]] || fail "credprime is not on PATH after installing the package"
manpage="$(dpkg -L credprime | grep '/man1/credprime\.1\.gz' || true)"
[[ -n $manpage && -f $manpage ]] || fail "the package installed no manual page"
store="$work/store-package"
status=0
KILN_AUTH_PATH="$store" KILN_AUTH_STORE=fallback \
  credprime https://auth.example.com my-repo carol@example.com package-token example.com \
  >"$work/out" 2>"$work/err" || status=$?
cat "$work/err"
[[ $status == 0 ]] || fail "credprime from PATH ($installed) exited with $status"
grep -qx "seeded authz token under 'https://auth.example.com/my-repo' for carol@example.com" "$work/err" \
  || fail "credprime from PATH did not print the success line"
[[ ! -s $work/out ]] || fail "credprime from PATH wrote to standard output"
ok "credprime from PATH ($installed) seeds a token; manual page at $manpage"
libs="$(pkg-config --libs kiln-credential)" || fail "pkg-config cannot resolve kiln-credential from the package"
grep -q -- '-lnettle' <<<"$libs" || fail "pkg-config --libs kiln-credential names no Nettle: $libs"
ok "pkg-config --libs kiln-credential: $libs"

step "apt-get remove credprime libkiln-dev"
apt-get remove -y credprime libkiln-dev
package_installed=0
[[ ! -e $installed ]] || fail "$installed is still there after removing the package"
ok "packages removed"

printf '\nci-ecosystem: all checks passed\n'
