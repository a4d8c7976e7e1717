#!/usr/bin/env bash
# End-to-end runs of the Windows command under Wine:
#
#   bash scripts/windows/e2e.sh build/windows/src/credprime.exe
#
# Checked: the usage text and status 2; a seed into the Credential Manager
# whose second run finds the key again (stored counter 3); a seed with
# KILN_AUTH_STORE=fallback (key file and its lock file in the base
# directory); KILN_AUTH_PATH with a trailing backslash; a lock file held by
# another Windows process, which holds the seed back until it is released;
# and an argument that is not valid UTF-16 (status 101). kiln-tokens.exe,
# beside it, lists, reads, removes and checks what the seeds filed, in the
# Credential Manager's store and in a fallback store.
#
# Uses $WINEPREFIX when set (scripts/windows/test.sh runs it in its own);
# otherwise makes a throw-away prefix with a persistent server and removes
# both at the end. Every wait is bounded.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(realpath "${1:-$repo/build/windows/src/credprime.exe}")
run=$repo/scripts/windows/wine-run.sh
export WINEDEBUG=-all

work=$(mktemp -d /tmp/kiln-e2e.XXXXXX)
own_prefix=0
cleanup() {
  if [ "$own_prefix" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=1
  WINEPREFIX=$(mktemp -d /tmp/kiln-wine.XXXXXX)
  export WINEPREFIX
  wineserver -p </dev/null >/dev/null 2>&1
  "$run" wineboot --init </dev/null >/dev/null 2>&1
fi

# The probe that reads the credential and holds lock files.
probe=$work/e2e_probe.exe
x86_64-w64-mingw32-g++-posix -std=c++23 -municode -O1 -static -Wall -Wextra -Werror \
  -o "$probe" "$repo/scripts/windows/e2e/e2e_probe_win.cpp" -ladvapi32

drive_c=$WINEPREFIX/drive_c
unix_of() {  # a C:\ path as its file in the prefix
  local path=${1#C:\\}
  printf '%s/%s' "$drive_c" "${path//\\//}"
}

passed=0
failed=0
check() {  # check <description> <command...>
  local description=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $description"
  else
    failed=$((failed + 1))
    echo "FAILED: $description" >&2
  fi
}

# credprime.exe with the environment given as NAME=VALUE words before "--";
# its status in $status, its standard error (line ends as on Unix) in $err,
# its standard output in $out.
seed() { run_command "$exe" "$@"; }
# kiln-tokens.exe, the same way.
tokens_exe=$(dirname "$exe")/kiln-tokens.exe
tokens() { run_command "$tokens_exe" "$@"; }
run_command() {
  local program=$1
  shift
  local -a env_words=()
  while [ "$1" != -- ]; do env_words+=("$1"); shift; done
  shift
  set +e
  env -u KILN_AUTH_PATH -u KILN_AUTH_STORE "${env_words[@]}" "$run" "$program" "$@" \
    >"$work/out" 2>"$work/err" </dev/null
  status=$?
  set -e
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

credential() { "$run" "$probe" credential-read </dev/null | tr -d '\r'; }

equals() { [ "$1" = "$2" ] || { printf '  expected: %s\n  actual:   %s\n' "$2" "$1" >&2; return 1; }; }

# --- usage ------------------------------------------------------------------
seed KILN_AUTH_PATH='C:\kiln-e2e\usage' -- https://auth.example repo alice
check "three arguments give status 2" equals "$status" 2
check "the usage text is all that is written" equals "$err" \
  "usage: credprime <auth_url> <repo_id> <identity> <token> [domains-csv]"
check "standard output stays empty" equals "$out" ""
no_carriage_return() { ! grep -q $'\r' "$1"; }
check "the line ends in a bare line feed" no_carriage_return "$work/err"

check "the usage path touches no store" test ! -e "$(unix_of 'C:\kiln-e2e\usage')"

# --- Credential Manager -----------------------------------------------------
"$run" "$probe" credential-delete </dev/null
seed -- https://auth.example/ kiln alice s3cret-token
check "the first seed succeeds" equals "$status" 0
check "the first seed reports the remote and identity" equals "$err" \
  "seeded authz token under 'https://auth.example/kiln' for alice"
check "the new key is stored as a generic credential with counter 2" equals "$(credential)" \
  "36 2 type=1 persist=3 user=identity attributes=0"
local_app_data=$("$run" cmd /c 'echo %LOCALAPPDATA%' </dev/null | tr -d '\r')
default_base=$(unix_of "$local_app_data")/Brightmoor/kiln/config
check "the token map is in the local application data folder" grep -q 'https://auth.example/kiln' "$default_base/tokens.toml"
check "no fallback key file is written" test ! -e "$default_base/sec-kiln_encryption_key"
seed -- https://auth.example kiln bob other-token
check "the second seed succeeds" equals "$status" 0
check "the second seed finds the key and advances the counter to 3" equals "$(credential)" \
  "36 3 type=1 persist=3 user=identity attributes=0"
check "both identities are filed" grep -q 'bob' "$default_base/tokens.toml"

# --- kiln-tokens over the Credential Manager's store --------------------------
tokens -- list
check "kiln-tokens lists the store" equals "$status" 0
contains() { [[ $1 == *"$2"* ]] || { printf '  %s\n  does not hold: %s\n' "$1" "$2" >&2; return 1; }; }
check "the listing shows alice's token, opening" contains "$out" "alice"
check "the listing never shows a token's text" test "${out/s3cret-token/}" = "$out"
tokens -- get 'https://auth.example/kiln/' alice
check "kiln-tokens get prints the token, whatever the trailing slashes" equals "$out" "s3cret-token"
tokens -- status
check "the store with its key in the Credential Manager is well" equals "$status" 0
check "status says the secure store holds the key" contains "$out" "secure store    holds the key"
tokens -- remove https://auth.example/kiln bob
check "kiln-tokens remove succeeds" equals "$status" 0
tokens -- get https://auth.example/kiln bob
check "the removed token is gone" equals "$status" 1
check "alice's token stays" grep -q alice "$default_base/tokens.toml"
check "removing read no key: the counter stays at 3" equals "$(credential)" \
  "36 3 type=1 persist=3 user=identity attributes=0"

# --- fallback file ----------------------------------------------------------
seed KILN_AUTH_STORE=fallback 'KILN_AUTH_PATH=C:\kiln-e2e\fallback' -- https://auth.example kiln carol t
fallback_base=$(unix_of 'C:\kiln-e2e\fallback')
check "the fallback seed succeeds" equals "$status" 0
check "the key file holds a 36-byte record" equals "$(stat -c %s "$fallback_base/sec-kiln_encryption_key" 2>/dev/null)" 36
check "the key file's counter is 2" equals "$(head -c 4 "$fallback_base/sec-kiln_encryption_key" | od -An -tx1 | tr -d ' \n')" 02000000
check "the key file's lock file lies beside it" test -f "$fallback_base/sec-kiln_encryption_key.lock"
check "the token map's lock file lies beside the token map" test -f "$fallback_base/tokens.toml.lock"
check "the Credential Manager is left alone" equals "$(credential)" \
  "36 3 type=1 persist=3 user=identity attributes=0"
tokens KILN_AUTH_STORE=fallback 'KILN_AUTH_PATH=C:\kiln-e2e\fallback' -- list --json
check "kiln-tokens list --json over the fallback store" contains "$out" \
  '"remote": "https://auth.example/kiln", "identity": "carol", "root_domains": ["auth.example"], "counter": 1, "opens": true'

# --- KILN_AUTH_PATH with a trailing backslash -------------------------------
seed KILN_AUTH_STORE=fallback 'KILN_AUTH_PATH=C:\kiln-e2e\trailing\' -- https://auth.example kiln dave t
trailing_base=$(unix_of 'C:\kiln-e2e\trailing')
check "a trailing backslash seeds" equals "$status" 0
check "its files lie directly in the directory" test -f "$trailing_base/tokens.toml"
check "its key file lies directly in the directory" test -f "$trailing_base/sec-kiln_encryption_key"

# --- a lock held by another Windows process ---------------------------------
locked_base=$(unix_of 'C:\kiln-e2e\locked')
mkdir -p "$locked_base"
"$run" "$probe" hold-lock 'C:\kiln-e2e\locked\tokens.toml.lock' 'C:\kiln-e2e\ready' 'C:\kiln-e2e\release' \
  </dev/null >"$work/holder.log" 2>&1 &
holder=$!
for _ in $(seq 1 600); do [ -e "$drive_c/kiln-e2e/ready" ] && break; sleep 0.1; done
check "the other process holds tokens.toml.lock" test -e "$drive_c/kiln-e2e/ready"
(
  seed KILN_AUTH_STORE=fallback 'KILN_AUTH_PATH=C:\kiln-e2e\locked' -- https://auth.example kiln erin t
  printf '%s\n' "$status" >"$work/blocked.status"
) &
seeder=$!
sleep 3
still_running() { kill -0 "$seeder" 2>/dev/null && [ ! -e "$work/blocked.status" ]; }
check "the seed waits while the lock is held" still_running
check "nothing is filed while it waits" test ! -s "$locked_base/tokens.toml"
touch "$drive_c/kiln-e2e/release"
for _ in $(seq 1 600); do [ -e "$work/blocked.status" ] && break; sleep 0.1; done
if [ ! -e "$work/blocked.status" ]; then kill "$seeder" 2>/dev/null || true; fi
wait "$seeder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
check "the seed completes once the lock is released" equals "$(cat "$work/blocked.status" 2>/dev/null)" 0
check "then the token is filed" grep -q erin "$locked_base/tokens.toml"

# --- an argument that is not valid UTF-16 -----------------------------------
set +e
"$run" "$probe" run-with-bad-argument "$(printf 'Z:%s' "${exe//\//\\}")" </dev/null >/dev/null 2>&1
bad_status=$?
set -e
check "an argument that is not valid UTF-16 stops the command with status 101" equals "$bad_status" 101

echo "windows-e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
