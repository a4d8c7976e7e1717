#!/usr/bin/env bash
# Installs what is missing, checks the C++ layout, then builds and runs
# every test:
#   1. the debug build with AddressSanitizer and UndefinedBehaviorSanitizer,
#      the whole suite, the Secret Service tests inside a private D-Bus
#      session with an unlocked throw-away keyring;
#   2. the release build of the command and the allocator's tests, which run
#      on mimalloc only outside sanitizer builds; a smoke run of the
#      benchmarks (each step once, no thresholds); then the installed tree,
#      the example program built against it, and the two Debian packages
#      with lintian (scripts/ci-ecosystem.sh);
#   3. the runtime's tests (its pools, its asynchronous mutex) under
#      ThreadSanitizer;
#   4. the Windows build, cross-compiled with MinGW-w64: the whole suite and
#      the end-to-end runs of credprime.exe under Wine.
#
# The steps that run part of the suite select tests by their CTest labels,
# which kiln_add_tests derives from where each test lives
# (cmake/KilnOptions.cmake), and build them through the target of the same
# label (kiln_tests_<label>): a new test of an area joins its runs without
# being named here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The layout is .clang-format's, checked before anything is built. The
# formatter is pinned: another version lays the same code out differently.
echo "== format: every C++ file as .clang-format lays it out"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-14 --dry-run --Werror --style=file

run_suite() {
  local preset=$1
  echo "== $preset: build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  # One test at a time: the Secret Service tests share one keyring, and one
  # of them locks it.
  bash scripts/with-keyring.sh ctest --preset "$preset"
  # Every test carries a label, or a run that selects by label could miss it.
  unlabelled=$(ctest --preset "$preset" -N --label-exclude . | grep -c '^ *Test *#' || true)
  if [ "$unlabelled" != 0 ]; then
    echo "tests without a label:" >&2
    ctest --preset "$preset" -N --label-exclude . >&2
    exit 1
  fi
}

run_suite debug

echo "== release: allocator on mimalloc"
cmake --preset release
cmake --build --preset release --target credprime kiln_tests_allocator
ctest --preset release --label-regex '^allocator$'

echo "== release: benchmarks, smoke run"
bash bench/run.sh --smoke

echo "== release: install, example, Debian packages, lintian"
bash scripts/ci-ecosystem.sh build/release

echo "== tsan: the runtime's tests"
cmake --preset tsan
cmake --build --preset tsan --target kiln_tests_runtime
ctest --preset tsan --label-regex '^runtime$'

echo "== windows: cross build, tests and end-to-end runs under Wine"
bash scripts/windows/test.sh
