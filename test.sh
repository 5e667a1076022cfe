#!/usr/bin/env bash
# Builds everything and runs every test: the full build (with the plug-in and
# its window tests under Xvfb), the engine libraries under ASan and UBSan, and
# the concurrency stress test under ThreadSanitizer (a build of its own).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps
export CCACHE_SLOPPINESS=time_macros CCACHE_BASEDIR="$PWD"
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_PLUGIN=OFF
cmake --build build-asan -j "$jobs"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON
cmake --build build-tsan -j "$jobs" --target vorn_tests_stress

xvfb_pid=""
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  Xvfb :97 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:97
  sleep 1
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT

status=0
echo "== engine libraries under ASan/UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
echo "== full build"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== concurrency stress test under ThreadSanitizer"
ctest --test-dir build-tsan --output-on-failure || status=1
exit $status
