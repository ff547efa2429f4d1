# Helpers shared by the peer scripts and the benchmark scripts that start
# peers. Source it; it defines functions only.

peers_die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# A python3 with only the standard library is enough for the helpers; prefer
# the system one (Keystone's libraries live there).
peers_python() {
  if [[ -x /usr/bin/python3 ]]; then echo /usr/bin/python3; else command -v python3; fi
}

# Prints a TCP port on 127.0.0.1 that is free right now. It is taken below the
# kernel's ephemeral range, so outgoing connections cannot grab it before the
# peer binds it (falls back to an ephemeral port when that range is crowded).
peers_free_port() {
  "$(peers_python)" -c 'import random, socket
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except Exception:
    low = 32768
cands = list(range(max(1024, low - 12000), low))
random.shuffle(cands)
for port in cands[:200] + [0]:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    print(s.getsockname()[1])
    s.close()
    break'
}

# peers_wait_http URL SECONDS [PID] [curl args...]: waits until URL answers 2xx.
# Fails early when PID (if not empty) has died.
peers_wait_http() {
  local url=$1 secs=$2 pid=${3:-}; shift 3 || shift $#
  local deadline=$((SECONDS + secs))
  while ((SECONDS < deadline)); do
    if curl -fsS -o /dev/null --max-time 2 "$@" "$url" 2>/dev/null; then return 0; fi
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then return 2; fi
    sleep 0.2
  done
  return 1
}

# peers_wait_port PORT: waits (about 10 s at most) until something accepts
# connections on 127.0.0.1:PORT.
peers_wait_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    if "$(peers_python)" -c "import socket; socket.create_connection(('127.0.0.1', $1)).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2; return 1
}

# For a script that starts processes and nginx-static peers of its own, with
# its files in one work directory. peers_cleanup_on_exit WORK arms the
# clean-up; peers_track_pid PID and peers_track_nginx DIR register what the
# script starts (from its own shell: what a subshell registers is lost).
# On exit every registered pid is sent TERM, every nginx stopped, the
# script's children waited for, and WORK removed (kept, and its path
# printed, with KEEP_LOGS=1).
peers_cleanup_on_exit() {
  peers_work=$1
  peers_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  peers_pids=()
  peers_nginx_dirs=()
  trap peers_cleanup EXIT
  trap 'exit 130' INT TERM
}
peers_track_pid() { peers_pids+=("$1"); }
peers_track_nginx() { peers_nginx_dirs+=("$1"); }
peers_cleanup() {
  local pid dir
  for pid in "${peers_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for dir in "${peers_nginx_dirs[@]}"; do "$peers_dir/nginx-static-down" --dir "$dir" >/dev/null 2>&1 || true; done
  wait 2>/dev/null || true
  if [[ ${KEEP_LOGS:-0} == 1 ]]; then echo "logs kept in $peers_work" >&2; else rm -rf "$peers_work"; fi
}

# peers_alive PIDFILE: true when the file names a running process.
peers_alive() {
  [[ -s $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null
}

# peers_stop PIDFILE [NAME]: stops the process named in PIDFILE (TERM, then KILL
# after 10 s) and removes the pid file. Only that pid is signalled.
peers_stop() {
  local f=$1 name=${2:-process} pid
  [[ -s $f ]] || return 0
  pid=$(cat "$f")
  # A stale pid file could name a pid reused by someone else: check the command.
  if [[ $name != process ]] && kill -0 "$pid" 2>/dev/null &&
     ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$name"; then
    echo "$(basename "$0"): pid $pid is not $name any more; not signalling it" >&2
    rm -f "$f"; return 0
  fi
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "$(basename "$0"): $name ($pid) ignored TERM, sending KILL" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$f"
}

# peers_shq VALUE: VALUE quoted for a shell.
peers_shq() { printf '%q' "$1"; }
