#!/usr/bin/env bash
# Cross-builds KIRVO.dll and its tests for 64-bit Windows with MinGW-w64, then runs them
# under Wine in a fresh prefix that is removed afterwards. BUILD_DIR may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --windows
build="${BUILD_DIR:-build-windows}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRVO_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build "$build"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/kirvo-wine.XXXXXX")"
drive_d="$(mktemp -d "${TMPDIR:-/tmp}/kirvo-drive-d.XXXXXX")"
cleanup() {
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    rm -rf "$prefix" "$drive_d"
}
trap cleanup EXIT

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs only: no display, so no window can open.
unset DISPLAY WAYLAND_DISPLAY
echo "== fresh Wine prefix in $prefix"
cmake/wine-run.sh wineboot --init
# A second drive for the resolution tests, D: on a temporary folder. Wine names the
# volumes of the drives it finds when it starts, so the prefix is let stop first.
ln -s "$drive_d" "$prefix/dosdevices/d:"
wineserver --wait
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_EXTRA:-}
