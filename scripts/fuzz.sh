#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each for a bounded time, starting
# from its committed corpus. FUZZ_SECONDS (default 60) and BUILD_DIR may be set.
# A finding stops the script; the input is left in the build directory to be kept.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIRVO_WERROR=ON -DKIRVO_FUZZ=ON -DKIRVO_TESTS=OFF
cmake --build "$build"

for fuzzer in "$build"/fuzz/kirvo_*_fuzz; do
    name="$(basename "$fuzzer")"
    target="${name#kirvo_}"
    target="${target%_fuzz}"
    # New inputs go to a scratch corpus; the committed one is only read.
    work="$build/corpus/$target"
    mkdir -p "$work" "$build/findings"
    echo "== $name for ${seconds}s"
    "$fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
        "$work" "fuzz/corpus/$target"
done
