# gnome-keyring's Secret Service on the private session bus, with an unlocked login keyring.
keyring_start() {
  local out
  out="$(printf 'tarnwick-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>"$TARNWICK_PEERS_DIR/keyring.log")" || return 1
  local line
  while IFS= read -r line; do
    [ -n "$line" ] && export "$line"
  done <<<"$out"
  # Wait until the service answers on the bus.
  local i
  for i in $(seq 1 50); do
    if gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
        --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Service Collections >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
keyring_stop() {
  # Only the daemon of this run: the one whose HOME is this run's scratch folder.
  # A daemon may end between the listing and the read of its environment: its error is silenced.
  local pid
  for pid in $(pgrep -u "$(id -u)" -x gnome-keyring-d 2>/dev/null); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "HOME=$HOME"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}
