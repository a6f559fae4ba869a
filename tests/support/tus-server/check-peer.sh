#!/usr/bin/env bash
# Proves that the tus peer of this test run is up and keeps what it is sent: a creation, two
# PATCHes, a HEAD, and the stored bytes compared with the source. Fails when the peer is missing.
set -euo pipefail
: "${TARNWICK_TUS_URL:?the tus peer is not running (run the tests through scripts/test)}"
: "${TARNWICK_TUS_DIR:?the tus peer is not running (run the tests through scripts/test)}"
location="$(curl -sS -o /dev/null -D - -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 11' \
  -H "Upload-Metadata: filename $(printf 'peer.txt' | base64),dir $(printf '/' | base64)" \
  "$TARNWICK_TUS_URL" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')"
[ -n "$location" ]
patch() {
  curl -sS -f -o /dev/null -X PATCH -H 'Tus-Resumable: 1.0.0' -H "Upload-Offset: $1" \
    -H 'Content-Type: application/offset+octet-stream' --data-binary "$2" "$location"
}
patch 0 'hello '
patch 6 'world'
offset="$(curl -sS -I -H 'Tus-Resumable: 1.0.0' "$location" | tr -d '\r' | sed -n 's/^[Uu]pload-[Oo]ffset: //p')"
[ "$offset" = "11" ] || { echo "offset $offset, not 11" >&2; exit 1; }
# A PATCH at a stale offset is refused.
if patch 0 'x' 2>/dev/null; then
  echo "a PATCH at a stale offset was accepted" >&2
  exit 1
fi
[ "$(cat "$TARNWICK_TUS_DIR/${location##*/}")" = "hello world" ]
