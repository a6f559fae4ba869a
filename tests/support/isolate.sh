#!/usr/bin/env bash
# Runs one test executable with folders of its own under the run's scratch area, so that tests
# running side by side never share a defaults file, a staging folder or a private temporary folder.
# The session bus, the keyring and the peers stay shared.
set -euo pipefail
name="$1"
shift
if [ -n "${TARNWICK_TEST_ROOT:-}" ]; then
  base="$TARNWICK_TEST_ROOT/tests/$name"
  rm -rf "$base"
  export XDG_CONFIG_HOME="$base/config"
  export XDG_DATA_HOME="$base/data"
  export XDG_STATE_HOME="$base/state"
  export XDG_CACHE_HOME="$base/cache"
  export XDG_RUNTIME_DIR="$base/run"
  export TARNWICK_TEST_TMP="$base/tmp"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$TARNWICK_TEST_TMP"
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
fi
exec "$@"
