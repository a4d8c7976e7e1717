#!/usr/bin/env bash
# Installs what the build of the command needs and is missing, builds the
# command alone (the `command` preset: optimised, no tests) and runs one seed
# with the arguments given:
#   scripts/seed.sh <auth_url> <repo_id> <identity> <token> [domains-csv]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build >&2
cmake --preset command >&2
cmake --build --preset command >&2
exec ./build/command/src/credprime "$@"
