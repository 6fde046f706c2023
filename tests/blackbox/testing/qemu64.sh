#!/bin/sh
# Runs a black-box test executable against the node under an emulated baseline x86-64 processor:
# qemu-user's qemu64 model, which has SSE2 but no SSE4.2 and no AVX. An instruction beyond the
# baseline outside runtime dispatch stops the node with SIGILL, and the test that ran it fails.
#
#   qemu64.sh TEST-EXECUTABLE DEFAULT-NODE [test arguments]
#
# The node is SARNIK_NODE_BINARY when set (the release pass of scripts/test.sh sets it to the
# static release), DEFAULT-NODE otherwise. A missing qemu or node fails; nothing is skipped.
set -eu
test_exe=$1
node=${SARNIK_NODE_BINARY:-$2}
shift 2
if ! qemu=$(command -v qemu-x86_64); then
  echo "qemu64: qemu-x86_64 not found (scripts/install-deps.sh installs qemu-user)" >&2
  exit 1
fi
if [ ! -f "$node" ]; then
  echo "qemu64: no node at $node" >&2
  exit 1
fi
node=$(realpath "$node")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The tests start their node with an environment of their own (PATH may hold only fakes), so the
# wrapper they take as the executable names qemu and the node by full path.
printf "#!/bin/sh\nexec '%s' -cpu qemu64 '%s' \"\$@\"\n" "$qemu" "$node" >"$dir/sarnik-node"
chmod 755 "$dir/sarnik-node"
SARNIK_NODE_BINARY=$dir/sarnik-node "$test_exe" "$@"
