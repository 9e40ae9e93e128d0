#!/usr/bin/env bash
# Builds the launcher and runs it on the bundled demo game.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh plain
exec build/plain/src/app/tamblewick -game-root examples/demo "$@"
