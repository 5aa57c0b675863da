#!/usr/bin/env bash
# The installed systemd unit: installed to a prefix chosen at install time, it runs
# torbixd from there; systemd-analyze verify finds nothing, and its security exposure is
# at most 3.0. Skipped (exit 77) where systemd-analyze is missing.
set -euo pipefail
build="$1"
scratch="$2"
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is missing (Debian package systemd)"
    exit 77
fi
rm -rf "$scratch"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/torbixd.service"

exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
if [[ "$exec_start" != "$prefix/bin/torbixd "* ]]; then
    echo "ExecStart is not the installed torbixd: $exec_start"
    exit 1
fi

# The unit's Documentation= names these pages: man must find them where they went.
verify="$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1)" || {
    echo "systemd-analyze verify failed:"; echo "$verify"; exit 1
}
if [[ -n "$verify" ]]; then
    echo "systemd-analyze verify is not clean:"; echo "$verify"; exit 1
fi

security="$(systemd-analyze security --offline=true "$unit" 2>&1 || true)"
score="$(sed -n 's/.*Overall exposure level for torbixd.service: \([0-9.]*\).*/\1/p' \
    <<<"$security")"
echo "exposure: $score"
if [[ -z "$score" ]] || ! awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }'; then
    echo "$security"
    echo "the exposure is above 3.0"
    exit 1
fi
