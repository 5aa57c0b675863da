#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench) and runs them, writing the results
# with the machine and the date to docs/benchmarks.md and the plots to docs/benchmarks/;
# the document's hand-written findings stay. The folder and volume benchmarks mount in a
# private namespace and so need root; elsewhere they are reported as skipped.
#
# Every figure is a ratio of medians over BENCH_REPETITIONS (10) repetitions of each
# benchmark, interleaved at random in one run, with the least and greatest ratio of the
# i-th repetitions. The library's benchmarks run pinned to one CPU (BENCH_CPU, the last
# by default), torbixd's back ends, the conversion, gocryptfs and the engines to four
# (BENCH_SERVER_CPUS), and the servers against their clients to six: the server's two,
# its clients' four.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --bench
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRVO_WERROR=ON
cmake --build "$build" --target kirvo_overhead_bench kirvo_volume_bench kirvo_standin_bench \
    kirvo_syscalls kirvo_backend_bench kirvo_conversion_bench kirvo_gocryptfs_bench \
    kirvo_engines_bench

out=docs/benchmarks.md
plots=docs/benchmarks
results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results" "$plots"
last=$(($(nproc) - 1))
cpu="${BENCH_CPU:-$last}"
server_cpus="${BENCH_SERVER_CPUS:-$((last > 3 ? last - 3 : 0))-$last}"
clients_cpus="$((last > 5 ? last - 5 : 0))-$last"
repetitions="${BENCH_REPETITIONS:-10}"

echo "== system calls per export"
strace -f -qq -o "$results/syscalls.strace" "$build/bench/kirvo_syscalls"
awk -f scripts/syscalls.awk "$results/syscalls.strace" >"$results/syscalls.md"

for bench in overhead volume standin backend conversion gocryptfs engines; do
    echo "== kirvo_${bench}_bench"
    cpus="$cpu"
    [[ "$bench" == backend || "$bench" == conversion || "$bench" == gocryptfs ||
        "$bench" == engines ]] &&
        cpus="$server_cpus"
    [[ "$bench" == standin ]] && cpus="$clients_cpus"
    taskset -c "$cpus" "$build/bench/kirvo_${bench}_bench" \
        --benchmark_min_time="${BENCH_MIN_TIME:-0.5}" --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true --benchmark_color=false \
        --kirvo_ratios="$results/$bench.md" 2> >(tee "$results/$bench.log" >&2)
done

# One plot per series: the measured and its baseline against the series' x, log-log.
plot() { # name, title, x label, y label
    [[ -s "$results/$1.dat" ]] || return 0
    gnuplot <<PLOT
set terminal svg size 640,400 dynamic font "sans,11"
set output "$plots/$1.svg"
set title "$2"
set xlabel "$3"
set ylabel "$4"
set logscale xy
set key top left
set grid
plot "$results/$1.dat" using 1:2 with linespoints title "measured", \
     "$results/$1.dat" using 1:3 with linespoints title "baseline"
PLOT
}
plot volume "First volume call after a mount change (median)" "mounts" "µs"
plot standin_rate_per_call "torbixd, a connection per call" "clients" "calls/s"
plot standin_rate_kept "torbixd, kept connections" "clients" "calls/s"
plot standin_p99_per_call "torbixd, a connection per call: p99" "clients" "µs"
plot standin_p99_kept "torbixd, kept connections: p99" "clients" "µs"
plot flood "torbixd flood: a round of 256 cover changes (median)" "covers held" "µs"
plot conversion_small_cover "Many small files, cover, against the cp-a route, caches dropped (median)" "MiB in the tree" "µs"
plot conversion_small_uncover "Many small files, uncover, against the cp-a route, caches dropped (median)" "MiB in the tree" "µs"
plot conversion_large_cover "A few large files, cover, against the cp-a route, caches dropped (median)" "MiB in the tree" "µs"
plot conversion_large_uncover "A few large files, uncover, against the cp-a route, caches dropped (median)" "MiB in the tree" "µs"

image() { # name, text
    [[ -f "$plots/$1.svg" ]] && printf '\n![%s](benchmarks/%s.svg)\n' "$2" "$1"
    return 0
}

{
    echo "# Benchmarks"
    echo
    echo "Written by \`scripts/bench.sh\`; each table comes from one run of its program."
    echo
    echo "- Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs, shared"
    echo "- Kernel: $(uname -r)"
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Build: RelWithDebInfo (-O2); the library's benchmarks pinned to CPU $cpu,"
    echo "  torbixd's back ends and the conversions to CPUs $server_cpus, torbixd and the"
    echo "  bare server with their clients to CPUs $clients_cpus (the server two of them)"
    echo "- Each figure: the ratio of the medians of $repetitions repetitions, interleaved at"
    echo "  random in one run, and the least and greatest ratio of the i-th repetitions"
    echo
    echo "### System calls per export (strace, the calling thread, trace to /dev/null)"
    echo
    echo "A key command makes 8: socket, connect, the peer's credentials, send, a poll that"
    echo "bounds the wait for the reply and its receive, close, one write of the trace; a folder"
    echo "command 10: also the path's statx, which tells its mount, and the mount-change poll."
    echo "The device directory's verdict is kept by the process, so it costs no call after the"
    echo "first. AccessTest keeps its volume open, so it has no close of the device. The floor"
    echo "of the overhead tables makes as many: it bounds its receive by the socket's timeout,"
    echo "one setsockopt, and the receive itself blocks."
    echo
    cat "$results/syscalls.md"
    cat "$results/overhead.md"
    cat "$results/volume.md"
    image volume "First volume call after a mount change"
    cat "$results/standin.md"
    image flood "torbixd flood: time per round of 256 cover changes"
    image standin_rate_per_call "torbixd throughput, a connection per call"
    image standin_rate_kept "torbixd throughput, kept connections"
    image standin_p99_per_call "torbixd p99, a connection per call"
    image standin_p99_kept "torbixd p99, kept connections"
    cat "$results/backend.md"
    cat "$results/conversion.md"
    image conversion_small_cover "Many small files, cover, against the cp-a route, by the tree's size"
    image conversion_small_uncover "Many small files, uncover, against the cp-a route, by the tree's size"
    image conversion_large_cover "A few large files, cover, against the cp-a route, by the tree's size"
    image conversion_large_uncover "A few large files, uncover, against the cp-a route, by the tree's size"
    cat "$results/gocryptfs.md"
    cat "$results/engines.md"
    echo
    # The findings are written by hand and kept from one run to the next.
    sed -n '/^## Findings/,$p' "$out" 2>/dev/null || true
} >"$out.new"
mv "$out.new" "$out"
echo "wrote $out"
