#!/usr/bin/env bash
# Demo on a fresh Debian 12 machine: builds the node, starts the development server on a free
# loopback port with a fresh database, lets a node enroll, then lets it send a heartbeat and an
# inventory. Everything lives in a temporary directory that is removed at the end; the node runs
# with -no-autostart so no schedule is installed into the user's home.
#
#   scripts/run-dev.sh                    # the server publishes no update: its manifest is a 404
#   scripts/run-dev.sh --publish-update   # also builds a newer node, publishes it, and lets the
#                                         # node update itself and start the new release
set -euo pipefail
cd "$(dirname "$0")/.."

publish_update=0
for arg in "$@"; do
  case "$arg" in
    --publish-update) publish_update=1 ;;
    *)
      echo "usage: $0 [--publish-update]" >&2
      exit 2
      ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build sarnik-node
node=build/sarnik-node
[ -x "$node" ] || node=build/apps/worker-node/sarnik-node  # where a target lands by default
if [ ! -x "$node" ]; then
  echo "The build produced no sarnik-node executable" >&2
  exit 1
fi

if [ "$publish_update" -eq 1 ]; then
  # The same sources built a second time with a higher version: one more part on the built one.
  next_version="$("$node" -version).1"
  cmake -S . -B build-next -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARNIK_VERSION="$next_version" \
    -DSARNIK_TESTS=OFF -DSARNIK_BENCH=OFF
  ninja -C build-next sarnik-node
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/sarnik-dev.XXXXXX")
server_pid=""
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM  # leave through the EXIT trap so the server is stopped

db="$work/dev.sqlite"
server_py=tools/dev-server/server.py
releases_args=()
[ "$publish_update" -eq 0 ] || releases_args=(--releases "$work/releases")
python3 "$server_py" serve --db "$db" --port 0 --port-file "$work/port" "${releases_args[@]}" \
  >"$work/server.log" 2>&1 &
server_pid=$!

# The node runs from a copy, since an update replaces the executable that runs.
mkdir -p "$work/bin"
cp "$node" "$work/bin/sarnik-node"
node="$work/bin/sarnik-node"

# The server writes the port file atomically once it listens.
for ((i = 0; i < 100; i++)); do
  [ -s "$work/port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The development server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/port" ]; then
  echo "The development server wrote no port within 10 seconds" >&2
  exit 1
fi
server="http://127.0.0.1:$(cat "$work/port")"
echo "Development server at $server"

failed=0
run_node() {  # title
  echo
  echo "== $1"
  local status=0
  "$node" -server "$server" -credential-file "$work/node.json" -no-autostart || status=$?
  echo "== exit status $status"
  [ "$status" -eq 0 ] || failed=1
}

run_node "First run: enrollment"

node_id=""
if [ -s "$work/node.json" ]; then
  node_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("node_id", ""))' "$work/node.json")
fi
if [ -n "$node_id" ]; then
  # Both intervals 0: the second run finds the heartbeat and the inventory due.
  python3 "$server_py" set-policy --db "$db" "$node_id" --heartbeat-interval 0 --inventory-interval 0
  run_node "Second run: heartbeat and inventory"
else
  echo "No node identifier in the credential file; the second run is skipped" >&2
  failed=1
fi

if [ "$publish_update" -eq 1 ]; then
  echo
  python3 "$server_py" publish --releases "$work/releases" build-next/sarnik-node
  run_node "Third run: the published release is installed"
  echo
  echo "== The next start runs the new release: $node -version"
  "$node" -version || failed=1
  [ "$("$node" -version 2>/dev/null)" = "$next_version" ] || failed=1
fi

echo
echo "== Requests served"
cat "$work/server.log"
echo
echo "== Server state"
python3 "$server_py" show --db "$db"
exit "$failed"
