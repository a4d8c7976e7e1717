#!/usr/bin/env bash
# The fresh-machine path for other programs and for packagers:
#   1. install the release tree into a temporary prefix and check what is there
#      (command, manual page, headers, CMake package, pkg-config files);
#   2. build examples/seed_token against that prefix, once through
#      find_package(kiln CONFIG) and once through pkg-config, and run it;
#   3. build the Debian package with CPack, install it with apt-get, run the
#      installed credprime from PATH once, and remove the package again.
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
    apt-get remove -y credprime >/dev/null 2>&1 || true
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
cmake --build "$build" --target credprime kiln_error_set kiln_base kiln_credential \
  $(grep -q '^KILN_ICU_UC_LIBRARY' "$build/CMakeCache.txt" && echo kiln_url)

step "cmake --install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(find "$prefix" -path '*/cmake/kiln/kilnConfig.cmake' -printf '%h\n' | sed 's,/cmake/kiln$,,')"
[[ -n $libdir ]] || fail "no kilnConfig.cmake under $prefix"
for file in bin/credprime share/man/man1/credprime.1 \
            include/kiln_credential/seed.hpp include/kiln_base/logging.hpp \
            include/kiln_error_set/error.hpp; do
  [[ -f $prefix/$file ]] || fail "$file is not installed"
done
for file in cmake/kiln/kilnConfig.cmake cmake/kiln/kilnConfigVersion.cmake cmake/kiln/kilnTargets.cmake \
            libkiln_error_set.a libkiln_base.a libkiln_credential.a \
            pkgconfig/kiln-error-set.pc pkgconfig/kiln-base.pc pkgconfig/kiln-credential.pc; do
  [[ -f $libdir/$file ]] || fail "${libdir#"$prefix"/}/$file is not installed"
done
grep -q '^\.TH CREDPRIME 1' "$prefix/share/man/man1/credprime.1" || fail "the manual page has no title line"
ok "credprime, its manual page, headers, archives, CMake package and pkg-config files are installed"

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

step "Debian package (cpack -G DEB)"
rm -f "$build"/credprime_*.deb
(cd "$build" && cpack -G DEB)
deb="$(find "$build" -maxdepth 1 -name 'credprime_*.deb' | head -n 1)"
[[ -n $deb ]] || fail "cpack made no credprime_*.deb"
depends="$(dpkg-deb -f "$deb" Depends)"
[[ -n $depends ]] || fail "the package names no dependencies"
ok "built $(basename "$deb"), Depends: $depends"
contents="$(dpkg-deb -c "$deb")"
grep -q '/bin/credprime$' <<<"$contents" || fail "the package holds no credprime"
grep -q '/man1/credprime\.1' <<<"$contents" || fail "the package holds no manual page"

step "apt-get install ./$(basename "$deb")"
package_installed=1
(cd "$build" && apt-get install -y "./$(basename "$deb")")
installed="$(command -v credprime || true)"
[[ -n $installed ]] || fail "credprime is not on PATH after installing the package"
manpage="$(dpkg -L credprime | grep '/man1/credprime\.1' || true)"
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

step "apt-get remove credprime"
apt-get remove -y credprime
package_installed=0
[[ ! -e $installed ]] || fail "$installed is still there after removing the package"
ok "package removed"

printf '\nci-ecosystem: all checks passed\n'
