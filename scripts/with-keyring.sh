#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a private, unlocked
# Secret Service:
#
#   bash scripts/with-keyring.sh ctest --preset debug
#
# The session bus itself starts with a throw-away HOME and XDG folders, so
# everything it starts on demand (a keyring daemon started again after a
# test stopped or replaced one) keeps its keyrings there too. The user's own
# keyrings and files are never touched.
set -euo pipefail

if [ "${1:-}" != "--inside-private-session" ]; then
  keyring_home=$(mktemp -d /tmp/kiln-keyring.XXXXXX)
  trap 'rm -rf "$keyring_home"' EXIT
  export HOME="$keyring_home/home"
  export XDG_DATA_HOME="$keyring_home/data"
  export XDG_CONFIG_HOME="$keyring_home/config"
  export XDG_CACHE_HOME="$keyring_home/cache"
  export XDG_RUNTIME_DIR="$keyring_home/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # No display: an unlock prompt can never wait for a person.
  unset DISPLAY WAYLAND_DISPLAY
  status=0
  dbus-run-session -- bash "$0" --inside-private-session "$@" || status=$?
  exit "$status"
fi
shift

# The daemon reads the login password from standard input and unlocks (or
# creates) the login keyring with it; it stays attached to this bus session.
eval "$(printf '%s' 'kiln-test-password' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL

# The tests that need a Secret Service find it through this variable.
export KILN_TEST_SECRET_SERVICE=1
"$@"
