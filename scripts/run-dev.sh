#!/usr/bin/env bash
# Demo on a fresh Debian 12 machine: builds the node, starts the development server on a free
# loopback port with a fresh database and one harvest task for each of the five sources, lets a
# node enroll, then runs it as the schedule would until every harvest is finished, and shows
# what the server stored.
#
# By default no internet is needed: the node reaches the five public APIs through the dev
# server's proxy (HTTPS_PROXY), which answers from recorded pages with certificates of a test CA
# made at start (SSL_CERT_FILE). With --online the node asks the real public APIs instead; their
# harvests are far too long to finish, so a few runs show the cursors moving.
#
# Everything lives in a temporary directory that is removed at the end; the node runs with
# -no-autostart so no schedule is installed into the user's home.
#
#   scripts/run-dev.sh                    # offline harvest; the server publishes no update
#   scripts/run-dev.sh --online           # harvest from the real public APIs (needs internet)
#   scripts/run-dev.sh --publish-update   # also builds a newer node, publishes it signed, lets the
#                                         # node update itself and start the new release, then
#                                         # shows forged releases refused
set -euo pipefail
cd "$(dirname "$0")/.."

online=0
publish_update=0
for arg in "$@"; do
  case "$arg" in
    --online) online=1 ;;
    --publish-update) publish_update=1 ;;
    -h | --help)
      echo "usage: scripts/run-dev.sh [--online] [--publish-update]"
      echo "  --online          harvest from the real public APIs (needs internet) instead of recorded pages"
      echo "  --publish-update  build a newer node, publish it signed, let the node update itself,"
      echo "                    then show forged releases refused"
      exit 0
      ;;
    *)
      echo "run-dev.sh: unknown option $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

scripts/install-deps.sh
# The build's output goes to a log file, named only when the build fails.
mkdir -p build
build_log=build/run-dev-build.log
: >"$build_log"
quiet_build() {  # command...
  if ! "$@" >>"$build_log" 2>&1; then
    tail -n 20 "$build_log" >&2
    echo "The build failed; its whole output is in $build_log" >&2
    exit 1
  fi
}
echo "Building the node (output in $build_log)"
quiet_build cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet_build ninja -C build sarnik-node
node=build/sarnik-node
[ -x "$node" ] || node=build/apps/worker-node/sarnik-node  # where a target lands by default
if [ ! -x "$node" ]; then
  echo "The build produced no sarnik-node executable" >&2
  exit 1
fi

if [ "$publish_update" -eq 1 ]; then
  # A scratch signing key, made once for these build folders, and a forger's key. The node that
  # runs (this version, in build-keyed) and the newer release (one more version part, in
  # build-next) both pin the first key's public half; the dev server signs with it.
  keys=build-next/dev-keys
  mkdir -p "$keys"
  for name in release forger; do
    [ -s "$keys/$name.pem" ] || openssl genpkey -algorithm ed25519 -out "$keys/$name.pem" 2>/dev/null
  done
  pinned=$(openssl pkey -in "$keys/release.pem" -pubout -outform DER | tail -c 32 | base64)
  version=$("$node" -version)
  next_version="$version.1"
  keyed_options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARNIK_TESTS=OFF -DSARNIK_BENCH=OFF
    -DSARNIK_RELEASE_KEYS="$pinned")
  echo "Building this node and release $next_version, both pinning the scratch release key $pinned (output in $build_log)"
  quiet_build cmake -S . -B build-keyed "${keyed_options[@]}" -DSARNIK_VERSION="$version"
  quiet_build ninja -C build-keyed sarnik-node
  quiet_build cmake -S . -B build-next "${keyed_options[@]}" -DSARNIK_VERSION="$next_version"
  quiet_build ninja -C build-next sarnik-node
  node=build-keyed/sarnik-node
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/sarnik-dev.XXXXXX")
server_pid=""
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  if [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; then
    # Not this shell's child, so wait cannot be used: the folder goes once the server has gone.
    for ((i = 0; i < 100; i++)); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM  # leave through the EXIT trap so the server is stopped

db="$work/dev.sqlite"
server_py=tools/dev-server/server.py
proxy_args=()
if [ "$online" -eq 0 ]; then
  proxy_args=(--proxy-port 0 --proxy-port-file "$work/proxy-port" --ca-file "$work/ca.pem")
fi
[ "$publish_update" -eq 0 ] || proxy_args+=(--releases "$work/releases")
# Started in the background; the launcher returns once the server (and its proxy) listen, or
# fails with the server's output when it exits first or writes no port within 10 seconds.
server_pid=$(python3 tools/dev-server/launch.py --port-file "$work/port" --log "$work/server.log" --deadline 10 \
  -- --db "$db" --port 0 "${proxy_args[@]}") || {
  echo "The development server did not start" >&2
  exit 1
}
server="http://127.0.0.1:$(cat "$work/port")"
echo "Development server at $server"

# The node runs from a copy, since an update replaces the executable that runs.
mkdir -p "$work/bin"
cp "$node" "$work/bin/sarnik-node"
node="$work/bin/sarnik-node"

harvest_env=()
if [ "$online" -eq 0 ]; then
  # Only https requests go through the proxy: the dev server itself is plain http on loopback.
  harvest_env=(HTTPS_PROXY="http://127.0.0.1:$(cat "$work/proxy-port")" SSL_CERT_FILE="$work/ca.pem")
  echo "Source APIs answered by its proxy at ${harvest_env[0]#HTTPS_PROXY=}, test CA in ${harvest_env[1]#SSL_CERT_FILE=}"
fi

if [ "$publish_update" -eq 0 ]; then
  echo "This server publishes no release, so every run prints \"Update check skipped: ... (404): ...\": no update on offer"
fi

failed=0
runs=0
run_node() {  # title, extra options...
  echo
  echo "== $1"
  shift
  runs=$((runs + 1))
  local status=0
  # INVOCATION_ID as systemd's timer sets it: a scheduled run starts at once, not at the node's
  # own second of the minute as under cron.
  env "${harvest_env[@]}" INVOCATION_ID=00000000000000000000000000000000 "$node" -server "$server" -credential-file "$work/node.json" -no-autostart "$@" \
    || status=$?
  echo "== exit status $status"
  [ "$status" -eq 0 ] || failed=1
}

# One harvest per source. The recorded pages are three works long (the proxy serves them for
# these cursors); the online tasks ask the real APIs for small pages of narrow searches.
add_task() { python3 "$server_py" add-task --db "$db" --per-page "$per_page" "$@"; }
if [ "$online" -eq 0 ]; then
  per_page=3
  add_task --source openalex --label "Coastal wetlands (OpenAlex)" --filter "title.search:coastal wetlands"
  add_task --source crossref --label "Coastal wetlands (Crossref)" --query "coastal wetlands"
  add_task --source datacite --label "Coastal wetland data (DataCite)" --filter 2021
  add_task --source europepmc --label "Wetland health (Europe PMC)" --filter "wetland AND OPEN_ACCESS:Y"
  add_task --source arxiv --label "Atmosphere over coasts (arXiv)" --filter "cat:physics.ao-ph"
  max_runs=8
else
  per_page=5
  add_task --source openalex --label "Salt marsh 2021 (OpenAlex)" --filter "title.search:salt marsh,publication_year:2021"
  add_task --source crossref --label "Salt marsh 2021 (Crossref)" --query "salt marsh" \
    --filter "from-pub-date:2021-01-01,until-pub-date:2021-12-31"
  add_task --source datacite --label "Datasets published 2021 (DataCite)" --filter 2021
  add_task --source europepmc --label "Salt marsh 2021 (Europe PMC)" --filter '"salt marsh" AND PUB_YEAR:2021'
  add_task --source arxiv --label "Atmosphere and oceans (arXiv)" --filter "cat:physics.ao-ph"
  max_runs=3
fi

run_node "First run: enrollment"

node_id=""
if [ -s "$work/node.json" ]; then
  node_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("node_id", ""))' "$work/node.json")
fi
if [ -z "$node_id" ]; then
  echo "No node identifier in the credential file; the harvest runs are skipped" >&2
  exit 1
fi
# Eight slots claim all five tasks in one run; both intervals 0 make every run also send the
# heartbeat and the inventory.
python3 "$server_py" set-policy --db "$db" "$node_id" --parallelism 8 --heartbeat-interval 0 --inventory-interval 0

unfinished() { python3 "$server_py" tasks --db "$db" | awk -F'\t' '$NF != "finished"' | wc -l; }
for ((run = 1; run <= max_runs; run++)); do
  run_node "Scheduled run $run: harvest" -scheduled-run
  left=$(unfinished)
  echo "== $left harvest(s) not finished"
  [ "$left" -eq 0 ] && break
done
if [ "$online" -eq 0 ] && [ "$left" -ne 0 ]; then
  echo "The recorded harvests did not finish within $max_runs runs" >&2
  failed=1
fi

if [ "$publish_update" -eq 1 ]; then
  echo
  python3 "$server_py" publish --releases "$work/releases" --signing-key "$keys/release.pem" build-next/sarnik-node
  # By hand: a scheduled run would wait for the node's minute of the hour-long rollout.
  run_node "Next run, by hand: the signed release is installed"
  echo
  echo "== The next start runs the new release: $node -version"
  "$node" -version || failed=1
  [ "$("$node" -version 2>/dev/null)" = "$next_version" ] || failed=1

  # Forged releases: the run reports the signature, downloads nothing and goes on.
  release_downloads() { grep -c "^GET /downloads/sarnik-node" "$work/server.log" || true; }
  refused_run() {  # title
    local before
    before=$(release_downloads)
    run_node "$1" -scheduled-run >"$work/run.log" 2>&1
    cat "$work/run.log"
    if ! grep -qx "Update check skipped: update signature verification failed" "$work/run.log" ||
      [ "$(release_downloads)" != "$before" ] || [ "$("$node" -version 2>/dev/null)" != "$next_version" ]; then
      echo "The forged release was not refused for its signature" >&2
      failed=1
    fi
  }
  manifest="$work/releases/worker-node-update.json"
  python3 - "$manifest" "$next_version.1" <<'PY'
import json, sys
path, version = sys.argv[1:]
with open(path) as f:
    manifest = json.load(f)
manifest["version"] = version
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
PY
  echo
  echo "== The server relabels the signed release as $next_version.1"
  cat "$manifest"
  refused_run "Run against the relabelled release: refused"
  echo
  python3 "$server_py" publish --releases "$work/releases" --version "$next_version.1" \
    --signing-key "$keys/forger.pem" build-next/sarnik-node
  refused_run "Run against a release signed by a key the node does not pin: refused"
fi

echo
echo "== Requests served"
cat "$work/server.log"
echo
echo "== Server state"
python3 "$server_py" show --db "$db"

# One line to end with: the node, its harvests, the works the server stored, the runs.
python3 "$server_py" tasks --db "$db" | awk -F'\t' -v node="$node_id" -v runs="$runs" -v failed="$failed" '
  { total++; if ($NF == "finished") done++
    for (i = 1; i <= NF; i++) if ($i ~ /^works=/) works += substr($i, 7) }
  END { printf "\nSummary: node %s, %d of %d harvests finished, %d works stored, %d node runs%s\n",
               node, done, total, works, runs, failed ? " (a run failed)" : " (all ended with status 0)" }'
exit "$failed"
