#!/usr/bin/env bash
# Inside the private D-Bus session: start each peer, run the command, stop the peers again.
# A peer is a file tests/support/peers/NN-name.sh defining name_start and name_stop; a start
# exports what the tests need to reach it. A peer that fails to start fails the run.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TARNWICK_PEERS_DIR="$TARNWICK_TEST_ROOT/peers"
mkdir -p "$TARNWICK_PEERS_DIR"

started=()
stop_all() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    "${started[$i]}_stop" || echo "peers: stopping ${started[$i]} failed" >&2
  done
}
trap stop_all EXIT

for f in "$here"/peers/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  source "$f"
  name="$(basename "$f" .sh)"
  name="${name#*-}"
  name="${name//-/_}"
  echo "peers: starting $name"
  if ! "${name}_start"; then
    echo "peers: $name did not start" >&2
    exit 1
  fi
  started+=("$name")
done

"$@"
