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

debs=()
for package in "${packages[@]}"; do
    debs+=("$out/${package}_${version}_$(dpkg --print-architecture).deb")
done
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
for path in /etc/systemd/system/multi-user.target.wants/torbixd.service /var/lib/torbixd; do
    [[ ! -e "$path" && ! -L "$path" ]] || fail "left after the purge: $path"
done
exit "$failed"
