#!/usr/bin/env bash
# The whole test suite: a plain build and its tests (among them the publishing flow: a small game
# shipped with its Linux packages, its macOS app cross-built and checked, and its update base), the
# Linux packages (scripts/deb-check.sh, and two games side by side: scripts/two-games-check.sh),
# the same suite again under AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer,
# the two programs built with clang and libc++, the publisher's tool compiled for macOS, and a
# short run of every fuzz target.
#   scripts/test.sh --quick   the plain build's unit and integration tests only (the inner loop:
#                             no publishing flow, sanitizers, packages, macOS app or fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
# The macOS cross build runs on Linux x86-64 (its compiler comes from npm for that system).
cross_mac=0
[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] && cross_mac=1

scripts/build.sh plain
if [ $quick = 1 ]; then
  (cd build/plain && ctest --output-on-failure -j "$jobs" -LE flow)
  echo "quick tests passed (the whole suite: scripts/test.sh)"
  exit 0
fi
(cd build/plain && ctest --output-on-failure -j "$jobs")

# The Linux packages: built, checked, installed, started from the menu's command and removed;
# then a second game's package beside the demo's, both running at once.
scripts/deb-check.sh
scripts/two-games-check.sh

scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE browser)

# Only the programs of the concurrency tests (and what they start) are built for ThreadSanitizer:
# the tsan preset builds the target concurrency-tests, made from the tests' `concurrency` label.
scripts/build.sh tsan
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L concurrency)

scripts/libcxx-check.sh
# The players' macOS app is cross-built and checked by the publishing flow test of the plain suite
# (scripts/ship.sh on a small game: its Linux packages, its app for both processors, its update
# base). The publisher's tool, which no app carries, is compiled for macOS on both processors as a
# check that it builds on a publisher's Mac (the cross toolchain installs itself outside the
# checkout when missing).
[ $cross_mac = 0 ] || scripts/build-macos.sh --compile-check tools
scripts/fuzz.sh all 5
echo "all tests passed"
