#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the dev server need, when missing.
set -euo pipefail
# Build: compilers, CMake, libcurl, simdjson, expat. Tests: GoogleTest, cpp-httplib with OpenSSL and
# zlib for the loopback servers, the openssl tool for their certificates, cron for the real
# crontab test, clang for the fuzz targets. Benchmarks: jq and curl to compare with, GNU time.
# Release build: dpkg-dev for apt-get source, the static c-ares and nghttp2 for libcurl, strace
# for the release tests. Manual pages: mandoc, whose lint the tests run on them.
packages=(build-essential cmake ninja-build clang libclang-rt-14-dev
  libcurl4-openssl-dev libsimdjson-dev libexpat1-dev
  libgtest-dev libgmock-dev pkg-config libcpp-httplib-dev libssl-dev zlib1g-dev openssl cron
  python3 jq curl time
  dpkg-dev libc-ares-dev libnghttp2-dev strace mandoc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
