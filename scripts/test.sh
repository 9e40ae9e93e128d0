#!/usr/bin/env bash
# The whole test suite: a plain build, the same suite again under AddressSanitizer+UBSan,
# the concurrency tests under ThreadSanitizer, and the two programs built with clang and libc++.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)

scripts/build.sh plain
(cd build/plain && ctest --output-on-failure -j "$jobs")

scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE browser)

scripts/build.sh tsan
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L concurrency)

scripts/libcxx-check.sh
echo "all tests passed"
