#!/usr/bin/env bash
# Builds the launcher and the publisher's tool (no tests: scripts/test.sh builds those) and runs
# the launcher on the bundled demo game.
set -euo pipefail
cd "$(dirname "$0")/.."
TAMBLE_TARGETS="tamblewick tamblewick-publish" scripts/build.sh plain
exec build/plain/src/app/tamblewick -game-root examples/demo "$@"
