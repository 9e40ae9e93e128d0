#!/usr/bin/env bash
# The whole test suite: a plain build, the Linux packages (scripts/deb-check.sh), the same suite
# again under AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer, the two
# programs built with clang and libc++, the macOS app cross-built and checked, and a short run of
# every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
# The macOS cross build runs on Linux x86-64 (its compiler comes from npm for that system).
cross_mac=0
[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] && cross_mac=1

# Every shipped source compiles for macOS on both processors (quick; the cross toolchain installs
# itself outside the checkout on the first run).
[ $cross_mac = 0 ] || scripts/build-macos.sh --compile-check

scripts/build.sh plain
(cd build/plain && ctest --output-on-failure -j "$jobs")

# The Linux packages: built, checked, installed, started from the menu's command and removed.
scripts/deb-check.sh

scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE browser)

# Only the programs of the concurrency tests (and what they start) are built for ThreadSanitizer.
tsan_targets="manifest_concurrency_test store_concurrency_test update_concurrency_test"
tsan_targets+=" app_concurrency_test publish_test"
TAMBLE_TARGETS="$tsan_targets" scripts/build.sh tsan
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L concurrency)

scripts/libcxx-check.sh
# The players' macOS app, cross-built from the demo and checked (scripts/check-macos-app.sh).
[ $cross_mac = 0 ] || scripts/build-macos.sh
scripts/fuzz.sh all 5
echo "all tests passed"
