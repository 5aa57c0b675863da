#!/usr/bin/env bash
# The installed systemd unit: installed to a prefix chosen at install time, it runs
# torbixd from there with the options of the defaults file installed beside it, and the
# install says that systemd does not look there; under /usr it goes to systemd's own
# folder and reads /etc/default/torbixd. systemd-analyze verify finds nothing, and its
# security exposure is at most 3.5: what no mount namespace of its own costs, so that the
# gocryptfs views it mounts reach the host. Skipped (exit 77) where systemd-analyze is
# missing.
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
# The unit's line KEY=, and the one line of it.
unit_line() {
    local lines
    lines="$(sed -n "s/^$2=//p" "$1")"
    [[ "$(wc -l <<<"$lines")" == 1 ]] || fail "$1: not one $2= line: $lines"
    echo "$lines"
}

prefix="$scratch/prefix"
said="$(cmake --install "$build" --prefix "$prefix" 2>&1 >/dev/null)"
unit="$prefix/lib/systemd/system/torbixd.service"
[[ -f "$unit" ]] || fail "no unit in $prefix/lib/systemd/system"
[[ "$said" == *"torbixd.service goes to $prefix/lib/systemd/system, where systemd does not look"* ]] ||
    fail "the install did not say where the unit went: $said"

exec_start="$(unit_line "$unit" ExecStart)"
# shellcheck disable=SC2016 # the unit's own variable, for systemd to expand
[[ "$exec_start" == "$prefix/sbin/torbixd "*' $TORBIXD_OPTIONS' ]] ||
    fail "ExecStart is not the installed torbixd with TORBIXD_OPTIONS: $exec_start"
[[ "$(unit_line "$unit" EnvironmentFile)" == "-$prefix/etc/default/torbixd" ]] ||
    fail "EnvironmentFile= is not the installed defaults file"
# The variable ExecStart uses is the one the defaults file sets.
grep -q '^TORBIXD_OPTIONS=' "$prefix/etc/default/torbixd" ||
    fail "the defaults file sets no TORBIXD_OPTIONS"

# Under /usr, as a distribution installs it: systemd's own folder, and /etc.
system_dir="$(pkg-config --variable=systemdsystemunitdir systemd)"
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null 2>"$scratch/said"
[[ ! -s "$scratch/said" ]] || fail "the install under /usr said: $(cat "$scratch/said")"
system_unit="$scratch/root$system_dir/torbixd.service"
[[ -f "$system_unit" ]] || fail "no unit in $system_dir under the prefix /usr"
[[ "$(unit_line "$system_unit" EnvironmentFile)" == "-/etc/default/torbixd" ]] ||
    fail "under /usr, EnvironmentFile= is not /etc/default/torbixd"
[[ "$(unit_line "$system_unit" ExecStart)" == "/usr/sbin/torbixd "* ]] ||
    fail "under /usr, ExecStart is not /usr/sbin/torbixd"
[[ -f "$scratch/root/etc/default/torbixd" ]] || fail "no /etc/default/torbixd under /usr"

# The views torbixd mounts reach the host only from the host's mount namespace: no setting
# may give the service one of its own, and the views outlive a torbixd that crashed.
for key in PrivateMounts=yes PrivateMounts=true ProtectSystem ProtectHome PrivateTmp \
    PrivateDevices ProtectKernelTunables ProtectKernelModules ProtectKernelLogs \
    ProtectControlGroups ProtectProc ProcSubset ReadOnlyPaths ReadWritePaths \
    InaccessiblePaths BindPaths BindReadOnlyPaths TemporaryFileSystem MountAPIVFS; do
    ! grep -q "^$key" "$unit" || fail "the unit has $key, which gives it a mount namespace"
done
[[ "$(unit_line "$unit" PrivateMounts)" == no ]] ||
    fail "PrivateMounts= is not no: PrivateNetwork= would bring a mount namespace"
[[ "$(unit_line "$unit" DeviceAllow)" == "/dev/fuse rw" ]] || fail "the unit does not allow /dev/fuse"
[[ "$(unit_line "$unit" KillMode)" == process ]] ||
    fail "KillMode= is not process: the views would die with torbixd"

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
if [[ -z "$score" ]] || ! awk -v s="$score" 'BEGIN { exit !(s <= 3.5) }'; then
    echo "$security"
    echo "the exposure is above 3.5"
    exit 1
fi
