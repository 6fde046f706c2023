#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the dev server need, when missing.
set -euo pipefail
# Build: compilers, CMake, libcurl, simdjson, expat. Tests: GoogleTest, cpp-httplib with OpenSSL and
# zlib for the loopback servers, the openssl tool for their certificates, ICU to hold Unicode case
# folding against, cron for the real crontab test, systemd for systemd-analyze's check of the unit
# files, qemu-user for the runs on an emulated baseline x86-64 processor, dosfstools and fusefat
# for the update on a FAT file system (mounted through FUSE: no hard links, no modes), clang for
# the fuzz targets. Benchmarks: jq and curl to compare with, GNU time. Release build: dpkg-dev for
# apt-get source, the static c-ares and nghttp2 for libcurl, strace for the release tests. Manual
# pages: mandoc, whose lint the tests run on them.
packages=(build-essential cmake ninja-build clang libclang-rt-14-dev
  libcurl4-openssl-dev libsimdjson-dev libexpat1-dev
  libgtest-dev libgmock-dev pkg-config libcpp-httplib-dev libssl-dev zlib1g-dev openssl libicu-dev cron systemd
  qemu-user dosfstools fusefat
  python3 jq curl time
  dpkg-dev libc-ares-dev libnghttp2-dev strace mandoc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# apt-get with its output in a log, shown (its end) only when it fails. Another package manager
# run holding apt's or dpkg's lock is waited for, up to five minutes in all, rather than failing.
apt_get() {
  local log deadline=$((SECONDS + 300))
  log=$(mktemp)
  until $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 "$@" >"$log" 2>&1; do
    if grep -qE 'Could not get lock|Unable to acquire|Unable to lock' "$log" && ((SECONDS < deadline)); then
      sleep 5
      continue
    fi
    tail -n 20 "$log" >&2
    rm -f "$log"
    echo "install-deps: apt-get $1 failed" >&2
    return 1
  done
  rm -f "$log"
}
echo "install-deps: installing ${missing[*]}"
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
