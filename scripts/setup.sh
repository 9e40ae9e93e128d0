#!/usr/bin/env bash
# Installs what building and testing need: Debian's packages (apt) or Homebrew's on macOS
# (clang with its libFuzzer runtime for scripts/fuzz.sh among them), and the browser-test
# driver from npm (it drives the system's Chromium; no browser download).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(uname)" = Darwin ]; then
  brew install cmake ninja boost openssl@3 googletest node wrk nginx llvm
else
  packages=(
    build-essential cmake ninja-build pkg-config git ca-certificates
    libboost1.81-dev libssl-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
    python3 chromium xvfb nginx-light wrk hyperfine openssl procps curl faketime
    clang clang-14 libclang-rt-14-dev libc++-dev libc++abi-dev
    file lintian desktop-file-utils x11-utils libglib2.0-bin
    llvm   # llvm-objdump and llvm-lipo: the macOS app's build and check (scripts/build-macos.sh)
  )
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js may come from elsewhere than Debian (with npm inside); only add Debian's when absent.
  command -v npm >/dev/null || missing+=(nodejs npm)
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
