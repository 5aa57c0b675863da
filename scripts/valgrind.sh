#!/usr/bin/env bash
# Runs every test program of a plain build under valgrind memcheck, the fuzz targets over
# their corpora included: any memory error or leak fails. BUILD_DIR may be set; the build
# is made (or brought up to date) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRVO_WERROR=ON
cmake --build "$build"

# Programs that replace the allocator themselves cannot run under memcheck, which does too.
# The service's own tests (standin_*) are not the library's, and they wait on child
# processes with pidfd_open, a call this valgrind does not know.
skip='allocation_failure_test'

failed=0
while IFS= read -r program; do
    name="$(basename "$program")"
    [[ " $skip " == *" $name "* || "$name" == standin_*_test ]] && continue
    args=()
    if [[ "$name" == kirvo_*_fuzz_replay ]]; then
        target="${name#kirvo_}"
        args=("fuzz/corpus/${target%_fuzz_replay}")
    fi
    log="$build/valgrind-$name.log"
    echo "== valgrind $name"
    # Blocks still reachable at exit (module state, by design) are no leak; lost ones are.
    if ! valgrind --quiet --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect,possible \
        --suppressions=scripts/valgrind.supp "$program" "${args[@]}" >"$log" 2>&1; then
        echo "!! $name failed under valgrind; the end of $log:"
        tail -n 40 "$log"
        failed=1
    fi
done < <(find "$build" -type f -executable \( -name '*_test' -o -name 'kirvo_*_fuzz_replay' \) |
    sort)
exit "$failed"
