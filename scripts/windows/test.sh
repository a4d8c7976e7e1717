#!/usr/bin/env bash
# Cross-builds the `windows` preset and runs the whole test suite under Wine,
# then the end-to-end runs of credprime.exe and kiln-tokens.exe
# (scripts/windows/e2e.sh):
#
#   bash scripts/windows/test.sh [ctest arguments...]
#
# Wine runs in a throw-away prefix, with one persistent wineserver for the
# whole run, so that each test program does not pay for starting a server;
# the server and the prefix are removed at the end, whatever the outcome.
# Its diagnostics are off except the exception trace and the list of loaded
# modules, which ctest shows only for a test that failed. Set
# KILN_WINDOWS_SKIP_E2E=1 to run ctest alone.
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

# A test that fails, or whose program dies after its tests passed, fails
# the run: a second try would hide a crash of our own. A dying program's
# output names the fault ("wine: Unhandled page fault ... at address ...")
# and, through the exception trace and the module list, the module whose
# code faulted.
#
# One failure alone is run again: the Linux dynamic loader's assertion in
# its exit handling ("Inconsistency detected by ld.so: dl-fini.c ...
# _dl_fini: Assertion"). It is raised in the exit of Wine's own Unix
# process, after the Windows program has ended, and no Windows program can
# reach it. When every failed test shows it and none shows a failed test
# or an unhandled exception, the failed tests run once more; both runs'
# logs are kept.
testing=build/windows/Testing/Temporary
# Listing the tests of a program built anew runs it too; done quietly here
# first, so that the module lists of the listing runs stay off the output.
ctest --preset windows -N >/dev/null
export WINEDEBUG=-all,+seh,+loaddll
if ! ctest --preset windows "$@"; then
  failed=$(grep -c . "$testing/LastTestsFailed.log" 2>/dev/null || true)
  in_loader=$(grep -c 'Inconsistency detected by ld.so' "$testing/LastTest.log" 2>/dev/null || true)
  if [ "${failed:-0}" -eq 0 ] || [ "${in_loader:-0}" -lt "$failed" ] ||
     grep -qE 'wine: Unhandled|\[  FAILED  \]' "$testing/LastTest.log"; then
    exit 1
  fi
  cp "$testing/LastTest.log" "$testing/LastTest-first-run.log"
  echo "windows-test: $failed test(s) died in the Linux loader's exit handling; running them once more" >&2
  ctest --preset windows --rerun-failed "$@"
fi
export WINEDEBUG=-all

if [ "${KILN_WINDOWS_SKIP_E2E:-0}" != 1 ]; then
  bash scripts/windows/e2e.sh build/windows/src/credprime.exe
fi
