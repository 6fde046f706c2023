#!/usr/bin/env bash
# Signs a built release folder offline, for example on a machine that holds the signing key and
# never the build: checks each target of worker-node-update.json against its file's SHA-256 and
# adds (or replaces) its Ed25519 "signature", then replaces the manifest in one rename.
#
#   scripts/sign-release.sh [--key KEY.pem] [DIST_DIR]
#
# The key defaults to SARNIK_SIGNING_KEY, the folder to the repository's dist/. Both are taken
# relative to the current folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
key=${SARNIK_SIGNING_KEY:-}
dist=""
while [ $# -gt 0 ]; do
  case $1 in
    --key) [ $# -ge 2 ] || { echo "sign-release.sh: --key needs a file" >&2; exit 2; }; key=$2; shift 2 ;;
    --key=*) key=${1#--key=}; shift ;;
    -h | --help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "sign-release.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    *) [ -z "$dist" ] || { echo "sign-release.sh: one release folder only" >&2; exit 2; }; dist=$1; shift ;;
  esac
done
if [ -z "$key" ]; then
  echo "sign-release.sh: no signing key: give --key KEY.pem or set SARNIK_SIGNING_KEY" >&2
  exit 2
fi
exec python3 "$root/scripts/release_manifest.py" sign --signing-key "$key" "${dist:-$root/dist}"
