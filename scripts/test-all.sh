#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. the debug build with AddressSanitizer and UndefinedBehaviorSanitizer,
#      the whole suite, the Secret Service tests inside a private D-Bus
#      session with an unlocked throw-away keyring;
#   2. the release build of the command and the allocator's tests, which run
#      on mimalloc only outside sanitizer builds; a smoke run of the
#      benchmarks (each step once, no thresholds); then the installed tree,
#      the example program built against it, and the two Debian packages
#      with lintian (scripts/ci-ecosystem.sh);
#   3. the runtime and asynchronous mutex tests under ThreadSanitizer;
#   4. the Windows build, cross-compiled with MinGW-w64: the whole suite and
#      the end-to-end runs of credprime.exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

run_suite() {
  local preset=$1
  echo "== $preset: build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  # One test at a time: the Secret Service tests share one keyring, and one
  # of them locks it.
  bash scripts/with-keyring.sh ctest --preset "$preset"
}

run_suite debug

echo "== release: allocator on mimalloc"
cmake --preset release
cmake --build --preset release --target credprime allocator_test allocator_process_test allocator_probe
ctest --preset release -R 'Allocator|HeapTest|EntryPoint|Tracking|Unwritable'

echo "== release: benchmarks, smoke run"
bash bench/run.sh --smoke

echo "== release: install, example, Debian packages, lintian"
bash scripts/ci-ecosystem.sh build/release

echo "== tsan: runtime and mutex tests"
cmake --preset tsan
cmake --build --preset tsan --target runtime_test async_mutex_test compute_pool_test runtime_posix_test
ctest --preset tsan -R 'Runtime|SubmitBlocking|BlockingPool|AsyncMutex|ComputePool|CurrentThread'

echo "== windows: cross build, tests and end-to-end runs under Wine"
bash scripts/windows/test.sh
