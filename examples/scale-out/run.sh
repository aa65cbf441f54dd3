#!/usr/bin/env bash
# Three brondell instances behind HAProxy (mode tcp, PROXY protocol v2), two
# shared backends, steady load from simulated users with session cookies, and
# one instance stopped by SIGTERM halfway. Prints what was served, what failed
# and whether users kept their backend.
#
#   examples/scale-out/run.sh [path/to/brondell]     (default build/release/brondell)
#
# Needs root, `ip netns`, python3 and haproxy (HAPROXY=path to choose one).
# Exits 77 when one of them is missing, 1 when a check of the run fails.
# SCALE_OUT_SECONDS (20), SCALE_OUT_STOP_AFTER (8) and SCALE_OUT_USERS (50)
# change the run; SCALE_OUT_KEEP=1 keeps the work directory with the logs.
#
# Every process runs in a network namespace of its own making, on private
# addresses with no route out; all of it is stopped and removed on exit.
set -euo pipefail

SKIP=77
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
given=${1:-$root/build/release/brondell}
seconds=${SCALE_OUT_SECONDS:-20}
stop_after=${SCALE_OUT_STOP_AFTER:-8}
users=${SCALE_OUT_USERS:-50}
haproxy=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}
instances=3
stopped=2
drain=5                        # `timeout drain` in brondell.conf.in
# Seconds a started process has to listen, and a stopped one to exit.
start_wait=10
exit_margin=5

skip() { echo "scale-out: skipped: $*"; exit "$SKIP"; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "no ip command"
command -v python3 >/dev/null || skip "no python3"
[ -x "$haproxy" ] || skip "no haproxy at $haproxy"
binary=$(cd "$(dirname "$given")" 2>/dev/null && pwd)/$(basename "$given")
[ -x "$binary" ] || { echo "scale-out: no brondell binary at $given (build it first: make build)" >&2; exit 1; }

work=$(mktemp -d /tmp/brondell-scale-out.XXXXXX)
tag=bso$$
declare -A pid_of=()
made_ns=()

cleanup() {
  local rc=$? name pid
  trap - EXIT INT TERM
  for name in "${!pid_of[@]}"; do kill -TERM "${pid_of[$name]}" 2>/dev/null || true; done
  for _ in $(seq $(((drain + exit_margin) * 10))); do
    pid=
    for name in "${!pid_of[@]}"; do kill -0 "${pid_of[$name]}" 2>/dev/null && pid=1; done
    [ -z "$pid" ] && break
    sleep 0.1
  done
  for name in "${!pid_of[@]}"; do kill -KILL "${pid_of[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${made_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "${SCALE_OUT_KEEP:-0}" = 1 ] || { [ "$rc" != 0 ] && [ "$rc" != "$SKIP" ]; }; then
    echo "scale-out: logs kept in $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A namespace with its loopback up.
make_ns() {
  ip netns add "$1"
  made_ns+=("$1")
  ip -n "$1" link set lo up
}

# A veth pair between two namespaces: NS IF ADDR/LEN  NS IF ADDR/LEN.
make_link() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# NAME NS COMMAND...: started in the background, output in the work directory.
start() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$work/$name.out" 2>&1 &
  pid_of[$name]=$!
}

# NAME NS ADDR PORT: waits until NAME accepts connections there.
wait_listening() {
  for _ in $(seq $((start_wait * 10))); do
    ip netns exec "$2" bash -c "exec 3<>/dev/tcp/$3/$4" 2>/dev/null && return 0
    kill -0 "${pid_of[$1]}" 2>/dev/null || { echo "scale-out: $1 exited:" >&2; cat "$work/$1.out" >&2; return 1; }
    sleep 0.1
  done
  echo "scale-out: $1 is not listening on $3:$4" >&2
  return 1
}

# HAProxy's view of each server from its stats socket, a line each: name,
# status, connections retried, connections redispatched to another server.
haproxy_status() {
  python3 - "$work/haproxy.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"show stat\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
lines = data.decode().splitlines()
head = lines[0].lstrip("# ").split(",")
for line in lines[1:]:
    row = dict(zip(head, line.split(",")))
    if row.get("svname", "").startswith("brondell"):
        print(row["svname"], row["status"], row["wretr"], row["wredis"])
PY
}

# Topology: client -- balancer -- brondell1..3 -- backends, one namespace each
# (the backends share one, so that every instance reaches the same two).
ns_cl=$tag-client ns_lb=$tag-lb ns_be=$tag-backends
make_ns "$ns_cl" || skip "cannot make a network namespace"
make_ns "$ns_lb"
make_ns "$ns_be"
ip -n "$ns_cl" link add probe0 type veth peer name probe1 || skip "cannot make a veth pair"
ip -n "$ns_cl" link del probe0
make_link "$ns_cl" lb 10.231.0.2/24 "$ns_lb" client 10.231.0.1/24
ip -n "$ns_be" addr add 10.231.100.1/32 dev lo
ip -n "$ns_be" addr add 10.231.100.2/32 dev lo
for i in $(seq $instances); do
  ns=$tag-b$i
  make_ns "$ns"
  make_link "$ns_lb" b$i 10.231.$i.1/24 "$ns" lb 10.231.$i.2/24
  make_link "$ns" backends 10.231.1$i.1/24 "$ns_be" b$i 10.231.1$i.2/24
  ip -n "$ns" route add 10.231.100.0/24 via 10.231.1$i.2
done

for b in 1 2; do
  start app$b "$ns_be" python3 "$here/backend.py" app$b 10.231.100.$b 80
done
for b in 1 2; do wait_listening app$b "$ns_be" 10.231.100.$b 80; done

for i in $(seq $instances); do
  sed -e "s|@N@|$i|g" -e "s|@LISTEN@|10.231.$i.2|" -e "s|@BALANCER@|10.231.$i.1|" -e "s|@DIR@|$work|g" \
    "$here/brondell.conf.in" >"$work/brondell$i.conf"
  start brondell$i $tag-b$i "$binary" "$work/brondell$i.conf"
done
for i in $(seq $instances); do wait_listening brondell$i $tag-b$i 10.231.$i.2 80; done

sed -e "s|@DIR@|$work|g" "$here/haproxy.cfg.in" >"$work/haproxy.cfg"
start haproxy "$ns_lb" "$haproxy" -db -f "$work/haproxy.cfg"
wait_listening haproxy "$ns_lb" 10.231.0.1 80
for _ in $(seq $((start_wait * 10))); do
  [ "$(haproxy_status 2>/dev/null | awk '$2 == "UP"' | wc -l)" = $instances ] && break
  sleep 0.1
done
[ "$(haproxy_status | awk '$2 == "UP"' | wc -l)" = $instances ] || { echo "scale-out: HAProxy does not see every instance up:" >&2; haproxy_status >&2; exit 1; }

echo "scale-out: $users users for $seconds s through HAProxy to $instances brondell instances;" \
  "brondell$stopped gets SIGTERM after $stop_after s"
load_args=(--target 10.231.0.1:80 --stopped "brondell$stopped" --users "$users" --seconds "$seconds")
for i in $(seq $instances); do load_args+=(--instance "10.231.1$i.1=brondell$i"); done
ip netns exec "$ns_cl" python3 "$here/load.py" "${load_args[@]}" >"$work/load.out" 2>&1 &
pid_of[load]=$!
sleep "$stop_after"
kill -USR1 "${pid_of[load]}"
kill -TERM "${pid_of[brondell$stopped]}"
stop_began=$EPOCHREALTIME
for _ in $(seq $(((drain + exit_margin) * 10))); do
  kill -0 "${pid_of[brondell$stopped]}" 2>/dev/null || break
  sleep 0.1
done
stopped_rc=0
wait "${pid_of[brondell$stopped]}" || stopped_rc=$?
stop_took=$(awk -v a="$stop_began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
unset "pid_of[brondell$stopped]"
load_rc=0
wait "${pid_of[load]}" || load_rc=$?
unset "pid_of[load]"
haproxy_view=$(haproxy_status | awk -v s=brondell$stopped '$1 == s')

# The table: the client's view, then the stopped instance and the logs.
cat "$work/load.out"
row() { printf '%-52s %s\n' "$1" "$2"; }
row "brondell$stopped after SIGTERM: exit status" "$stopped_rc (exited $stop_took s after the signal)"
drain_line=$(grep -ho 'Stopped: .*' "$work/attack$stopped.log" | head -1 || true)
row "brondell$stopped attack log" "${drain_line:-no Stopped line}"
read -r _ status _ redispatched <<<"$haproxy_view"
row "HAProxy's status of brondell$stopped afterwards" "${status:-?}"
row "  connections it refused, redispatched by HAProxy" "${redispatched:-?}"
for i in $(seq $instances); do
  row "access log of brondell$i: GET / from 10.231.0.2" "$(grep -c '^10\.231\.0\.2 .*"GET / ' "$work/access$i.log" || true)"
done

rc=0
[ "$load_rc" = 0 ] || rc=1
[ "$stopped_rc" = 0 ] || rc=1
[ "$drain_line" = "Stopped: drain complete" ] || rc=1
[ $rc = 0 ] && echo "scale-out: passed" || echo "scale-out: FAILED" >&2
exit $rc
