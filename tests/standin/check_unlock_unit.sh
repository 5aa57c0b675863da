#!/usr/bin/env bash
# kirvo-unlock.service as installed: beside torbixd.service, a oneshot after torbixd and
# the network, running the installed kirvo unlock within a time limit, and clean for
# systemd-analyze verify. Skipped (exit 77) where systemd-analyze is missing.
set -euo pipefail
build="$1"
scratch="$2"
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is missing (Debian package systemd)"
    exit 77
fi
rm -rf "$scratch"
fail() {
    echo "$*"
    exit 1
}
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null 2>&1
unit="$prefix/lib/systemd/system/kirvo-unlock.service"
[[ -f "$unit" ]] || fail "no kirvo-unlock.service in $prefix/lib/systemd/system"
line() { sed -n "s/^$1=//p" "$unit"; }
[[ "$(line Type)" == oneshot ]] || fail "Type= is not oneshot"
[[ "$(line ExecStart)" == "$prefix/bin/kirvo unlock" ]] ||
    fail "ExecStart is not the installed kirvo unlock: $(line ExecStart)"
after="$(line After)"
[[ " $after " == *" torbixd.service "* && " $after " == *" network-online.target "* ]] ||
    fail "After= lacks torbixd.service or network-online.target: $after"
[[ "$(line TimeoutStartSec)" =~ ^[0-9]+(min|s)?$ ]] || fail "no time limit"

# verify looks for the units it is ordered after beside it.
cp "$prefix/lib/systemd/system/torbixd.service" "$scratch/"
cp "$unit" "$scratch/"
verify="$(cd "$scratch" && MANPATH="$prefix/share/man" systemd-analyze verify \
    "$scratch/kirvo-unlock.service" 2>&1)" || {
    echo "systemd-analyze verify failed:"; echo "$verify"; exit 1
}
[[ -z "$verify" ]] || { echo "systemd-analyze verify is not clean:"; echo "$verify"; exit 1; }
