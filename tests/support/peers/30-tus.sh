# A tus 1.0.0 server that nobody here wrote (@tus/server with @tus/file-store on Node.js), on a
# loopback port under the Drive service's upload path. scripts/setup installs its packages from
# the committed lockfile into tests/support/tus-server/node_modules.
source "$(dirname "${BASH_SOURCE[0]}")/../peer-lib.sh"
TUS_PEER_HOME="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tus-server" && pwd)"

tus_start() {
  local dir="$TARNWICK_PEERS_DIR/tus"
  mkdir -p "$dir/files"
  if [ ! -d "$TUS_PEER_HOME/node_modules/@tus/server" ]; then
    echo "tus: $TUS_PEER_HOME/node_modules is missing (run scripts/setup)" >&2
    return 1
  fi
  peer_start_listening tus_launch 100 || { cat "$dir/server.log" >&2; return 1; }
  TUS_PEER_PID="$PEER_PID"
  local url="http://127.0.0.1:$PEER_PORT/proxy/drive/api/v1/files"
  tus_check "$url" "$dir/files" || { cat "$dir/server.log" >&2; return 1; }
  export TARNWICK_TUS_URL="$url"
  export TARNWICK_TUS_DIR="$dir/files"
}

tus_launch() {
  local dir="$TARNWICK_PEERS_DIR/tus"
  TUS_DIR="$dir/files" TUS_PORT="$1" setsid node "$TUS_PEER_HOME/server.js" >>"$dir/server.log" 2>&1 &
  PEER_PID=$!
}

# Proves the server answers: a creation, one PATCH, a HEAD that reports the offset; the check's
# upload is removed again so the tests start with an empty folder.
tus_check() {
  local url="$1" files="$2" location id offset
  location="$(curl -sS -o /dev/null -D - -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 5' \
    -H "Upload-Metadata: filename $(printf 'check' | base64)" "$url" | tr -d '\r' |
    sed -n 's/^[Ll]ocation: //p')"
  [ -n "$location" ] || { echo "tus: creation gave no Location" >&2; return 1; }
  curl -sS -f -o /dev/null -X PATCH -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0' \
    -H 'Content-Type: application/offset+octet-stream' --data-binary 'hello' "$location" || return 1
  offset="$(curl -sS -I -H 'Tus-Resumable: 1.0.0' "$location" | tr -d '\r' |
    sed -n 's/^[Uu]pload-[Oo]ffset: //p')"
  [ "$offset" = "5" ] || { echo "tus: HEAD reported offset '$offset', not 5" >&2; return 1; }
  id="${location##*/}"
  rm -f "$files/$id" "$files/$id.json"
}

tus_stop() {
  peer_stop_group "${TUS_PEER_PID:-}"
}
