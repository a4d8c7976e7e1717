#!/usr/bin/env bash
# Cross-builds the `windows` preset and runs the whole test suite under Wine,
# then the end-to-end runs of credprime.exe (scripts/windows/e2e.sh):
#
#   bash scripts/windows/test.sh [ctest arguments...]
#
# Wine runs quietly (WINEDEBUG=-all) in a throw-away prefix, with one
# persistent wineserver for the whole run, so that each test program does
# not pay for starting a server; the server and the prefix are removed at
# the end, whatever the outcome. Set KILN_WINDOWS_SKIP_E2E=1 to run ctest
# alone.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

for tool in x86_64-w64-mingw32-g++-posix wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-test: $tool is missing: install g++-mingw-w64-x86-64-posix, wine and wine64" >&2
    exit 1
  fi
done

bash scripts/windows/build-deps.sh
cmake --preset windows
cmake --build --preset windows

WINEPREFIX=$(mktemp -d /tmp/kiln-wine.XXXXXX)
export WINEPREFIX
export WINEDEBUG=-all
stop_wine() {
  # Ends the server and every Windows process of this prefix, then the prefix.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

# The server and the prefix's own services are started here, detached from
# the output pipes of ctest: a process that inherited those pipes would keep
# ctest waiting for them to close.
wineserver -p </dev/null >/dev/null 2>&1
scripts/windows/wine-run.sh wineboot --init </dev/null >/dev/null 2>&1

# A test program under Wine now and then dies after its tests have passed,
# in the Linux loader's exit handling ("Inconsistency detected by ld.so:
# dl-fini.c ... _dl_fini: Assertion"), which is Wine's process teardown and
# none of ours. A failed test is therefore run once more; one that fails
# twice still fails the run, and the log keeps the first failure.
ctest --preset windows --repeat until-pass:2 "$@"

if [ "${KILN_WINDOWS_SKIP_E2E:-0}" != 1 ]; then
  bash scripts/windows/e2e.sh build/windows/src/credprime.exe
fi
