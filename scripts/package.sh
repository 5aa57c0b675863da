#!/usr/bin/env bash
# Builds the Debian packages from a copy of the tree (tests off), checks them with lintian
# (no error, no warning), installs them on this machine, tries what each ships, purges
# them and checks that nothing of theirs is left. Needs root (it installs packages) and
# the tools of scripts/deps.sh --all. The .debs are left in OUT (default: build-deb/).
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${OUT:-build-deb}")"
packages=(libkirvo1 libkirvo-dev kirvo torbixd)

if [[ "$(id -u)" != 0 ]]; then
    echo "scripts/package.sh installs packages: run it as root" >&2
    exit 1
fi
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
        echo "$package is installed already: purge it first" >&2
        exit 1
    fi
done

# Tracked and new files alike, never the build trees.
rm -rf "$out"
mkdir -p "$out/kirvo"
git ls-files --cached --others --exclude-standard -z | tar -c --null -T - | tar -x -C "$out/kirvo"
echo "== dpkg-buildpackage in $out/kirvo"
(cd "$out/kirvo" &&
    DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
    tail -n 50 "$out/build.log"
    exit 1
}
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
changes="$out/kirvo_${version}_$(dpkg --print-architecture).changes"

echo "== lintian"
lintian --fail-on error,warning "$changes"
# Built with Debian's hardening flags (dpkg-buildflags), which add checks of their own.
if grep -E '(warning|error):' "$out/build.log"; then
    echo "the package build gives warnings"
    exit 1
fi

debs=()
for package in "${packages[@]}"; do
    debs+=("$out/${package}_${version}_$(dpkg --print-architecture).deb")
done
# Debian's helpers start and stop services through invoke-rc.d, which asks policy-rc.d
# first; a container's (exit 101) forbids every action. For this run one that allows them
# is bound over it, and taken away at exit, so that the maintainer scripts' starts and
# stops are tried as on a machine.
policy=/usr/sbin/policy-rc.d
helpers_act=1
if [[ -e "$policy" ]] && ! "$policy" torbixd start >/dev/null 2>&1; then
    printf '#!/bin/sh\nexit 0\n' >"$out/policy-rc.d"
    chmod 755 "$out/policy-rc.d"
    if mount --bind "$out/policy-rc.d" "$policy"; then
        trap 'umount "$policy"' EXIT
    else
        helpers_act=0
        echo "$policy forbids starting services and cannot be set aside: the maintainer" \
            "scripts' starts and stops are not tried, only the init script by hand"
    fi
fi
echo "== installing ${packages[*]}"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${debs[@]}" >"$out/install.log"
shipped="$out/shipped"
for package in "${packages[@]}"; do
    dpkg -L "$package"
done | sort -u >"$shipped"

failed=0
fail() {
    echo "$*"
    failed=1
}
kirvo --version || fail "kirvo --version failed"
/usr/sbin/torbixd --version || fail "torbixd --version failed"
# kirvo finds the library without a run path: the call is made, and fails for want of a
# device.
answer="$(KIRVO_DEVICE_DIR="$out/no-devices" kirvo --json status / || true)"
[[ "$answer" =~ \"call\":\ *\"AccessTest\" ]] || fail "kirvo does not load the installed library: $answer"
man -w kirvo torbixd libkirvo || fail "man -w does not find the pages"
[[ "$(MANWIDTH=300 man 3 AddEncryptionKey 2>/dev/null | col -b)" == *"libkirvo, AddEncryptionKey"* ]] ||
    fail "man 3 AddEncryptionKey does not open libkirvo(3)"
unit="$(pkg-config --variable=systemdsystemunitdir systemd)/torbixd.service"
if [[ ! -f "$unit" ]] || ! dpkg -S "$unit" >/dev/null; then
    fail "torbixd's unit is not $unit"
fi
grep -qx 'EnvironmentFile=-/etc/default/torbixd' "$unit" || fail "the unit does not read /etc/default/torbixd"
grep -qx /etc/default/torbixd <(dpkg-query -W -f='${Conffiles}\n' torbixd | awk '{ print $1 }') ||
    fail "/etc/default/torbixd is not a conffile"

# A host built with the installed package alone, by pkg-config.
host="$out/host"
mkdir -p "$host"
cp tests/standin/outside_host/host.c "$host/"
# shellcheck disable=SC2046
cc -o "$host/host" "$host/host.c" $(pkg-config --cflags --libs kirvo) ||
    fail "a host does not build with pkg-config --cflags --libs kirvo"
KIRVO_DEVICE_DIR="$out/no-devices" "$host/host" >/dev/null || fail "the host built against the package fails"

# pkg-config knows the system's folders when kirvo.pc names them whole: no -I, no -L.
[[ "$(pkg-config --cflags --libs kirvo | xargs)" == "-lkirvo" ]] ||
    fail "kirvo.pc's flags are not canonical: $(pkg-config --cflags --libs kirvo)"

kirvo_group="$(getent group kirvo)" || fail "the package made no group kirvo"
(( $(cut -d: -f3 <<<"$kirvo_group") < 1000 )) || fail "kirvo is not a system group: $kirvo_group"
sed -n 's/^#\(TORBIXD_OPTIONS=.*\)/\1/p' /etc/default/torbixd | grep -q -- '--group=kirvo' ||
    fail "/etc/default/torbixd does not show --group=kirvo"

# torbixd as a service, started, stopped and restarted by the init script, with the
# options of /etc/default/torbixd; and refusing a --volume that names no mount.
# A torbixd process, not the zombie of one (this machine's PID 1 may reap none).
running() { [[ -n "$1" && "$(ps -o comm=,stat= -p "$1")" =~ ^torbixd\ +[^Z] ]]; }
service_pid() { cat /run/torbixd.pid 2>/dev/null; }
torbixd_pid=""
if [[ -d /run/systemd/system ]]; then
    echo "systemd runs here: /etc/init.d/torbixd hands over to torbixd.service, not tried"
else
    echo "== torbixd under its init script"
    if (( helpers_act )); then
        running "$(service_pid)" || fail "the package did not start torbixd"
    else
        /etc/init.d/torbixd start || fail "/etc/init.d/torbixd start failed"
    fi
    /etc/init.d/torbixd status || fail "/etc/init.d/torbixd status: not running after the start"
    torbixd_pid="$(service_pid)"
    [[ -S /run/kirvo/TORBIX ]] || fail "no /run/kirvo/TORBIX"
    grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4} torbixd: serving ' \
        /var/log/torbixd.log || fail "/var/log/torbixd.log has no timed start line"
    [[ "$(stat -c %a /var/log/torbixd.log)" == 600 ]] || fail "/var/log/torbixd.log is not 0600"
    # A second start finds it running and leaves it be.
    /etc/init.d/torbixd start || fail "a second start failed"
    [[ "$(service_pid)" == "$torbixd_pid" ]] || fail "a second start started another torbixd"
    /etc/init.d/torbixd stop || fail "/etc/init.d/torbixd stop failed"
    /etc/init.d/torbixd status && fail "status says running after the stop"
    ! running "$torbixd_pid" || fail "torbixd $torbixd_pid still runs after the stop"
    [[ ! -e /run/torbixd.pid && ! -e /run/kirvo/TORBIX ]] || fail "the stop left its pid file or sockets"
    /etc/init.d/torbixd start || fail "the start after the stop failed"
    torbixd_pid="$(service_pid)"
    /etc/init.d/torbixd restart || fail "/etc/init.d/torbixd restart failed"
    running "$(service_pid)" && [[ "$(service_pid)" != "$torbixd_pid" ]] ||
        fail "the restart did not start a new torbixd"
    ! running "$torbixd_pid" || fail "the restart left the old torbixd running"
    torbixd_pid="$(service_pid)"
    if (( helpers_act )); then
        # An upgrade (here a reinstall) restarts it, as dh_installinit's scripts do.
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --reinstall \
            "$out/torbixd_${version}_$(dpkg --print-architecture).deb" >>"$out/install.log"
        running "$(service_pid)" && [[ "$(service_pid)" != "$torbixd_pid" ]] ||
            fail "reinstalling torbixd did not restart it"
        torbixd_pid="$(service_pid)"
    fi

    # An options file that names a volume that is not there: the start fails at once,
    # saying why, and nothing is left running.
    /etc/init.d/torbixd stop
    cp /etc/default/torbixd "$out/torbixd.default"
    echo 'TORBIXD_OPTIONS="--volume=/nonexistent"' >>/etc/default/torbixd
    SECONDS=0
    if refused="$(/etc/init.d/torbixd start 2>&1)"; then
        fail "the init script started torbixd with --volume=/nonexistent"
    fi
    [[ "$refused" == *"--volume /nonexistent names no mount"* ]] ||
        fail "the failed start does not say why: $refused"
    (( SECONDS < 10 )) || fail "the failed start took ${SECONDS}s"
    ! running "$(service_pid)" || fail "torbixd runs with --volume=/nonexistent"
    cp "$out/torbixd.default" /etc/default/torbixd
    set +e
    /usr/sbin/torbixd --device-dir "$out/dev" --state-dir "$out/state" --volume=/nonexistent \
        2>"$out/refused.log"
    status=$?
    set -e
    [[ "$status" == 1 ]] && grep -q -- '--volume /nonexistent names no mount' "$out/refused.log" ||
        fail "torbixd --volume=/nonexistent: exit $status, $(cat "$out/refused.log")"
    # With the group of the documented example.
    echo 'TORBIXD_OPTIONS="--group=kirvo --volume=/srv --volume=/home"' >>/etc/default/torbixd
    /etc/init.d/torbixd start || fail "the documented example's options do not start torbixd"
    [[ "$(stat -c %G:%a /run/kirvo/TORBIX)" == kirvo:660 ]] ||
        fail "TORBIX is $(stat -c %G:%a /run/kirvo/TORBIX), not kirvo:660"
    cp "$out/torbixd.default" /etc/default/torbixd
    torbixd_pid="$(service_pid)"
    if (( ! helpers_act )); then
        # Without the maintainer scripts' stop the purge would leave it running.
        /etc/init.d/torbixd stop
    fi
fi

# The backup and restore of README's "Backup and restore", for gocryptfs: a covered folder
# backed up from its volume, seen without its views through a bind mount, with tar and
# the trusted.* attributes, restored onto another volume, opens there with the key
# string; restored without the volume's salt it is refused, naming the salt. The
# installed torbixd, on tmpfs volumes of this run's own, served in a folder of its own.
round_trip() {
    local rt="$out/round-trip" volume
    mkdir -p "$rt"
    for volume in a b c raw; do
        mkdir -p "$rt/$volume"
    done
    for volume in a b c; do
        mount -t tmpfs -o size=64m tmpfs "$rt/$volume" || return 1
    done
    export KIRVO_DEVICE_DIR="$rt/dev"
    printf 'the key string' >"$rt/key"
    serve() {
        start-stop-daemon --start --quiet --background --make-pidfile --pidfile "$rt/pid" \
            --name torbixd --exec /usr/sbin/torbixd --output "$rt/log" --notify-await \
            --notify-timeout 60 -- --device-dir "$rt/dev" --state-dir "$rt/state" \
            --backend gocryptfs "$@"
    }
    unserve() {
        start-stop-daemon --stop --quiet --retry=TERM/30/KILL/5 --pidfile "$rt/pid" \
            --name torbixd --remove-pidfile
    }
    serve --volume "$rt/a" --volume "$rt/b" || { cat "$rt/log"; return 1; }
    mkdir "$rt/a/reports"
    echo "the figures" >"$rt/a/reports/q1.txt"
    kirvo add-key --key-file="$rt/key" && kirvo cover "$rt/a/reports" || return 1
    grep -rq "the figures" "$rt/a/.torbixd-covers" && { echo "the cipher folder holds plaintext"; return 1; }

    # The backup, as the README gives it.
    mount --bind "$rt/a" "$rt/raw"
    tar --xattrs --xattrs-include='*' -C "$rt/raw" -cpf "$rt/backup.tar" .torbixd-covers reports
    umount "$rt/raw"
    tar -xOf "$rt/backup.tar" | grep -q "the figures" && { echo "the backup holds plaintext"; return 1; }

    # Restored onto another volume, with torbixd stopped: the salt is read at start.
    unserve
    tar --xattrs --xattrs-include='*' -C "$rt/b" -xpf "$rt/backup.tar"
    serve --volume "$rt/a" --volume "$rt/b" || { cat "$rt/log"; return 1; }
    kirvo add-key --key-file="$rt/key" || return 1
    [[ "$(cat "$rt/b/reports/q1.txt" 2>&1)" == "the figures" ]] ||
        { echo "the restored folder does not open"; tail -n 5 "$rt/log"; return 1; }
    [[ "$(kirvo status "$rt/b/reports")" == *"covered, key loaded"* ]] || return 1

    # Without the salt.
    unserve
    tar --xattrs --xattrs-include='*' -C "$rt/c" -xpf "$rt/backup.tar" --exclude=.torbixd-covers/salt
    if serve --volume "$rt/c" 2>/dev/null; then
        echo "torbixd started on a restore without the salt"
        return 1
    fi
    grep -q 'salt is missing or short: no key opens its covers' "$rt/log" ||
        { echo "the refusal does not name the salt:"; tail -n 3 "$rt/log"; return 1; }
}
if ! command -v gocryptfs >/dev/null || [[ ! -c /dev/fuse ]]; then
    echo "gocryptfs or /dev/fuse missing: the gocryptfs backup and restore is not tried"
else
    echo "== gocryptfs: backup and restore"
    round_trip || fail "the gocryptfs backup and restore does not round-trip"
    start-stop-daemon --stop --quiet --retry=TERM/30/KILL/5 --pidfile "$out/round-trip/pid" \
        --name torbixd --remove-pidfile || true
    for volume in raw a b c; do
        umount "$out/round-trip/$volume" 2>/dev/null || umount -l "$out/round-trip/$volume" 2>/dev/null || true
    done
    unset KIRVO_DEVICE_DIR
fi

echo "== purging"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y "${packages[@]}" >"$out/purge.log"
for package in "${packages[@]}"; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed" ||
        fail "$package is still installed"
done
# Every file the packages shipped is gone; folders may stay when others share them.
while read -r path; do
    if [[ -e "$path" || -L "$path" ]] && [[ ! -d "$path" ]]; then
        fail "left after the purge: $path"
    fi
done <"$shipped"
for path in /etc/systemd/system/multi-user.target.wants/torbixd.service /var/lib/torbixd \
    /var/log/torbixd.log /run/torbixd.pid /run/kirvo /etc/rc?.d/[SK][0-9][0-9]torbixd; do
    [[ ! -e "$path" && ! -L "$path" ]] || fail "left after the purge: $path"
done
! running "$torbixd_pid" || fail "torbixd $torbixd_pid still runs after the purge"
exit "$failed"
