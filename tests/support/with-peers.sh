#!/usr/bin/env bash
# Runs a command in a sandbox of its own: a fresh HOME and XDG folders, a private D-Bus session,
# and every peer of tests/support/peers/ started before and stopped after.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-test.XXXXXX")"
chmod 0755 "$scratch"
export TARNWICK_TEST_ROOT="$scratch"
export TARNWICK_TEST_TMP="$scratch/tmp"
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$TARNWICK_TEST_TMP" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

status=0
dbus-run-session -- "$here/session.sh" "$@" || status=$?
rm -rf "$scratch" || true
exit "$status"
