#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs one
# seed with the arguments given:
#   scripts/seed.sh <auth_url> <repo_id> <identity> <token> [domains-csv]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
cmake --preset release >&2
cmake --build --preset release --target credprime >&2
exec ./build/release/src/credprime "$@"
