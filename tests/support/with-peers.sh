#!/usr/bin/env bash
# Runs a command in a sandbox of its own: a fresh HOME and XDG folders, a private D-Bus session,
# and every peer of tests/support/peers/ started before and stopped after.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-test.XXXXXX")"
chmod 0755 "$scratch"
export TARNWICK_TEST_ROOT="$scratch"
export HOME="$scratch/home"
mkdir -p "$HOME"
# shellcheck source=/dev/null
source "$here/folders-lib.sh"
use_private_folders "$scratch"

status=0
dbus-run-session -- "$here/session.sh" "$@" || status=$?
rm -rf "$scratch" || true
exit "$status"
