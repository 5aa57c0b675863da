#!/usr/bin/env bash
# Builds the project and runs the main job: `kirvo demo`, which starts its own torbixd on
# a private device directory and state directory in a scratch folder. As root with loop
# devices it encrypts for real, on an ext4 image in a private mount namespace; otherwise
# it runs on the records back end, which encrypts nothing, and says so.
# BUILD_DIR and CMAKE_EXTRA may be set, as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
build="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_EXTRA:-}
cmake --build "$build"
"$build/bin/kirvo" demo
