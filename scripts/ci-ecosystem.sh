#!/usr/bin/env bash
# The fresh-machine path for other programs and for packagers:
#   1. install the release tree into a temporary prefix and check what is there
#      (the commands, their manual pages and bash completions, headers, CMake
#      package, pkg-config files) and what is not (the allocator's and the
#      other platform's headers, test hooks, the build's helper targets,
#      definitions a header does not need);
#   2. compile every installed header alone with g++ 12 against the prefix,
#      and check that the headers named Asio-free include no Asio;
#   3. check that find_package(kiln) fails for an unknown component;
#   4. build examples/seed_token and examples/read_token against that prefix,
#      once through find_package(kiln CONFIG) and once through pkg-config,
#      and run them;
#   5. build the two Debian packages (credprime, libkiln-dev) with CPack, show
#      their control data, check them with lintian (any error or warning fails), install
#      them with apt-get, run the installed credprime and kiln-tokens from PATH
#      once, complete both commands with the installed bash completions, check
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
cmake --build "$build" --target credprime kiln-tokens kiln_error_set kiln_base kiln_credential kiln_url \
  kiln_compressed_docs

step "cmake --install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(find "$prefix" -path '*/cmake/kiln/kilnConfig.cmake' -printf '%h\n' | sed 's,/cmake/kiln$,,')"
[[ -n $libdir ]] || fail "no kilnConfig.cmake under $prefix"
for file in bin/credprime bin/kiln-tokens share/man/man1/credprime.1.gz share/man/man1/kiln-tokens.1.gz \
            share/bash-completion/completions/credprime share/bash-completion/completions/kiln-tokens \
            share/doc/credprime/copyright share/doc/credprime/changelog.gz share/doc/libkiln-dev/copyright \
            include/kiln_credential/seed.hpp include/kiln_credential/tokens.hpp \
            include/kiln_credential/tokens_async.hpp include/kiln_credential/read.hpp \
            include/kiln_base/logging.hpp include/kiln_error_set/error.hpp; do
  [[ -f $prefix/$file ]] || fail "$file is not installed"
done
# Headers whose functions are not in the installed libraries, or that do not
# build on this platform, are not installed.
for file in include/kiln_base/allocator.hpp include/kiln_base/wide_text_win.hpp; do
  [[ ! -e $prefix/$file ]] || fail "$file is installed"
done
for file in cmake/kiln/kilnConfig.cmake cmake/kiln/kilnConfigVersion.cmake cmake/kiln/kilnTargets.cmake \
            libkiln_error_set.a libkiln_base.a libkiln_credential.a \
            libkiln_url.a pkgconfig/kiln-error-set.pc pkgconfig/kiln-base.pc pkgconfig/kiln-url.pc \
            pkgconfig/kiln-credential.pc; do
  [[ -f $libdir/$file ]] || fail "${libdir#"$prefix"/}/$file is not installed"
done
multiarch="$(c++ -print-multiarch)"
[[ $libdir == "$prefix/lib/$multiarch" ]] || fail "libraries are in ${libdir#"$prefix"/}, not lib/$multiarch"
zcat "$prefix/share/man/man1/credprime.1.gz" | grep -q '^\.TH CREDPRIME 1' || fail "credprime's manual page has no title line"
zcat "$prefix/share/man/man1/kiln-tokens.1.gz" | grep -q '^\.TH KILN-TOKENS 1' || fail "kiln-tokens' manual page has no title line"
ok "credprime and kiln-tokens with their manual pages and bash completions, headers, archives, CMake package and pkg-config files are installed (libraries in lib/$multiarch)"

# The installed package and pkg-config files name no copy of a system
# library: the only archives they mention are the kiln libraries themselves.
foreign_archives="$(grep -rhoE '[A-Za-z0-9_+.-]+\.a\b' "$libdir/cmake/kiln" "$libdir/pkgconfig" | grep -v '^libkiln_' | sort -u || true)"
[[ -z $foreign_archives ]] || fail "installed CMake or pkg-config files name static archives: $foreign_archives"
! grep -rqiE 'libcrypto|openssl|libicu|icuuc|icudata|ICU::' "$libdir/cmake/kiln" "$libdir/pkgconfig" || fail "installed CMake or pkg-config files name OpenSSL or ICU"
ok "the CMake and pkg-config files name no static archive of a system library"

# The package exports the four libraries and nothing of the build: no
# warning flags, no wrapper around a dependency, no folder of this machine.
exported="$(grep -ohE 'kiln::[a-z_]+' "$libdir/cmake/kiln/kilnTargets.cmake" | sort -u | tr '\n' ' ')"
[[ $exported == "kiln::base kiln::credential kiln::error_set kiln::nettle kiln::url " ]] \
  || fail "kilnTargets.cmake names other targets: $exported"
! grep -qE -- '-Werror|-Wall|/usr/include' "$libdir/cmake/kiln/kilnTargets.cmake" \
  || fail "kilnTargets.cmake carries warning flags or a system include folder"
! grep -rqE 'FMT_HEADER_ONLY' "$libdir/cmake/kiln" "$libdir/pkgconfig" \
  || fail "the installed package forces header-only fmt"
for module in kiln-error-set kiln-url; do
  cflags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags "$module")"
  ! grep -q -- '-D' <<<"$cflags" || fail "pkg-config --cflags $module forces definitions: $cflags"
done
# Public headers hold no test hook and send readers to no header that is not
# installed.
! grep -rq '_for_testing' "$prefix/include" || fail "an installed header declares a test hook"
while IFS=: read -r header line; do
  [[ $line == '#include <'* ]] && continue  # another library's header
  for mentioned in $(grep -oE '[a-z0-9_]+\.hpp' <<<"$line"); do
    [[ -n $(find "$prefix/include" -name "$mentioned") ]] \
      || fail "${header#"$prefix"/} refers to $mentioned, which is not installed"
  done
done < <(grep -rE '[a-z0-9_]+\.hpp' "$prefix/include")
ok "exported: $exported; no test hook, no reference to a header that is not installed"

step "every installed header compiles alone with g++ 12"
# Each with the flags its own pkg-config module gives, and warnings as errors.
compiler="$(command -v g++-12 || true)"
[[ -n $compiler ]] || fail "g++-12 is not installed"
headers=0
while IFS= read -r header; do
  library="${header%%/*}"
  module="${library//_/-}"
  # shellcheck disable=SC2046
  printf '#include "%s"\n' "$header" \
    | "$compiler" -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -x c++ - \
        $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags "$module") \
    || fail "$header does not compile alone with $compiler"
  headers=$((headers + 1))
done < <(cd "$prefix/include" && find kiln_* -name '*.hpp' | sort)
ok "$headers installed headers compile alone with $("$compiler" -dumpfullversion)"
# The blocking calls and the record types cost no Asio; only the coroutine
# forms include it.
for header in kiln_credential/tokens.hpp kiln_credential/token_map.hpp \
              kiln_credential/token_lookup.hpp kiln_credential/token_text.hpp \
              kiln_credential/store_error.hpp kiln_credential/sealing.hpp \
              kiln_credential/secure_store.hpp; do
  # shellcheck disable=SC2046
  printf '#include "%s"\n' "$header" \
    | "$compiler" -std=c++23 -E -x c++ - $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags kiln-credential) \
    >"$work/one.ii"
  ! grep -qE '^# [0-9]+ "[^"]*/asio/' "$work/one.ii" || fail "$header includes Asio"
done
ok "tokens.hpp and the record types include no Asio"

step "find_package(kiln) with components"
mkdir -p "$work/components"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(kiln_components LANGUAGES CXX)' \
  'find_package(kiln CONFIG REQUIRED COMPONENTS ${KILN_COMPONENTS})' >"$work/components/CMakeLists.txt"
cmake -S "$work/components" -B "$work/components/good" -DCMAKE_PREFIX_PATH="$prefix" \
  -DKILN_COMPONENTS="error_set;base;url;credential" >/dev/null \
  || fail "find_package(kiln) fails for its own components"
status=0
cmake -S "$work/components" -B "$work/components/bad" -DCMAKE_PREFIX_PATH="$prefix" \
  -DKILN_COMPONENTS="credential;no_such_component" >"$work/out" 2>&1 || status=$?
[[ $status != 0 ]] || fail "find_package(kiln ... COMPONENTS no_such_component) succeeds"
grep -q "no component 'no_such_component'" "$work/out" || { cat "$work/out"; fail "the failure does not name the component"; }
ok "find_package(kiln) finds its components and fails for no_such_component"

# The command carries the C++ runtime and fmt in itself and links only the
# system's C libraries as shared ones: the C library (libc, and libm where
# the linker keeps it), Nettle and mimalloc, besides the loader; ICU is loaded only when a host name needs it.
ldd "$prefix/bin/credprime" | tee "$work/ldd"
! grep -qiE 'icu|libssl|libcrypto' "$work/ldd" || fail "credprime links ICU or OpenSSL"
! grep -qE 'libstdc\+\+|libfmt|libgcc_s' "$work/ldd" || fail "credprime links a shared C++ runtime or fmt"
for library in libc.so libnettle libmimalloc; do
  grep -q "$library" "$work/ldd" || fail "credprime does not link $library"
done
unexpected="$(awk '{ print $1 }' "$work/ldd" \
  | grep -vE '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|libnettle\.so\.[0-9]+|libmimalloc\.so\.[0-9.]+|/lib64/ld-linux-x86-64\.so\.2)$' || true)"
[[ -z $unexpected ]] || fail "credprime links other shared libraries: $unexpected"
ok "credprime links the C library, Nettle and mimalloc, and no C++ runtime, fmt, ICU or OpenSSL"

# The installed command works from the prefix.
store="$work/store-installed"
status=0
printf '%s\n' installed-token | KILN_AUTH_PATH="$store" KILN_AUTH_STORE=fallback \
  "$prefix/bin/credprime" https://auth.example.com/ my-repo alice@example.com - \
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

# The reader seeds into a temporary store of its own (under TMPDIR), reads
# the token back and prints it, and removes the store.
run_reader() {
  local program="$1" name="$2"
  local tmp="$work/tmp-reader-$name" token="read-back-token-$name" reader_status=0
  mkdir -p "$tmp"
  TMPDIR="$tmp" "$program" https://auth.example.com/my-repo/ dave@example.com "$token" \
    >"$work/out" 2>"$work/err" || reader_status=$?
  cat "$work/err"
  [[ $reader_status == 0 ]] || fail "$name reader exited with $reader_status"
  [[ $(cat "$work/out") == "$token" ]] || fail "$name reader printed '$(cat "$work/out")', not the token"
  grep -qx "read_token: read back the token of dave@example.com under 'https://auth.example.com/my-repo/' ([0-9]* bytes), listed and removed it" "$work/err" \
    || fail "$name reader did not report the read"
  [[ -z $(ls -A "$tmp") ]] || fail "$name reader left its store behind: $(ls -A "$tmp")"
  ok "$name reader seeds into its own store and reads the token back"
}

step "examples/read_token against the installed package (find_package)"
cmake -S "$root/examples/read_token" -B "$work/reader" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/reader"
run_reader "$work/reader/read_token" cmake

step "examples/read_token against the installed package (pkg-config)"
# shellcheck disable=SC2046
c++ -std=c++23 -O1 -o "$work/read_token_pc" "$root/examples/read_token/main.cpp" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kiln-credential)
run_reader "$work/read_token_pc" pkg-config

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
! grep -qE 'libstdc\+\+|libfmt|libgcc-s' <<<"$depends" || fail "credprime's Depends name the C++ runtime or fmt: $depends"
built_using="$(dpkg-deb -f "$deb" Built-Using)"
for source in gcc-12 fmtlib asio tomlplusplus; do
  grep -q "$source (= " <<<"$built_using" || fail "credprime's Built-Using does not name $source: $built_using"
done
contents="$(dpkg-deb -c "$deb")"
for file in usr/bin/credprime usr/bin/kiln-tokens usr/share/man/man1/credprime.1.gz \
            usr/share/man/man1/kiln-tokens.1.gz usr/share/bash-completion/completions/credprime \
            usr/share/bash-completion/completions/kiln-tokens; do
  grep -q " \./$file\$" <<<"$contents" || fail "the credprime package holds no /$file"
done
! grep -qE '\.(a|pc|hpp)$' <<<"$contents" || fail "the credprime package holds development files"
dev_contents="$(dpkg-deb -c "$dev_deb")"
grep -q "/usr/lib/$multiarch/pkgconfig/kiln-credential\.pc$" <<<"$dev_contents" || fail "libkiln-dev has no kiln-credential.pc in lib/$multiarch"
grep -q "/usr/lib/$multiarch/cmake/kiln/kilnConfig\.cmake$" <<<"$dev_contents" || fail "libkiln-dev has no CMake package"
! grep -q '/usr/bin/' <<<"$dev_contents" || fail "libkiln-dev holds programs"
ok "built $(basename "$deb") (Depends: $depends; Built-Using: $built_using) and $(basename "$dev_deb") (Depends: $(dpkg-deb -f "$dev_deb" Depends))"

step "lintian"
# Errors and warnings fail the check; notes are shown.
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" "$dev_deb" || lintian_status=$?
[[ $lintian_status == 0 ]] || fail "lintian reports errors or warnings (status $lintian_status)"
ok "lintian reports no errors and no warnings"

step "apt-get install ./$(basename "$deb") ./$(basename "$dev_deb")"
package_installed=1
(cd "$build" && apt-get install -y "./$(basename "$deb")" "./$(basename "$dev_deb")")
installed="$(command -v credprime || true)"
[[ -n $installed ]] || fail "credprime is not on PATH after installing the package"
installed_tokens="$(command -v kiln-tokens || true)"
[[ -n $installed_tokens ]] || fail "kiln-tokens is not on PATH after installing the package"
for name in credprime kiln-tokens; do
  manpage="$(dpkg -L credprime | grep "/man1/$name\.1\.gz\$" || true)"
  [[ -n $manpage && -f $manpage ]] || fail "the package installed no manual page for $name"
done
store="$work/store-package"
status=0
printf '%s\n' package-token | KILN_AUTH_PATH="$store" KILN_AUTH_STORE=fallback \
  credprime https://auth.example.com my-repo carol@example.com - example.com \
  >"$work/out" 2>"$work/err" || status=$?
cat "$work/err"
[[ $status == 0 ]] || fail "credprime from PATH ($installed) exited with $status"
grep -qx "seeded authz token under 'https://auth.example.com/my-repo' for carol@example.com" "$work/err" \
  || fail "credprime from PATH did not print the success line"
[[ ! -s $work/out ]] || fail "credprime from PATH wrote to standard output"
ok "credprime from PATH ($installed) seeds a token"
# kiln-tokens finds that token under the remote as typed with a trailing
# slash, and prints its text alone on standard output.
status=0
KILN_AUTH_PATH="$store" KILN_AUTH_STORE=fallback \
  kiln-tokens get https://auth.example.com/my-repo/ carol@example.com >"$work/out" 2>"$work/err" || status=$?
[[ $status == 0 ]] || { cat "$work/err" >&2; fail "kiln-tokens get from PATH ($installed_tokens) exited with $status"; }
[[ $(cat "$work/out") == package-token ]] || fail "kiln-tokens get did not print the seeded token alone"
version="$(kiln-tokens --version)" || fail "kiln-tokens --version exited with $?"
[[ $version =~ ^kiln-tokens\ [0-9][0-9.]*$ ]] || fail "kiln-tokens --version printed '$version', not 'kiln-tokens <version>'"
ok "kiln-tokens from PATH ($installed_tokens) reads the token back; manual pages in $(dirname "$manpage")"

libs="$(pkg-config --libs kiln-credential)" || fail "pkg-config cannot resolve kiln-credential from the package"
grep -q -- '-lnettle' <<<"$libs" || fail "pkg-config --libs kiln-credential names no Nettle: $libs"
ok "pkg-config --libs kiln-credential: $libs"

step "bash completion of the installed commands"
# The completion files are sourced as they are installed, in a bash without
# start-up files and without bash-completion, which they do not need.
# complete.bash does what bash does before it calls a completion function:
# it sets the line, the cursor at its end and the words as bash splits them
# (at blanks, and at COMP_WORDBREAKS characters such as ":" and "@", so each
# call below spells them out), calls the function registered for the command
# and prints what it offers, one a line.
completions_dir=/usr/share/bash-completion/completions
for name in credprime kiln-tokens; do
  [[ -f $completions_dir/$name ]] || fail "the package installed no bash completion for $name in $completions_dir"
done
cat >"$work/complete.bash" <<'HARNESS'
source "$1" || { echo "could not source $1" >&2; exit 1; }
line=$2
shift 2
spec="$(complete -p "$1" 2>/dev/null)" || { echo "sourcing registers no completion for $1" >&2; exit 1; }
[[ $spec == *' -F '* ]] || { echo "the completion of $1 names no function: $spec" >&2; exit 1; }
function=${spec#* -F }
function=${function%% *}
COMP_LINE=$line
COMP_POINT=${#line}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 1
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
HARNESS
# check_completion <expected, one a line> <line> <word>...: completing <line>
# offers exactly <expected>, in any order. Runs in throw-away HOME and data
# folders, on the package's store.
check_completion() {
  local expected="$1" line="$2" offered
  shift 2
  offered="$(env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
    KILN_AUTH_PATH="$store" KILN_AUTH_STORE=fallback \
    bash --norc --noprofile "$work/complete.bash" "$completions_dir/$1" "$line" "$@" | sort)" \
    || fail "completing '$line' failed"
  expected="$(sort <<<"$expected")"
  [[ $offered == "$expected" ]] \
    || fail "completing '$line' offers [${offered//$'\n'/ }], not [${expected//$'\n'/ }]"
  ok "completing '$line' offers ${offered//$'\n'/ }"
}
mkdir -p "$work/home"
check_completion $'list\nget\nremove\nstatus' 'kiln-tokens ' kiln-tokens ''
check_completion '--json' 'kiln-tokens list --' kiln-tokens list --
check_completion $'--help\n-h\n--version' 'kiln-tokens -' kiln-tokens -
# Remotes and identities come from `kiln-tokens list --json` on the store
# seeded above.
check_completion 'https://auth.example.com/my-repo' 'kiln-tokens get ' kiln-tokens get ''
check_completion 'carol@example.com' 'kiln-tokens remove https://auth.example.com/my-repo ' \
  kiln-tokens remove https : //auth.example.com/my-repo ''
check_completion '--version' 'credprime --v' credprime --v
check_completion '-' 'credprime https://auth.example.com/ my-repo alice@example.com ' \
  credprime https : //auth.example.com/ my-repo alice @ example.com ''

step "apt-get remove credprime libkiln-dev"
apt-get remove -y credprime libkiln-dev
package_installed=0
[[ ! -e $installed ]] || fail "$installed is still there after removing the package"
ok "packages removed"

printf '\nci-ecosystem: all checks passed\n'
