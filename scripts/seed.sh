#!/usr/bin/env bash
# Installs what the build of the commands needs and is missing, builds
# credprime and kiln-tokens alone (the `command` preset: optimised, no tests)
# and runs one seed
# with the arguments given:
#   scripts/seed.sh <auth_url> <repo_id> <identity> <token> [domains-csv]
# A token of `-` is read from standard input, which reaches credprime
# untouched: on a terminal credprime asks "Token: " with echo off once the
# build is done, and a pipe gives it the piped line:
#   printf '%s\n' "$TOKEN" | bash scripts/seed.sh https://auth.example.com/ my-repo alice@example.com - example.com
set -euo pipefail
cd "$(dirname "$0")/.."

# The set-up steps read nothing from standard input (apt-get and the
# packages' scripts could otherwise take a piped token), and their output
# goes to standard error, so standard output stays credprime's.
bash scripts/install-deps.sh build </dev/null >&2
cmake --preset command </dev/null >&2
cmake --build --preset command </dev/null >&2
exec ./build/command/src/credprime "$@"
