#!/usr/bin/env bash
# Throughput of brondell against the backend alone and against nginx as a
# one-worker reverse proxy, in one run on this machine. Not part of the tests.
#
#   bench/run.sh [path/to/brondell]      (default: build/release/brondell)
#
# Environment: DURATION (seconds per measurement, default 10), CONNECTIONS
# (default 64), THREADS (wrk threads, default 2), and the core lists
# BACKEND_CPUS, PROXY_CPUS, WRK_CPUS (defaults chosen from the core count).
# Every process it starts runs on its own cores and is stopped by pid at the
# end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
brondell=${1:-$root/build/release/brondell}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}

if [ ! -x "$brondell" ]; then
  echo "bench: $brondell not found; run 'make build' first" >&2
  exit 1
fi
case $duration in ''|*[!0-9]*) echo "bench: DURATION must be whole seconds" >&2; exit 1 ;; esac
if [ "$duration" -gt 120 ]; then duration=120; fi

# --- packages ---------------------------------------------------------------
missing=
command -v wrk >/dev/null || missing="$missing wrk"
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null || missing="$missing nginx"
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=$([ "$(id -u)" = 0 ] || echo sudo)
  # Keep the package from starting its own nginx service on port 80.
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
    $sudo chmod +x $policy
    made_policy=1
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
  [ -n "$made_policy" ] && $sudo rm -f $policy
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# --- cores --------------------------------------------------------------------
ncpu=$(nproc)
if [ "$ncpu" -ge 6 ]; then
  default_backend=0,1 default_proxy=2 default_wrk=3,4
elif [ "$ncpu" -ge 4 ]; then
  default_backend=0 default_proxy=1 default_wrk=2,3
else
  echo "bench: only $ncpu cores; the measurements will share cores" >&2
  default_backend=0 default_proxy=0 default_wrk=0
fi
backend_cpus=${BACKEND_CPUS:-$default_backend}
proxy_cpus=${PROXY_CPUS:-$default_proxy}
wrk_cpus=${WRK_CPUS:-$default_wrk}

# --- work area and clean-up ---------------------------------------------------
work=$(mktemp -d /tmp/brondell-bench-XXXXXX)
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
  local port=$1
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: nothing listens on port $port" >&2
  exit 1
}

mkdir -p "$work/www" "$work/backend" "$work/proxy" "$work/brondell"
# nginx workers may run as another user: they must be able to read the files.
chmod 755 "$work" "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 16384 /dev/urandom >"$work/www/16k.bin"
chmod 644 "$work/www/"*.bin

backend_port=$(free_port)
brondell_port=$(free_port)
nginx_proxy_port=$(free_port)

# --- the backend: nginx serving the static files ---------------------------
backend_workers=$(echo "$backend_cpus" | tr ',' '\n' | wc -l)
cat >"$work/backend/nginx.conf" <<EOF
daemon off;
worker_processes $backend_workers;
pid $work/backend/nginx.pid;
error_log $work/backend/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$backend_port backlog=4096;
    root $work/www;
  }
}
EOF
taskset -c "$backend_cpus" "$nginx_bin" -p "$work/backend" -c "$work/backend/nginx.conf" &
pids+=($!)
wait_listening "$backend_port"

# --- brondell in front of it, default filters on ---------------------------
cat >"$work/brondell/brondell.conf" <<EOF
listen 127.0.0.1 $brondell_port
webserver 127.0.0.1 $backend_port
daemon no
pidfile $work/brondell/brondell.pid
attacklog $work/brondell/attack.log
enable_caching no
enable_compression no
EOF
taskset -c "$proxy_cpus" "$brondell" "$work/brondell/brondell.conf" &
pids+=($!)
wait_listening "$brondell_port"

# --- nginx as a one-worker reverse proxy with upstream keep-alive -----------
cat >"$work/proxy/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream backend {
    server 127.0.0.1:$backend_port;
    keepalive 128;
  }
  server {
    listen 127.0.0.1:$nginx_proxy_port backlog=4096;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering on;
    }
  }
}
EOF
taskset -c "$proxy_cpus" "$nginx_bin" -p "$work/proxy" -c "$work/proxy/nginx.conf" &
pids+=($!)
wait_listening "$nginx_proxy_port"

# --- measurements ---------------------------------------------------------------
# Prints "requests_per_second p99_milliseconds".
measure() {
  local url=$1 out
  out=$(taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 5s --latency "$url")
  if ! echo "$out" | grep -q '^Requests/sec'; then
    echo "bench: wrk failed for $url" >&2
    echo "$out" >&2
    echo "0 0"
    return
  fi
  echo "$out" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
    }
    /Non-2xx or 3xx responses/ { bad = $NF }
    END {
      if (bad > 0) print "bench: " bad " responses were not 2xx/3xx" > "/dev/stderr"
      printf "%s %.3f\n", rps, p99
    }'
}

declare -A rps p99
targets=(backend brondell nginx-proxy)
declare -A ports=([backend]=$backend_port [brondell]=$brondell_port [nginx-proxy]=$nginx_proxy_port)

# A short warm-up of each, so that no measurement pays for first connects.
for t in "${targets[@]}"; do
  taskset -c "$wrk_cpus" wrk -t1 -c8 -d1s "http://127.0.0.1:${ports[$t]}/1k.bin" >/dev/null
done

echo "brondell benchmark: ${duration}s per run, $connections connections, $threads wrk threads"
echo "cores: backend $backend_cpus, proxies $proxy_cpus, wrk $wrk_cpus"
for file in 1k.bin 16k.bin; do
  for t in "${targets[@]}"; do
    read -r r p < <(measure "http://127.0.0.1:${ports[$t]}/$file")
    rps[$t,$file]=$r
    p99[$t,$file]=$p
  done
done

echo
printf '%-12s %-8s %14s %12s\n' target file requests/s p99-ms
for file in 1k.bin 16k.bin; do
  for t in "${targets[@]}"; do
    printf '%-12s %-8s %14s %12s\n' "$t" "$file" "${rps[$t,$file]}" "${p99[$t,$file]}"
  done
done

echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
for file in 1k.bin 16k.bin; do
  echo "$file: brondell / nginx-proxy = $(ratio "${rps[brondell,$file]}" "${rps[nginx-proxy,$file]}")," \
       "brondell / backend = $(ratio "${rps[brondell,$file]}" "${rps[backend,$file]}")," \
       "nginx-proxy / backend = $(ratio "${rps[nginx-proxy,$file]}" "${rps[backend,$file]}")"
done
