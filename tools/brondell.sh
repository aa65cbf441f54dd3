#!/bin/sh
# Control script for the brondell proxy.
#
#   brondell.sh start|stop|restart|reload|status|check [CONFIG]
#
# CONFIG defaults to /etc/brondell/brondell.conf (or $BRONDELL_CONF). The
# binary is $BRONDELL_BIN, else a brondell next to this script, else the one
# on PATH. The pid file is the one the configuration names with `pidfile`
# (default /var/run/brondell.pid).
#
# Exit statuses follow the usual init-script conventions: 0 success; for
# status, 0 running, 1 not running but a pid file is left, 3 not running;
# for check, 0 when the configuration passes and 1 otherwise. restart and
# reload check the new configuration first and leave a running server alone
# when it does not pass; reload then sends the server SIGHUP.
#
# The server locks its pid file while it runs and removes it when it ends;
# the script removes one only once its server is gone.

set -u

DEFAULT_CONF=/etc/brondell/brondell.conf
DEFAULT_PIDFILE=/var/run/brondell.pid
DEFAULT_DRAIN=30   # seconds, the server's default `timeout drain`
STOP_MARGIN=10     # seconds stop waits beyond the drain

usage() {
  echo "Usage: $0 start|stop|restart|reload|status|check [CONFIG]" >&2
  exit 2
}

[ $# -ge 1 ] && [ $# -le 2 ] || usage
action=$1
conf=${2:-${BRONDELL_CONF:-$DEFAULT_CONF}}

find_binary() {
  if [ -n "${BRONDELL_BIN:-}" ]; then
    echo "$BRONDELL_BIN"
  elif [ -x "$(dirname "$0")/brondell" ]; then
    echo "$(dirname "$0")/brondell"
  else
    command -v brondell || echo /usr/sbin/brondell
  fi
}

# The value of a directive in the configuration: the last line wins, as in
# the server, and one pair of surrounding double quotes is removed.
setting() {
  v=
  if [ -r "$conf" ]; then
    v=$(sed -n "s/^[[:space:]]*$1[[:space:]]\{1,\}\([^[:space:]]*\).*/\1/p" "$conf" | tail -n 1)
    v=${v#\"}
    v=${v%\"}
  fi
  echo "$v"
}

pidfile=$(setting pidfile)
pidfile=${pidfile:-$DEFAULT_PIDFILE}

# Whether pid is a live process; one that has exited but is not yet reaped
# does not count.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  if [ -r "/proc/$1/stat" ]; then
    case $(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null) in Z | X | "") return 1 ;; esac
  fi
  return 0
}

# The pid recorded in the pid file, if it names a live brondell process; a
# recycled pid of some other program is not ours to signal.
running_pid() {
  [ -r "$pidfile" ] || return 1
  pid=$(head -n 1 "$pidfile" 2>/dev/null | tr -cd '0-9')
  [ -n "$pid" ] || return 1
  alive "$pid" || return 1
  if [ -r "/proc/$pid/comm" ]; then
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = brondell ] || return 1
  fi
  echo "$pid"
}

do_start() {
  if pid=$(running_pid); then
    echo "brondell is already running (pid $pid)"
    return 0
  fi
  if [ ! -r "$conf" ]; then
    echo "brondell: cannot read configuration $conf" >&2
    return 1
  fi
  bin=$(find_binary)
  # The server keeps its standard error open until it listens and then
  # points it at /dev/null, so reading it to the end waits exactly for
  # start-up to finish, in daemon and in foreground mode alike. Anything it
  # printed is a configuration or bind error.
  out=$("$bin" "$conf" </dev/null 2>&1 &)
  if [ -n "$out" ] || ! pid=$(running_pid); then
    [ -n "$out" ] && echo "$out" >&2
    echo "brondell: start failed" >&2
    return 1
  fi
  echo "brondell started (pid $pid)"
  return 0
}

do_stop() {
  if ! pid=$(running_pid); then
    echo "brondell is not running"
    [ -e "$pidfile" ] && rm -f "$pidfile" 2>/dev/null
    return 0
  fi
  kill -TERM "$pid"
  # The server finishes what is in flight within its drain time.
  drain=$(awk '$1 == "timeout" && $2 == "drain" && $3 ~ /^[0-9]+$/ { d = $3 } END { print d }' "$conf" 2>/dev/null)
  wait_tenths=$(( (${drain:-$DEFAULT_DRAIN} + STOP_MARGIN) * 10 ))
  i=0
  while alive "$pid"; do
    if [ $i -ge $wait_tenths ]; then
      echo "brondell (pid $pid) did not stop" >&2
      return 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
  # An unprivileged server may not be allowed to remove its own pid file.
  rm -f "$pidfile" 2>/dev/null
  echo "brondell stopped"
  return 0
}

# The server reads the whole configuration as start-up would and starts
# nothing; its errors go to standard error.
do_check() {
  "$(find_binary)" -t "$conf" </dev/null
}

# A configuration that does not pass leaves the running server alone; $1
# names what was not done.
check_before() {
  do_check >/dev/null && return 0
  echo "brondell: configuration $conf does not pass the check, not $1" >&2
  return 1
}

do_restart() {
  check_before restarted || return 1
  do_stop && do_start
}

do_reload() {
  check_before reloaded || return 1
  if ! pid=$(running_pid); then
    echo "brondell is not running" >&2
    return 1
  fi
  kill -HUP "$pid" || return 1
  echo "brondell reloading (pid $pid)"
  return 0
}

do_status() {
  if pid=$(running_pid); then
    echo "brondell is running (pid $pid)"
    return 0
  fi
  if [ -e "$pidfile" ]; then
    echo "brondell is not running (stale pid file $pidfile)"
    return 1
  fi
  echo "brondell is not running"
  return 3
}

case $action in
  start) do_start ;;
  stop) do_stop ;;
  restart) do_restart ;;
  reload) do_reload ;;
  check) do_check ;;
  status) do_status ;;
  *) usage ;;
esac
