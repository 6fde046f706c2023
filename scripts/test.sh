#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest: the normal build, the
# static release executable (the black-box tests and the release tests), an
# AddressSanitizer+UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded
# parts, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

run_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

run_build build
# The qemu64 entries take their node from the release pass below.
(cd build && ctest --output-on-failure -j "$jobs" -LE qemu64)

# The release: the static executables (the node and its companion) take the black-box tests,
# then the tests that only a release can take (an empty root, bad trusted roots).
scripts/build-release.sh
(cd build && SARNIK_NODE_BINARY="$PWD/../dist/sarnik-node" SARNIK_NODECTL_BINARY="$PWD/../dist/sarnik-nodectl" \
  ctest --output-on-failure -j "$jobs" -L blackbox)
# The harvest and server-link suites with the release under an emulated baseline x86-64 processor
# (qemu64: no SSE4.2, no AVX), so that an instruction outside runtime dispatch fails a test.
(cd build && SARNIK_NODE_BINARY="$PWD/../dist/sarnik-node" ctest --output-on-failure -j "$jobs" -L qemu64)
# The release tests include a self-update of the dynamic build to the release, which must then
# be newer: the same commit is built again with a higher version (only the object file that holds
# the version is compiled again), into a folder of its own so that dist/ keeps the release as
# configured. Its manifest is signed by the test-only key test-a, which the keyed test builds pin.
newer="$(build/sarnik-node -version).1"
SARNIK_VERSION=$newer SARNIK_DIST_DIR=build-release/dist-newer \
  SARNIK_SIGNING_KEY=tests/fixtures/release-keys/test-a.pem scripts/build-release.sh
SARNIK_RELEASE_DIST="$PWD/build-release/dist-newer" SARNIK_NODE_BINARY="$PWD/build/sarnik-node" \
  SARNIK_KEYED_NODE_BINARY="$PWD/build/sarnik-node-keyed" \
  SARNIK_RELEASE_SIGNED_BY="$PWD/tests/fixtures/release-keys/test-a.pub.pem" python3 tests/release/release_test.py

run_build build-asan -DSARNIK_SANITIZE=address -DSARNIK_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")

run_build build-tsan -DSARNIK_SANITIZE=thread -DSARNIK_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp halt_on_error=1" ctest --output-on-failure -j "$jobs" -L threaded)

if [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  run_build build-fuzz -DSARNIK_FUZZ=ON -DSARNIK_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  for target in build-fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    echo "fuzzing $name for ${FUZZ_SECONDS:-5}s"
    corpus=$(mktemp -d)
    cp -r "fuzz/corpus/${name#fuzz_}/." "$corpus" 2>/dev/null || true
    "$target" -max_total_time="${FUZZ_SECONDS:-5}" -max_len=65536 -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 2
    rm -rf "$corpus"
  done
fi
echo "all tests passed"
