#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench) and runs them, writing the results
# with the machine and the date to docs/benchmarks.md; its hand-written findings stay.
# The folder and volume benchmarks mount in a private namespace and so need root;
# elsewhere they are reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRVO_WERROR=ON
cmake --build "$build" --target kirvo_overhead_bench kirvo_volume_bench kirvo_standin_bench \
    kirvo_backend_bench

out=docs/benchmarks.md
results="$build/bench-results"
mkdir -p "$results"
for bench in overhead volume standin backend; do
    echo "== kirvo_${bench}_bench"
    "$build/bench/kirvo_${bench}_bench" --benchmark_min_time="${BENCH_MIN_TIME:-1}" \
        --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --kirvo_ratios="$results/$bench.md" 2> >(tee "$results/$bench.log" >&2)
done

{
    echo "# Benchmarks"
    echo
    echo "Written by \`scripts/bench.sh\`; each table comes from one run of its program."
    echo
    echo "- Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs"
    echo "- Kernel: $(uname -r)"
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Build: RelWithDebInfo (-O2), trace to /dev/null; times are real time per call,"
    echo "  the mean of 3 repetitions"
    cat "$results/overhead.md" "$results/volume.md" "$results/standin.md" "$results/backend.md"
    echo
    # The findings are written by hand and kept from one run to the next.
    sed -n '/^## Findings/,$p' "$out" 2>/dev/null || true
} >"$out.new"
mv "$out.new" "$out"
echo "wrote $out"
