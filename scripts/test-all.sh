#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration (address and
# undefined behaviour) and runs every test, the Secret Service tests inside a
# private D-Bus session with an unlocked keyring.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
preset=${KILN_TEST_PRESET:-debug}
cmake --preset "$preset"
cmake --build --preset "$preset"
dbus-run-session -- bash scripts/with-keyring.sh ctest --preset "$preset"
