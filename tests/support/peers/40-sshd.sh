# OpenSSH's sshd on a loopback port with internal-sftp, its own host key and config, and a test
# account that logs in with a password (and, for the benchmark's OpenSSH client, with a key).
source "$(dirname "${BASH_SOURCE[0]}")/../peer-lib.sh"

sshd_start() {
  local dir="$TARNWICK_PEERS_DIR/sshd"
  mkdir -p "$dir/root"
  chmod 0755 "$dir" "$dir/root"
  # One account per run: concurrent runs never share, and never delete, each other's account.
  SSHD_PEER_USER="tarnwick-$(peer_random 6)"
  local password
  password="$(peer_random 20)"
  SSHD_PEER_CREATED="$(peer_make_account "$SSHD_PEER_USER" "$dir/root" "$password")" || return 1
  chown "$SSHD_PEER_USER" "$dir/root"

  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519" || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_ed25519" || return 1
  cp "$dir/client_ed25519.pub" "$dir/authorized_keys"
  chmod 0644 "$dir/authorized_keys"
  # sshd refuses to run without its privilege-separation folder.
  mkdir -p /run/sshd
  chmod 0755 /run/sshd

  if ! peer_start_listening sshd_launch 50; then
    echo "sshd: did not start, see $dir/sshd.log" >&2
    return 1
  fi
  SSHD_PEER_PID="$PEER_PID"
  export TARNWICK_SSH_PORT="$PEER_PORT"
  export TARNWICK_SSH_USER="$SSHD_PEER_USER"
  export TARNWICK_SSH_PASSWORD="$password"
  export TARNWICK_SSH_ROOT="$dir/root"
  export TARNWICK_SSH_CLIENT_KEY="$dir/client_ed25519"
  export TARNWICK_SSH_HOST_KEY="$dir/host_ed25519.pub"
}

# Writes the config for port $1 and starts sshd on it.
sshd_launch() {
  local dir="$TARNWICK_PEERS_DIR/sshd" port="$1"
  cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers $SSHD_PEER_USER
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
Subsystem sftp internal-sftp
ForceCommand internal-sftp
MaxStartups 100:30:200
MaxSessions 100
CONF
  setsid /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$dir/sshd.log" 2>&1 &
  PEER_PID=$!
}

sshd_stop() {
  peer_stop_group "${SSHD_PEER_PID:-}"
  if [ "${SSHD_PEER_CREATED:-}" = "created" ]; then
    peer_remove_account "$SSHD_PEER_USER"
  fi
}
