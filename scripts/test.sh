#!/usr/bin/env bash
# Builds the project and runs every test. BUILD_DIR and CMAKE_EXTRA may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
build="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRVO_WERROR=ON ${CMAKE_EXTRA:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
