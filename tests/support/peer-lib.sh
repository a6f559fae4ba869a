# Helpers the peer start-up files share: a free loopback port, a wait for a listening port, and a
# throw-away Unix test account. Sourced by tests/support/peers/*.sh.

# A TCP port on 127.0.0.1 that nothing listens on right now. The caller still retries when its
# server loses the race for it.
peer_free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits until something accepts TCP connections on 127.0.0.1:$1, for at most $2 tenths of a second,
# and gives up early when the process $3 has exited.
peer_wait_port() {
  local port="$1" tries="$2" pid="$3" i
  for i in $(seq 1 "$tries"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts a server on a free loopback port and waits for it, on a fresh port when it loses the race
# for one (five tries). $1 names a function that, given the port, writes what the server needs
# and starts it in the background under setsid, setting PEER_PID; $2 is the wait in tenths of a
# second. On success PEER_PORT and PEER_PID name the server; a launch that fails ends the tries.
peer_start_listening() {
  local launch="$1" tenths="$2" attempt
  for attempt in 1 2 3 4 5; do
    PEER_PORT="$(peer_free_port)" || return 1
    PEER_PID=""
    "$launch" "$PEER_PORT" || return 1
    if peer_wait_port "$PEER_PORT" "$tenths" "$PEER_PID"; then
      return 0
    fi
    peer_stop_group "$PEER_PID"
  done
  PEER_PID=""
  return 1
}

# A random text of $1 letters and digits.
peer_random() {
  tr -dc 'a-z0-9' </dev/urandom | head -c "$1"
}

# Creates the Unix account $1 with home $2 and password $3 unless it exists. Prints "created" when
# it made the account, so that the stop removes only accounts of its own making. Several test runs
# may change /etc/passwd at once, so a busy lock is retried.
peer_make_account() {
  local user="$1" home="$2" password="$3" i
  if id -u "$user" >/dev/null 2>&1; then
    echo "existing"
  else
    for i in $(seq 1 50); do
      useradd -M -d "$home" -s /usr/sbin/nologin "$user" 2>/dev/null && break
      id -u "$user" >/dev/null 2>&1 && break
      sleep 0.2
    done
    id -u "$user" >/dev/null 2>&1 || return 1
    echo "created"
  fi
  for i in $(seq 1 50); do
    printf '%s:%s\n' "$user" "$password" | chpasswd 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

peer_remove_account() {
  local user="$1" i
  for i in $(seq 1 50); do
    id -u "$user" >/dev/null 2>&1 || return 0
    userdel "$user" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Stops the process group that setsid started for a peer (its leader's pid is the group id).
peer_stop_group() {
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}
