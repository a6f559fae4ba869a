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
  # shellcheck source=/dev/null
  source "$(dirname "$0")/folders-lib.sh"
  use_private_folders "$base"
fi
exec "$@"
