#!/usr/bin/env bash
# Installs the Debian packages that are missing for what the caller is about to do.
#   scripts/deps.sh          building and testing on Linux
#   scripts/deps.sh --windows  the Windows cross build and Wine (scripts/test-windows.sh)
#   scripts/deps.sh --all    also the Windows cross build, Wine, fuzzing, valgrind and the
#                            Debian packages (scripts/package.sh)
#   scripts/deps.sh --bench  also what the benchmarks count and plot with, and the git
#                            and SQLite that the engines benchmark runs
# Installing needs root; otherwise the missing packages are named and the script fails.
set -euo pipefail

# The cross build takes the kernel headers and ntoskrnl's import library for torbix.sys
# from mingw-w64-x86-64-dev, which the compiler brings; kirvo.exe's JSON comes from
# Debian's headers-only nlohmann-json3-dev. The Clevis bindings' tests run the real
# clevis against Tang servers (tang behind socat, advertisements fetched with curl) and a
# software TPM (swtpm, its state made by swtpm-tools, read by tpm2-tools).
windows=(cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine wine64
         nlohmann-json3-dev)
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libmount-dev util-linux libsodium-dev e2fsprogs linux-libc-dev zlib1g-dev
          nlohmann-json3-dev libsystemd-dev systemd uuid-dev scdoc man-db bash-completion acl strace
          gocryptfs fuse3 xfsprogs btrfs-progs
          clevis clevis-tpm2 tang socat curl swtpm swtpm-tools tpm2-tools)
if [[ "${1:-}" == "--windows" ]]; then
    packages=("${windows[@]}")
elif [[ "${1:-}" == "--all" ]]; then
    packages+=("${windows[@]}" clang-14 libclang-rt-14-dev valgrind dpkg-dev debhelper lintian)
fi
if [[ "${1:-}" == "--all" || "${1:-}" == "--bench" ]]; then
    packages+=(strace gnuplot-nox git libsqlite3-dev)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if [[ "$(id -u)" != 0 ]]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
