# Points the XDG folders and the tests' scratch folder at fresh folders under one base, so that a
# test run (or one test executable) never touches the user's own files or another test's.
use_private_folders() {
  local base="$1"
  export XDG_CONFIG_HOME="$base/config"
  export XDG_DATA_HOME="$base/data"
  export XDG_STATE_HOME="$base/state"
  export XDG_CACHE_HOME="$base/cache"
  export XDG_RUNTIME_DIR="$base/run"
  export TARNWICK_TEST_TMP="$base/tmp"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$TARNWICK_TEST_TMP"
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
}
