#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly: the launcher CMake and ctest use
# for the cross build's programs, and a convenient one by hand:
#
#   scripts/windows/wine-run.sh build/windows/src/credprime.exe
#
# WINEPREFIX, when set, is used as it is (scripts/windows/test.sh sets a
# throw-away one); otherwise a prefix kept under the dependency cache serves.
# Wine's own diagnostics are off unless WINEDEBUG says otherwise. The
# program's exit status is passed through.
set -euo pipefail

if [ -z "${WINEPREFIX:-}" ]; then
  repo=$(cd "$(dirname "$0")/../.." && pwd)
  export WINEPREFIX="${KILN_WINDOWS_DEPS:-$repo/build/windows-deps}/wineprefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration or Gecko/Mono installers in the prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe,mscoree,mshtml=}

if [ -x /usr/lib/wine/wine64 ]; then
  exec /usr/lib/wine/wine64 "$@"
fi
exec wine "$@"
