# Samba's smbd on a loopback port: its own smb.conf and state folders, one read-only share on a
# scratch folder, and a test account in its own passdb. SMB2 or later only, signing mandatory.
# A second smbd admits every log-in as a guest, whose session it cannot sign: the server a client
# that requires signing must refuse.
source "$(dirname "${BASH_SOURCE[0]}")/../peer-lib.sh"

smbd_start() {
  local dir="$TARNWICK_PEERS_DIR/smbd" sub
  for sub in lock state cache private pid ncalrpc log share; do
    mkdir -p "$dir/$sub"
  done
  chmod 0755 "$dir" "$dir/share"
  SMBD_PEER_USER="tarnwick-$(peer_random 6)"
  SMBD_PEER_PASSWORD="$(peer_random 20)"
  SMBD_PEER_CREATED="$(peer_make_account "$SMBD_PEER_USER" "$dir/share" "$SMBD_PEER_PASSWORD")" ||
    return 1

  if ! peer_start_listening smbd_launch 100; then
    echo "smbd: did not start, see $dir/log" >&2
    return 1
  fi
  SMBD_PEER_PID="$PEER_PID"
  export TARNWICK_SMB_PORT="$PEER_PORT"
  export TARNWICK_SMB_USER="$SMBD_PEER_USER"
  export TARNWICK_SMB_PASSWORD="$SMBD_PEER_PASSWORD"
  export TARNWICK_SMB_SHARE="share"
  export TARNWICK_SMB_ROOT="$dir/share"
  export TARNWICK_SMB_CONF="$dir/smb.conf"

  mkdir -p "$dir-guest/share"
  chmod 0755 "$dir-guest" "$dir-guest/share"
  if ! peer_start_listening smbd_launch_guest 100; then
    echo "smbd (guest): did not start, see $dir-guest/log" >&2
    return 1
  fi
  SMBD_GUEST_PEER_PID="$PEER_PID"
  export TARNWICK_SMB_GUEST_PORT="$PEER_PORT"
  export TARNWICK_SMB_GUEST_SHARE="open"
}

# The [global] lines both servers share, for the state folder $1 and the port $2; each server's
# own lines follow.
smbd_globals() {
  local dir="$1" port="$2" sub
  for sub in lock state cache private pid ncalrpc log; do
    mkdir -p "$dir/$sub"
  done
  cat <<CONF
[global]
  server role = standalone server
  workgroup = WORKGROUP
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
  server min protocol = SMB2_02
  passdb backend = tdbsam:$dir/private/passdb.tdb
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  private dir = $dir/private
  pid directory = $dir/pid
  ncalrpc dir = $dir/ncalrpc
  log file = $dir/log/log.%m
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = false
  usershare max shares = 0
CONF
}

# Starts smbd on the smb.conf in folder $1, setting PEER_PID.
smbd_run() {
  setsid smbd --foreground --no-process-group --debug-stdout -s "$1/smb.conf" \
    >>"$1/log/smbd.out" 2>&1 &
  PEER_PID=$!
}

# Writes smb.conf for port $1, enters the test account in its passdb and starts smbd.
smbd_launch() {
  local dir="$TARNWICK_PEERS_DIR/smbd" port="$1"
  {
    smbd_globals "$dir" "$port"
    cat <<CONF
  netbios name = TARNWICKTEST
  server smb encrypt = desired
  server signing = mandatory
  ntlm auth = ntlmv2-only
  map to guest = never
  restrict anonymous = 2
  hide dot files = no

[share]
  path = $dir/share
  read only = yes
  guest ok = no
  valid users = $SMBD_PEER_USER
  hide files = /hidden-*/
CONF
  } >"$dir/smb.conf"
  printf '%s\n%s\n' "$SMBD_PEER_PASSWORD" "$SMBD_PEER_PASSWORD" |
    smbpasswd -c "$dir/smb.conf" -s -a "$SMBD_PEER_USER" >"$dir/log/smbpasswd.log" 2>&1 || return 1
  smbd_run "$dir"
}

# Writes the guest server's smb.conf for port $1 and starts it: unknown users become the guest,
# whose session has no key to sign with.
smbd_launch_guest() {
  local dir="$TARNWICK_PEERS_DIR/smbd-guest" port="$1"
  {
    smbd_globals "$dir" "$port"
    cat <<CONF
  netbios name = TARNWICKGUEST
  server signing = disabled
  map to guest = bad user
  guest account = nobody

[open]
  path = $dir/share
  read only = yes
  guest ok = yes
CONF
  } >"$dir/smb.conf"
  smbd_run "$dir"
}

smbd_stop() {
  peer_stop_group "${SMBD_GUEST_PEER_PID:-}"
  peer_stop_group "${SMBD_PEER_PID:-}"
  if [ "${SMBD_PEER_CREATED:-}" = "created" ]; then
    peer_remove_account "$SMBD_PEER_USER"
  fi
}
