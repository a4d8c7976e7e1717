#!/usr/bin/env bash
# Runs a command with a private, unlocked Secret Service: must itself run
# inside a D-Bus session (dbus-run-session). The keyring lives in a throw-away
# data folder, so the user's own keyrings are never touched.
#
#   dbus-run-session -- scripts/with-keyring.sh ctest --preset debug
set -euo pipefail

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "with-keyring: no D-Bus session; run under dbus-run-session" >&2
  exit 1
fi

keyring_home=$(mktemp -d /tmp/kiln-keyring.XXXXXX)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data"
export XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The daemon reads the login password from standard input and unlocks (or
# creates) the login keyring with it; it stays attached to this bus session.
eval "$(printf '%s' 'kiln-test-password' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL

# The tests that need a Secret Service find it through this variable.
export KILN_TEST_SECRET_SERVICE=1
"$@"
