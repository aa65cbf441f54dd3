#!/usr/bin/env bash
# Throughput and CPU cost of brondell against the backend alone and against
# nginx and HAProxy as one-thread reverse proxies, in one run on this
# machine. Not part of the tests. Per request it reports cycles and
# instructions (perf, where the machine lends it counters) and CPU
# microseconds (the proxy's time on a core, which any Linux tells).
#
#   bench/run.sh [path/to/brondell]      (default: build/release/brondell)
#
# Environment: DURATION (seconds per measurement, default 10, at most 120),
# PERF_DURATION (seconds of the separate run whose cycles are counted,
# default half of DURATION),
# ROUNDS (default 3, at most 10), CONNECTIONS (default 64), THREADS (wrk
# threads, default 2), BASELINE (path of a second brondell build to measure
# beside the first, e.g. the one before a change), GZIP (1: also measure
# compressed replies against nginx's gzip; only: just that), CACHE (1: also
# measure cache hits against nginx's proxy_cache and fill a cache until it
# evicts; only: just that, whatever GZIP says), FILL_URLS (distinct URLs of
# that fill, default 8000), SCALE (1: also measure 1, 2 and 4 event loops
# against nginx with as many workers and HAProxy with as many threads, each
# pinned to as many cores; only: just that; its cores SCALE_BACKEND_CPUS,
# SCALE_PROXY_CPUS (four), SCALE_WRK_CPUS), and the core
# lists BACKEND_CPUS, PROXY_CPUS, WRK_CPUS, GZIP_CPUS (the extra cores of the
# brondell whose compression workers may spread) and PROBE_CPUS (the small
# latency wrk beside a compressed load); defaults chosen from the core count.
# CASES (the main cases to measure, of 1k.bin 16k.bin post json multipart,
# separated by blanks or commas; default all of them).
# SLOW (1: also measure the normal load beside SLOW_READERS slow readers,
# default 1000, and beside slowhttptest's slow-read attack, with nginx of
# 1024 worker connections as the backend; only: just that; see the section),
# SLOW_PATH (what the slow readers and slowhttptest ask for: /16k.bin, the
# default, or /1m.bin, a reply larger than the kernel's socket buffers).
# TLS (1: also measure TLS termination against nginx and HAProxy with the
# same certificates, protocol and cipher: full and resumed handshakes, and
# keep-alive requests, over TLS 1.3 with TLS_AES_128_GCM_SHA256; only: just
# that; see the section), TLS_CPUS (the cores of its clients, default six
# cores beside the backend and proxy ones), TLS_CLIENTS (parallel handshake
# clients, default 32), TLS_CONNECTIONS (wrk's keep-alive connections,
# default CONNECTIONS), TLS_GROUP (the key exchange the handshake clients
# offer, default X25519).
# BRONDELL_EXTRA (configuration lines, \n between them, added to every
# brondell under test but not to the baseline, e.g. "backend_keepalive 128").
# PAIRED (1: also run brondell and each other target, and the relay and
# HAProxy, in pairs at once on the proxy core and compare their CPU time per
# request within each run).
# STEAL_LIMIT (percent, default 3): a round in which the hypervisor took more
# than that share of the benchmark's cores during a run that a ratio compares
# is left out of that ratio's median; the median of every round is printed
# beside it.
# Beside the proxies runs a relay that passes bytes unread (bench/relay/),
# as the floor: what the kernel alone costs per request.
# Every process it starts runs on its own cores and is stopped by pid at the
# end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
brondell=${1:-$root/build/release/brondell}
baseline=${BASELINE:-}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
max_duration=120
max_rounds=10
case ${GZIP:-0} in
  0|'') run_main=1 run_gzip= ;;
  1) run_main=1 run_gzip=1 ;;
  only) run_main= run_gzip=1 ;;
  *) echo "bench: GZIP must be 0, 1 or only" >&2; exit 1 ;;
esac
case ${CACHE:-0} in
  0|'') run_cache= ;;
  1) run_cache=1 ;;
  only) run_main= run_gzip= run_cache=1 ;;
  *) echo "bench: CACHE must be 0, 1 or only" >&2; exit 1 ;;
esac
case ${SCALE:-0} in
  0|'') run_scale= ;;
  1) run_scale=1 ;;
  only) run_main= run_gzip= run_cache= run_scale=1 ;;
  *) echo "bench: SCALE must be 0, 1 or only" >&2; exit 1 ;;
esac
case ${SLOW:-0} in
  0|'') run_slow= ;;
  1) run_slow=1 ;;
  only) run_main= run_gzip= run_cache= run_scale= run_slow=1 ;;
  *) echo "bench: SLOW must be 0, 1 or only" >&2; exit 1 ;;
esac
case ${TLS:-0} in
  0|'') run_tls= ;;
  1) run_tls=1 ;;
  only) run_main= run_gzip= run_cache= run_scale= run_slow= run_tls=1 ;;
  *) echo "bench: TLS must be 0, 1 or only" >&2; exit 1 ;;
esac
slow_readers=${SLOW_READERS:-1000}
slow_path=${SLOW_PATH:-/16k.bin}
case $slow_path in
  /1k.bin|/16k.bin|/1m.bin) ;;
  *) echo "bench: SLOW_PATH must be /1k.bin, /16k.bin or /1m.bin" >&2; exit 1 ;;
esac
max_slow_readers=5000
case $slow_readers in ''|*[!0-9]*|0) echo "bench: SLOW_READERS must be a whole number from 1" >&2; exit 1 ;; esac
if [ "$slow_readers" -gt $max_slow_readers ]; then slow_readers=$max_slow_readers; fi
case ${PAIRED:-0} in
  0|'') run_paired= ;;
  1) run_paired=1 ;;
  *) echo "bench: PAIRED must be 0 or 1" >&2; exit 1 ;;
esac
[ -n "$run_main" ] || run_paired=
all_cases=(1k.bin 16k.bin post json multipart)
case_list=${CASES:-${all_cases[*]}}
cases=()
for c in ${case_list//,/ }; do
  case " ${all_cases[*]} " in
    *" $c "*) cases+=("$c") ;;
    *) echo "bench: CASES: unknown case $c (one of ${all_cases[*]})" >&2; exit 1 ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || { echo "bench: CASES names no case" >&2; exit 1; }
steal_limit=${STEAL_LIMIT:-3}
case $steal_limit in ''|*[!0-9]*) echo "bench: STEAL_LIMIT must be a whole percentage" >&2; exit 1 ;; esac
fill_urls=${FILL_URLS:-8000}
max_fill_urls=100000
case $fill_urls in ''|*[!0-9]*|0) echo "bench: FILL_URLS must be a whole number from 1" >&2; exit 1 ;; esac
if [ "$fill_urls" -gt $max_fill_urls ]; then fill_urls=$max_fill_urls; fi

for bin in "$brondell" ${baseline:+"$baseline"}; do
  if [ ! -x "$bin" ]; then
    echo "bench: $bin not found; run 'make build' first" >&2
    exit 1
  fi
done
case $duration in ''|*[!0-9]*) echo "bench: DURATION must be whole seconds" >&2; exit 1 ;; esac
case $rounds in ''|*[!0-9]*|0) echo "bench: ROUNDS must be a whole number from 1" >&2; exit 1 ;; esac
if [ "$duration" -gt $max_duration ]; then duration=$max_duration; fi
if [ "$rounds" -gt $max_rounds ]; then rounds=$max_rounds; fi

# --- packages ---------------------------------------------------------------
missing=
command -v wrk >/dev/null || missing="$missing wrk"
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null || missing="$missing nginx"
[ -x /usr/sbin/haproxy ] || command -v haproxy >/dev/null || missing="$missing haproxy"
command -v perf >/dev/null || missing="$missing linux-perf"
if [ -n "$run_slow" ]; then command -v slowhttptest >/dev/null || missing="$missing slowhttptest"; fi
if [ -n "$run_tls" ]; then
  command -v openssl >/dev/null || missing="$missing openssl"
  command -v gcc >/dev/null || missing="$missing gcc"
  [ -f /usr/include/openssl/ssl.h ] || missing="$missing libssl-dev"
fi
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=$([ "$(id -u)" = 0 ] || echo sudo)
  # Keep the packages from starting their own nginx and haproxy services.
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
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)

# The slow readers and slowhttptest hold thousands of sockets, and so do the
# proxies and the backend in front of them.
slow_nofile=65536
if [ -n "$run_slow" ] && [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $slow_nofile ]; then
  ulimit -n $slow_nofile 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi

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

# One core number a line for a list such as "2,5-12".
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    case $part in
      *-*) seq "${part%-*}" "${part#*-}" ;;
      *) echo "$part" ;;
    esac
  done
}
# Cores of 0..ncpu-1 that none of the lists given uses, comma-separated.
free_cpus() {
  local list
  { for list in "$@"; do expand_cpus "$list"; done; } | sort -u |
    comm -13 - <(seq 0 $((ncpu - 1)) | sort) | sort -n | paste -sd, -
}
# The compressing brondell's extra cores: eight, or whatever is left on a
# smaller machine; and a core of its own for the latency probe if one is left.
gzip_spread_cores=8
gzip_spread_default_min=14
if [ -n "$run_gzip" ]; then
  if [ -n "${GZIP_CPUS:-}" ]; then
    gzip_cpus=$GZIP_CPUS
  elif [ "$ncpu" -ge $gzip_spread_default_min ]; then
    gzip_cpus=5-12
  else
    gzip_cpus=$(free_cpus "$backend_cpus" "$proxy_cpus" "$wrk_cpus" | cut -d, -f1-$gzip_spread_cores)
  fi
  if [ -z "$gzip_cpus" ]; then
    echo "bench: no core is free for the compression workers; they share the proxy core" >&2
    gzip_wide_cpus=$proxy_cpus
  else
    gzip_wide_cpus=$proxy_cpus,$gzip_cpus
  fi
  default_probe=$(free_cpus "$backend_cpus" "$proxy_cpus" "$wrk_cpus" "$gzip_wide_cpus" | cut -d, -f1)
  probe_cpus=${PROBE_CPUS:-${default_probe:-$wrk_cpus}}
fi

# --- perf: cycles and instructions of the proxy under test -------------------
# A non-root user needs kernel.perf_event_paranoid <= 1 to count another
# process; root usually can regardless. A short trial run decides.
perf_ok= perf_cpu_ok=
if command -v perf >/dev/null; then
  paranoid=$(sysctl -n kernel.perf_event_paranoid 2>/dev/null || echo unknown)
  if perf stat -x, -e cycles,instructions true 2>&1 >/dev/null | grep -q '^[0-9][0-9]*,.*,cycles'; then
    perf_ok=1
  else
    echo "bench: perf cannot count cycles here (perf_event_paranoid $paranoid); cycles/req is n/a" >&2
  fi
  # Counting whole cores (for the compressing targets) needs more: root, or
  # perf_event_paranoid <= 0.
  if [ -n "$run_gzip" ]; then
    if perf stat -x, -e cycles,instructions -a -C 0 true 2>&1 >/dev/null | grep -q '^[0-9][0-9]*,.*,cycles'; then
      perf_cpu_ok=1
    else
      echo "bench: perf cannot count whole cores here (perf_event_paranoid $paranoid); compression cycles/req is n/a" >&2
    fi
  fi
else
  echo "bench: perf not installed; cycles/req is n/a" >&2
fi

# --- work area and clean-up ---------------------------------------------------
work=$(mktemp -d /tmp/brondell-bench-XXXXXX)
pids=()
cleanup() {
  trap - EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
# An interrupt ends the run (through the exit trap) rather than letting it
# go on against stopped servers. So does a closed terminal or output pipe
# (`bench/run.sh | head`), which would otherwise end the script without the
# trap and leave every server running.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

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

mkdir -p "$work/www" "$work/backend" "$work/nginx-proxy" "$work/haproxy"
# nginx workers may run as another user: they must be able to read the files.
chmod 755 "$work" "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 16384 /dev/urandom >"$work/www/16k.bin"
# Larger than the socket buffers between a proxy and a slow reader, so the
# proxy cannot hand the whole reply to the kernel and be done with it.
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
# Text that compresses like a real page: repeated markup around varying
# words and numbers (a fixed seed, so every run serves the same bytes), cut
# at exactly 16 KiB.
awk -v size=16384 'BEGIN {
  srand(7)
  n = split("order customer invoice shipping account product review payment delivery " \
            "warehouse status pending archived priority region supplier", word, " ")
  out = "<!DOCTYPE html>\n<html><head><title>Orders</title></head><body><table>\n"
  for (i = 1; length(out) < size; i++)
    out = out sprintf("<tr class=\"row%d\"><td>%s %d</td><td>%s</td><td>%.2f</td><td><a href=\"/%s/%d\">%s</a></td></tr>\n",
      i % 2, word[int(rand() * n) + 1], int(rand() * 100000), word[int(rand() * n) + 1],
      rand() * 1000, word[int(rand() * n) + 1], i, word[int(rand() * n) + 1])
  printf "%s", substr(out, 1, size)
}' >"$work/www/16k.html"
chmod 644 "$work/www/"*.bin "$work/www/16k.html"
# A file changed long ago gets a long cache lifetime (half its age, capped
# by cache_expires): well over the hour below which nothing is stored.
[ -n "$run_cache" ] && touch -d '1 year ago' "$work/www/"*.bin "$work/www/16k.html"

# perf_cores: targets whose cycles are counted on their cores rather than
# per process (see the compression section).
declare -A ports pid_of perf_cores
targets=()
if [ -n "$run_main" ]; then
  targets=(backend brondell)
  [ -n "$baseline" ] && targets+=(baseline)
  targets+=(brondell-nofilter brondell-tokens nginx-proxy haproxy)
  # The floor: bytes relayed unread (bench/relay/relay.cpp), built here.
  if g++ -std=c++20 -O2 -o "$work/relay" "$root/bench/relay/relay.cpp"; then
    relay_bin=$work/relay
    targets+=(relay)
  else
    echo "bench: the relay did not build; its rows are left out" >&2
  fi
fi
gzip_targets=()
[ -n "$run_gzip" ] && gzip_targets=(brondell-gzip brondell-gzip-wide nginx-gzip)
# brondell-fill is not measured with wrk: it is filled once, see the cache
# section.
cache_targets=()
[ -n "$run_cache" ] && cache_targets=(brondell-cache nginx-cache)
ports[backend]=$(free_port)
slow_targets=()
if [ -n "$run_slow" ]; then
  slow_targets=(brondell-slow)
  [ -n "$baseline" ] && slow_targets+=(baseline-slow)
  for t in "${slow_targets[@]}"; do ports[$t]=$(free_port) ports[be-$t]=$(free_port); done
fi
for t in "${targets[@]}" "${gzip_targets[@]}" "${cache_targets[@]}" ${run_cache:+brondell-fill}; do
  [ -n "${ports[$t]:-}" ] || ports[$t]=$(free_port)
done

# --- the backend: nginx serving the static files and answering the form -----
# Static files answer POST with 405, so the form goes to a fixed reply.
# /fill/ANYTHING is the 16 KiB file under as many URLs as one likes, with
# the file's Date and Last-Modified, for filling a cache.
backend_workers=$(echo "$backend_cpus" | tr ',' '\n' | wc -l)
cat >"$work/backend/nginx.conf" <<CONF
daemon off;
worker_processes $backend_workers;
pid $work/backend/nginx.pid;
error_log $work/backend/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  types { application/octet-stream bin; text/html html; }
  server {
    listen 127.0.0.1:${ports[backend]} backlog=4096;
    root $work/www;
    location = /post {
      default_type text/plain;
      return 200 "ok\n";
    }
    location ^~ /fill/ {
      try_files /16k.bin =404;
    }
  }
}
CONF
taskset -c "$backend_cpus" "$nginx_bin" -p "$work/backend" -c "$work/backend/nginx.conf" &
pids+=($!)
wait_listening "${ports[backend]}"

# --- brondell in front of it: this build, the baseline, and filters off ------
# The fifth argument, the cores, defaults to the proxy core; the sixth, the
# reply cache's memory in MB, to none (caching off); the seventh, the
# backend's port, to the main backend's.
start_brondell() {
  local name=$1 bin=$2 filters=$3 compression=$4 cpus=${5:-$proxy_cpus} cache_mb=${6:-} dir=$work/$1
  local backend_port=${7:-${ports[backend]}}
  local caching=no
  [ -n "$cache_mb" ] && caching=yes
  mkdir -p "$dir"
  cat >"$dir/brondell.conf" <<CONF
listen 127.0.0.1 ${ports[$name]}
webserver 127.0.0.1 $backend_port
daemon no
pidfile $dir/brondell.pid
attacklog $dir/attack.log
enable_caching $caching
enable_compression $compression
CONF
  [ -n "$cache_mb" ] && echo "cache_memory $cache_mb" >>"$dir/brondell.conf"
  # Directives to try on the build under test; the baseline may not know them.
  case $name in
    baseline*) ;;
    *) [ -n "${BRONDELL_EXTRA:-}" ] && printf '%b\n' "$BRONDELL_EXTRA" >>"$dir/brondell.conf" ;;
  esac
  if [ "$filters" = off ]; then
    for f in method overflow getsql xss cookiesql postsql error; do
      echo "enable_sec_$f no" >>"$dir/brondell.conf"
    done
  fi
  # The token detectors with every check on.
  if [ "$filters" = tokens ]; then
    echo "detection tokens" >>"$dir/brondell.conf"
    for f in method overflow getsql xss cookiesql postsql cookiexss postxss headersql headerxss error; do
      echo "enable_sec_$f yes" >>"$dir/brondell.conf"
    done
  fi
  taskset -c "$cpus" "$bin" "$dir/brondell.conf" &
  pids+=($!)
  pid_of[$name]=$!
  wait_listening "${ports[$name]}"
}
if [ -n "$run_main" ]; then
  start_brondell brondell "$brondell" default no
  [ -n "$baseline" ] && start_brondell baseline "$baseline" default no
  start_brondell brondell-nofilter "$brondell" off no
  start_brondell brondell-tokens "$brondell" tokens no
fi
# The whole process on one core: the loop and every compression worker
# share it. Wide: the same process may use the extra cores too.
# perf counting a process of many threads swaps its counters at every
# context switch, which cost these a factor of two or more in requests/s;
# counting their cores leaves them alone.
if [ -n "$run_gzip" ]; then
  start_brondell brondell-gzip "$brondell" default yes
  start_brondell brondell-gzip-wide "$brondell" default yes "$gzip_wide_cpus"
  perf_cores[brondell-gzip]=$proxy_cpus
  perf_cores[brondell-gzip-wide]=$gzip_wide_cpus
fi
cache_memory_mb=100
if [ -n "$run_cache" ]; then
  start_brondell brondell-cache "$brondell" default no "" $cache_memory_mb
  start_brondell brondell-fill "$brondell" default no "" $cache_memory_mb
fi

# --- nginx as a one-worker reverse proxy with upstream keep-alive -----------
# master_process off: the process started is the one that serves. The
# second argument goes into the http block (the gzip settings), the third
# into the location (the cache settings).
start_nginx_proxy() {
  local name=$1 extra=$2 location_extra=${3:-} dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;$extra
  upstream backend {
    server 127.0.0.1:${ports[backend]};
    keepalive 128;
  }
  server {
    listen 127.0.0.1:${ports[$name]} backlog=4096;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering on;$location_extra
    }
  }
}
CONF
  taskset -c "$proxy_cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
  pids+=($!)
  pid_of[$name]=$!
  wait_listening "${ports[$name]}"
}
[ -n "$run_main" ] && start_nginx_proxy nginx-proxy ""
if [ -n "$run_gzip" ]; then
  start_nginx_proxy nginx-gzip "
  gzip on;
  gzip_comp_level 6;
  gzip_types text/html;
  gzip_min_length 1024;
  gzip_proxied any;"
  perf_cores[nginx-gzip]=$proxy_cpus
fi
# Its cache files live in the work area; the kernel's page cache keeps them
# in memory. The status header shows whether a reply came from it.
if [ -n "$run_cache" ]; then
  mkdir -p "$work/nginx-cache/cache"
  start_nginx_proxy nginx-cache "
  proxy_cache_path $work/nginx-cache/cache levels=1:2 keys_zone=c:10m inactive=1h use_temp_path=off;" '
      proxy_cache c;
      proxy_cache_valid 200 1h;
      proxy_cache_lock on;
      add_header X-Cache-Status $upstream_cache_status;'
fi

# --- the relay: the kernel's share of a proxy's cost, with no work above it --
# Each client connection gets a backend connection of its own; nothing is
# parsed or decided. No proxy that reads and writes sockets can spend less.
if [ -n "${relay_bin:-}" ]; then
  taskset -c "$proxy_cpus" "$relay_bin" "${ports[relay]}" "${ports[backend]}" &
  pids+=($!)
  pid_of[relay]=$!
  wait_listening "${ports[relay]}"
fi

# --- HAProxy as a one-thread reverse proxy reusing backend connections ------
# -db keeps it in the foreground without forking; no log lines: logs off.
# Writes the configuration for: threads, connection limit, listening port,
# backend port.
haproxy_config() {
  cat <<CONF
global
  nbthread $1
  maxconn $2
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend bench
  bind 127.0.0.1:$3
  default_backend origin
backend origin
  http-reuse always
  server origin 127.0.0.1:$4
CONF
}
if [ -n "$run_main" ]; then
  haproxy_config 1 4096 "${ports[haproxy]}" "${ports[backend]}" >"$work/haproxy/haproxy.cfg"
  taskset -c "$proxy_cpus" "$haproxy_bin" -db -f "$work/haproxy/haproxy.cfg" &
  pids+=($!)
  pid_of[haproxy]=$!
  wait_listening "${ports[haproxy]}"
fi

# --- measurements ---------------------------------------------------------------
declare -A case_path=([1k.bin]=/1k.bin [16k.bin]=/16k.bin [post]=/post [json]=/post [multipart]=/post
                       [16k.gz]=/16k.html
                       [1k.hit]=/1k.bin [16k.hit]=/16k.bin)
declare -A case_script=([post]=$root/bench/post.lua [json]=$root/bench/json.lua
                         [multipart]=$root/bench/multipart.lua)
declare -A case_header=([16k.gz]="Accept-Encoding: gzip")
# wrk ends by itself after DURATION; the margin only bounds a stuck run.
# --foreground keeps wrk in our process group, so an interrupt reaches it.
wrk_margin=30
perf_stop_tries=50
# perf needs a moment to open its counters on the running process.
perf_attach=0.2
# Seconds of the counted run: PERF_DURATION, default half of DURATION (at
# least 2).
perf_duration=${PERF_DURATION:-$(( duration / 2 > 2 ? duration / 2 : 2 ))}
case $perf_duration in ''|*[!0-9]*|0) echo "bench: PERF_DURATION must be whole seconds from 1" >&2; exit 1 ;; esac

# An awk function for the programs below: a wrk latency ("870.00us",
# "2.10ms", "1.02s") in milliseconds.
wrk_ms_awk='
  function wrk_ms(v) {
    if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
    if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
    if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
    return v + 0
  }'

# CPU time the target has had so far, in nanoseconds: its threads' time on a
# core (/proc/PID/task/*/schedstat), or for a target counted by cores the
# busy time of those cores (/proc/stat, without idle and stolen time); empty
# when neither can be read. Unlike counting cycles, reading it costs the
# target nothing, so it comes from the measured run itself, and it works on
# virtual machines that give perf no cycle counter.
clock_ticks=$(getconf CLK_TCK)
cpu_ns_of() {
  local t=$1
  if [ -n "${perf_cores[$t]:-}" ]; then
    awk -v list="${perf_cores[$t]}" -v tick_ns=$((1000000000 / clock_ticks)) '
      BEGIN {
        n = split(list, part, ",")
        for (i = 1; i <= n; i++) {
          if (split(part[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 }
          else want["cpu" part[i]] = 1
        }
      }
      # user nice system idle iowait irq softirq steal
      $1 in want { busy += $2 + $3 + $4 + $7 + $8 }
      END { printf "%.0f\n", busy * tick_ns }' /proc/stat
  elif [ -n "${pid_of[$t]:-}" ]; then
    cat /proc/"${pid_of[$t]}"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { if (NR) printf "%.0f\n", ns }'
  fi
}

# "stolen total" clock ticks so far of the cores in the list: what the
# hypervisor gave to others while this machine wanted them, and all time.
steal_ticks() {
  awk -v list="$(expand_cpus "$1" | sort -un | tr '\n' ' ')" '
    BEGIN { n = split(list, c, " "); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    # user nice system idle iowait irq softirq steal
    $1 in want { steal += $9; for (i = 2; i <= 9; i++) total += $i }
    END { printf "%d %d\n", steal, total }' /proc/stat
}

# Prints "requests_per_second p99_milliseconds cycles_per_request
# instructions_per_request cpu_microseconds_per_request" for one case
# against one target; a figure that could not be had is "n/a". Optional:
# connections, wrk threads, wrk cores, and "noperf" to count nothing.
measure() {
  local c=$1 t=$2 url=http://127.0.0.1:${ports[$2]}${case_path[$1]} out perf_out perf_pid=
  local conns=${3:-$connections} nthreads=${4:-$threads} cpus=${5:-$wrk_cpus} perf_use=${6:-perf}
  local -a script=() header=() counted=()
  [ -n "${case_script[$c]:-}" ] && script=(-s "${case_script[$c]}")
  [ -n "${case_header[$c]:-}" ] && header=(-H "${case_header[$c]}")
  if [ "$perf_use" != perf ]; then
    :
  elif [ -n "${perf_cores[$t]:-}" ]; then
    [ -n "$perf_cpu_ok" ] && counted=(-a -C "${perf_cores[$t]}")
  elif [ -n "$perf_ok" ] && [ -n "${pid_of[$t]:-}" ]; then
    counted=(-p "${pid_of[$t]}")
  fi
  perf_out=$work/perf.$t.$c.csv
  rm -f "$perf_out"
  # Counting a process here slows it down by a third or more (the virtual
  # machine traps the counters), and not every proxy by the same share: the
  # requests/s and the p99 come from a run with nothing counted, the cycles
  # and instructions from a second, shorter run of their own.
  local cpu_before cpu_after steal_before steal_after
  local steal_cpus=$backend_cpus,${perf_cores[$t]:-$proxy_cpus},$cpus
  steal_before=$(steal_ticks "$steal_cpus")
  cpu_before=$(cpu_ns_of "$t")
  out=$(taskset -c "$cpus" timeout --foreground $((duration + wrk_margin)) \
          wrk -t"$nthreads" -c"$conns" -d"${duration}s" --timeout 5s --latency \
          "${header[@]}" "${script[@]}" "$url" || true)
  cpu_after=$(cpu_ns_of "$t")
  steal_after=$(steal_ticks "$steal_cpus")
  # Beside the printed figures, for the rounds that want it: the stolen share
  # of those cores during the run, in percent.
  echo "$steal_before $steal_after" | awk '{ d = $4 - $2; printf "%.1f\n", (d > 0) ? 100 * ($3 - $1) / d : 0 }' \
    > "$work/steal.last"
  local counted_out=
  if [ ${#counted[@]} -gt 0 ]; then
    taskset -c "$cpus" perf stat -x, -o "$perf_out" -e cycles,instructions "${counted[@]}" &
    perf_pid=$!
    sleep $perf_attach
    counted_out=$(taskset -c "$cpus" timeout --foreground $((perf_duration + wrk_margin)) \
            wrk -t"$nthreads" -c"$conns" -d"${perf_duration}s" --timeout 5s \
            "${header[@]}" "${script[@]}" "$url" || true)
    kill -INT "$perf_pid" 2>/dev/null || true
    for _ in $(seq $perf_stop_tries); do kill -0 "$perf_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  if ! echo "$out" | grep -q '^Requests/sec'; then
    echo "bench: wrk failed for $t $c" >&2
    echo "$out" >&2
    echo "n/a n/a n/a n/a n/a"
    return
  fi
  { echo "$out"; echo "$counted_out" | sed 's/^/counted,/'
    [ -n "$cpu_before" ] && [ -n "$cpu_after" ] && echo "cpu,$((cpu_after - cpu_before))"
    if [ -f "$perf_out" ]; then sed 's/^/perf,/' "$perf_out"; fi; } | awk -v what="$t $c" "$wrk_ms_awk"'
    /^ *[0-9]+ requests in / { total = $1 }
    /^counted, *[0-9]+ requests in / { sub(/^counted, */, ""); n = $1 }
    /^cpu,[0-9]+$/ { split($0, w, ","); cpu = w[2] }
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = wrk_ms($2) }
    /Non-2xx or 3xx responses/ { bad = $NF }
    /^perf,[0-9]+,/ { split($0, w, ","); if (w[4] ~ /^cycles/) cyc = w[2]; else if (w[4] ~ /^instructions/) ins = w[2] }
    END {
      if (bad > 0) print "bench: " what ": " bad " responses were not 2xx/3xx" > "/dev/stderr"
      printf "%s %.3f %s %s %s\n", rps, p99,
        (cyc != "" && n > 0) ? sprintf("%.0f", cyc / n) : "n/a",
        (ins != "" && n > 0) ? sprintf("%.0f", ins / n) : "n/a",
        (cpu != "" && total > 0) ? sprintf("%.2f", cpu / 1000 / total) : "n/a"
    }'
}

# A short warm-up of each with the full number of connections, so that no
# measurement pays for first connects, to the proxy or to the backend.
warmup=1
for t in "${targets[@]}"; do
  taskset -c "$wrk_cpus" timeout --foreground $((warmup + wrk_margin)) \
    wrk -t"$threads" -c"$connections" -d${warmup}s "http://127.0.0.1:${ports[$t]}/1k.bin" >/dev/null
done
for t in "${gzip_targets[@]}"; do
  taskset -c "$wrk_cpus" timeout --foreground $((warmup + wrk_margin)) \
    wrk -t"$threads" -c"$connections" -d${warmup}s -H "${case_header[16k.gz]}" \
    "http://127.0.0.1:${ports[$t]}${case_path[16k.gz]}" >/dev/null
done

echo "brondell benchmark: ${duration}s per run, $rounds rounds, $connections connections, $threads wrk threads"
echo "cores: backend $backend_cpus, proxies $proxy_cpus, wrk $wrk_cpus"
echo "brondell: $brondell"
[ -n "$baseline" ] && echo "baseline: $baseline"

# Median of the numbers among the arguments after the printf format ("n/a"
# skipped).
median() {
  local format=$1; shift
  printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -g | awk -v format="$format" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "n/a"; exit }
      printf format "\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}
# a / (max or min of the rest), "n/a" if any figure is missing.
ratio() {
  local pick=$1 a=$2; shift 2
  awk -v pick="$pick" -v a="$a" -v rest="$*" 'BEGIN {
    n = split(rest, b, " ")
    if (a !~ /^[0-9.]+$/) { print "n/a"; exit }
    for (i = 1; i <= n; i++) {
      if (b[i] !~ /^[0-9.]+$/) { print "n/a"; exit }
      if (i == 1 || (pick == "max" && b[i] > d) || (pick == "min" && b[i] < d)) d = b[i]
    }
    if (d > 0) printf "%.3f\n", a / d; else print "n/a"
  }'
}
# Ratios are taken within each round, then the median over rounds: a slow
# moment of the shared machine then moves a whole round, not one side.
# Where the rounds recorded stolen time, a second median leaves out those
# in which a run the ratio compares lost more than the limit: such a run
# measured the host, not the proxy (the proxy sits idle while the backend and
# wrk wait for their cores).
ratio_row() {
  local c=$1 name=$2 metric=$3 pick=$4 num=$5 r v x clean; shift 5
  local -n figures=$metric
  local -a per_round=() kept=()
  local stolen_known=
  for ((r = 1; r <= rounds; r++)); do
    local -a rest=()
    for v in "$@"; do rest+=("${figures[$r,$c,$v]}"); done
    x=$(ratio "$pick" "${figures[$r,$c,$num]}" "${rest[@]}")
    per_round+=("$x")
    clean=1
    for v in "$num" "$@"; do
      [ -n "${steal[$r,$c,$v]:-}" ] || continue
      stolen_known=1
      awk -v s="${steal[$r,$c,$v]}" -v l="$steal_limit" 'BEGIN { exit !(s > l) }' && clean=
    done
    [ -n "$clean" ] && kept+=("$x")
  done
  if [ -n "$stolen_known" ]; then
    printf '%-8s %-42s %8s %8s %6s\n' "$c" "$name" "$(median %.3f "${kept[@]}")" \
      "$(median %.3f "${per_round[@]}")" "${#kept[@]}/$rounds"
  else
    printf '%-8s %-42s %8s\n' "$c" "$name" "$(median %.3f "${per_round[@]}")"
  fi
}
# One row of medians per case and target.
median_rows() {
  local c=$1 t r; shift
  local -a a b d e f
  for t in "$@"; do
    a=() b=() d=() e=() f=()
    for ((r = 1; r <= rounds; r++)); do
      a+=("${rps[$r,$c,$t]}") b+=("${p99[$r,$c,$t]}") d+=("${cyc[$r,$c,$t]}") e+=("${ins[$r,$c,$t]}")
      f+=("${cpu[$r,$c,$t]}")
    done
    printf "$median_row" "$c" "$t" \
      "$(median %.2f "${a[@]}")" "$(median %.3f "${b[@]}")" "$(median %.0f "${d[@]}")" "$(median %.0f "${e[@]}")" \
      "$(median %.2f "${f[@]}")"
  done
}

row='%-6s %-8s %-18s %12s %9s %11s %11s %11s\n'
steal_row='%-6s %-8s %-18s %12s %9s %11s %11s %11s %7s\n'
median_row='%-8s %-18s %12s %9s %11s %11s %11s\n'
declare -A rps p99 cyc ins cpu steal
# Every round measures each case against each target once, into the arrays
# above, printing a row each; the target order turns by one each round so
# that no target always runs first or last. Arguments: the names of the
# arrays of cases and of targets.
measure_rounds() {
  local -n mr_cases=$1 mr_targets=$2
  local r c i t n=${#mr_targets[@]}
  for ((r = 1; r <= rounds; r++)); do
    for c in "${mr_cases[@]}"; do
      for ((i = 0; i < n; i++)); do
        t=${mr_targets[(i + r - 1) % n]}
        read -r rps[$r,$c,$t] p99[$r,$c,$t] cyc[$r,$c,$t] ins[$r,$c,$t] cpu[$r,$c,$t] < <(measure "$c" "$t")
        steal[$r,$c,$t]=$(cat "$work/steal.last" 2>/dev/null || echo 0)
        printf "$steal_row" "$r" "$c" "$t" "${rps[$r,$c,$t]}" "${p99[$r,$c,$t]}" "${cyc[$r,$c,$t]}" "${ins[$r,$c,$t]}" \
          "${cpu[$r,$c,$t]}" "${steal[$r,$c,$t]}"
      done
    done
  done
}
if [ -n "$run_main" ]; then
  echo
  printf "$steal_row" round case target requests/s p99-ms cycles/req instr/req cpu-us/req steal%

  measure_rounds cases targets

  echo
  echo "medians over $rounds rounds"
  printf "$median_row" case target requests/s p99-ms cycles/req instr/req cpu-us/req
  for c in "${cases[@]}"; do median_rows "$c" "${targets[@]}"; done

  echo
  echo "ratios, median of the per-round ratios; 'median' leaves out the rounds in which"
  echo "more than ${steal_limit}% of the cores was stolen during a run the ratio compares"
  printf '%-8s %-42s %8s %8s %6s\n' case ratio median all kept
  for c in "${cases[@]}"; do
    ratio_row "$c" "req/s:brondell/max(nginx-proxy,haproxy)" rps max brondell nginx-proxy haproxy
    ratio_row "$c" "cycles:brondell/min(nginx-proxy,haproxy)" cyc min brondell nginx-proxy haproxy
    ratio_row "$c" "cpu:brondell/min(nginx-proxy,haproxy)" cpu min brondell nginx-proxy haproxy
    ratio_row "$c" "p99:brondell/min(nginx-proxy,haproxy)" p99 min brondell nginx-proxy haproxy
    [ "$c" = post ] && ratio_row "$c" "req/s:brondell/nginx-proxy" rps max brondell nginx-proxy
    if [ -n "$baseline" ]; then
      ratio_row "$c" "req/s:brondell/baseline" rps max brondell baseline
      ratio_row "$c" "cycles:brondell/baseline" cyc max brondell baseline
      ratio_row "$c" "cpu:brondell/baseline" cpu max brondell baseline
    fi
    ratio_row "$c" "req/s:brondell-nofilter/brondell" rps max brondell-nofilter brondell
    ratio_row "$c" "cpu:brondell-tokens/min(nginx-proxy,haproxy)" cpu min brondell-tokens nginx-proxy haproxy
    if [ -n "${pid_of[relay]:-}" ]; then
      ratio_row "$c" "cpu:brondell/relay" cpu max brondell relay
      ratio_row "$c" "cpu:relay/min(nginx-proxy,haproxy)" cpu min relay nginx-proxy haproxy
    fi
    ratio_row "$c" "req/s:brondell/backend" rps max brondell backend
    ratio_row "$c" "req/s:nginx-proxy/backend" rps max nginx-proxy backend
    ratio_row "$c" "req/s:haproxy/backend" rps max haproxy backend
  done
fi

# --- paired: two targets at once on the proxy core ---------------------------
# Separate runs meet different moments of a shared machine, and on this
# kind of host one moment runs the same code a fifth slower than the next.
# Run at once on one core, two proxies meet the same moments. Each gets its
# own wrk (one thread, half the connections) on a wrk core of its own, and
# the CPU time each spent on the core per request is compared within the
# run. Each has about half the core, so the figures are not those of the
# separate runs; their ratio is much steadier. Brondell is paired with each
# other target; the relay with haproxy too, which puts the floor itself
# against the cheaper of the others.
if [ -n "$run_paired" ]; then
  mapfile -t paired_wrk < <(expand_cpus "$wrk_cpus")
  [ ${#paired_wrk[@]} -ge 2 ] || paired_wrk=("${paired_wrk[0]}" "${paired_wrk[0]}")
  paired_pairs=(brondell/haproxy brondell/nginx-proxy brondell/brondell-nofilter)
  [ -n "${pid_of[relay]:-}" ] && paired_pairs+=(brondell/relay relay/haproxy)
  [ -n "$baseline" ] && paired_pairs+=(brondell/baseline)
  paired_connections=$((connections / 2 > 0 ? connections / 2 : 1))
  declare -A paired_ratio
  # Starts wrk for case $1 against target $2 on core $3, writing to file $4;
  # its pid goes to pids.
  paired_wrk_start() {
    local c=$1 t=$2 core=$3 file=$4
    local -a script=()
    [ -n "${case_script[$c]:-}" ] && script=(-s "${case_script[$c]}")
    taskset -c "$core" timeout --foreground $((duration + wrk_margin)) \
      wrk -t1 -c"$paired_connections" -d"${duration}s" --timeout 5s "${script[@]}" \
      "http://127.0.0.1:${ports[$t]}${case_path[$c]}" >"$file" 2>&1 &
    pids+=($!)
  }
  echo
  echo "paired: two targets at once on core $proxy_cpus, each with its own wrk"
  echo "(1 thread, $paired_connections connections, cores ${paired_wrk[0]} and ${paired_wrk[1]}); CPU us/req of each in the same run"
  printf '%-6s %-8s %-28s %10s %10s %8s\n' round case pair first-us second-us ratio
  for ((r = 1; r <= rounds; r++)); do
    for c in "${cases[@]}"; do
      for pair in "${paired_pairs[@]}"; do
        a=${pair%/*} o=${pair#*/}
        a0=$(cpu_ns_of "$a") o0=$(cpu_ns_of "$o")
        paired_wrk_start "$c" "$a" "${paired_wrk[0]}" "$work/paired.first"
        paired_wrk_start "$c" "$o" "${paired_wrk[1]}" "$work/paired.second"
        wait "${pids[-2]}" || true
        wait "${pids[-1]}" || true
        unset 'pids[-1]'
        unset 'pids[-1]'
        a1=$(cpu_ns_of "$a") o1=$(cpu_ns_of "$o")
        read -r aus ous ratio < <(awk -v a="$((a1 - a0))" -v o="$((o1 - o0))" '
          FNR == 1 { f++ }
          /^ *[0-9]+ requests in / { n[f] = $1 }
          END {
            if (n[1] > 0 && n[2] > 0 && o > 0) printf "%.2f %.2f %.3f\n", a / 1000 / n[1], o / 1000 / n[2], (a / n[1]) / (o / n[2])
            else print "n/a n/a n/a"
          }' "$work/paired.first" "$work/paired.second")
        paired_ratio[$r,$c,$pair]=$ratio
        printf '%-6s %-8s %-28s %10s %10s %8s\n' "$r" "$c" "$pair" "$aus" "$ous" "$ratio"
      done
    done
  done
  echo
  echo "paired ratios, median over $rounds rounds"
  printf '%-8s %-42s %8s\n' case ratio median
  for c in "${cases[@]}"; do
    for pair in "${paired_pairs[@]}"; do
      per_round=()
      for ((r = 1; r <= rounds; r++)); do per_round+=("${paired_ratio[$r,$c,$pair]}"); done
      printf '%-8s %-42s %8s\n' "$c" "cpu:$pair (paired)" "$(median %.3f "${per_round[@]}")"
    done
  done
fi

# --- compression -----------------------------------------------------------------
# The 16 KiB page with Accept-Encoding: gzip against brondell compressing on
# the proxy core, the same brondell with extra cores for its workers, and
# nginx gzipping in its one worker; then the p99 of plain 1 KiB requests from
# a small second wrk, alone and beside a compressed load.
if [ -n "$run_gzip" ]; then
  gz=16k.gz
  probe_case=1k.bin
  probe_connections=8
  probe_threads=1
  # The probe shows whether compression holds the event loop up, so by
  # default it runs against the target whose workers have cores of their
  # own; PROBE_TARGET=brondell-gzip measures the one-core case.
  probe_target=${PROBE_TARGET:-brondell-gzip-wide}
  # The load starts first and ends last, so the probe runs wholly inside it.
  load_lead=1
  load_tail=2

  for t in "${gzip_targets[@]}"; do
    head_lines=$(curl -s -o /dev/null -D - -H "${case_header[$gz]}" "http://127.0.0.1:${ports[$t]}${case_path[$gz]}" || true)
    if ! grep -qi '^content-encoding: *gzip' <<<"$head_lines"; then
      echo "bench: warning: $t did not answer ${case_path[$gz]} with Content-Encoding: gzip" >&2
    fi
  done

  echo
  echo "compression: ${case_path[$gz]} ($(wc -c <"$work/www/16k.html") bytes of text/html), request header '${case_header[$gz]}'"
  echo "brondell compresses at level 7, nginx at gzip_comp_level 6"
  echo "brondell-gzip: the whole process (event loop and compression workers) on core $proxy_cpus"
  echo "brondell-gzip-wide: the process on cores $gzip_wide_cpus; its loop thread is not pinned apart from its workers"
  echo "nginx-gzip: one worker on core $proxy_cpus"
  echo "latency probe: $probe_connections connections, $probe_threads wrk thread, on cores $probe_cpus, against $probe_target"
  echo "cycles/req of these: all that ran on the target's cores (perf stat -C), not its process;"
  echo "  for brondell-gzip-wide that includes whatever else ran on $gzip_wide_cpus"
  echo
  printf "$row" round case target requests/s p99-ms cycles/req instr/req cpu-us/req

  # The three targets turn as above; the probe runs alone first in odd
  # rounds and under load first in even ones.
  ngz=${#gzip_targets[@]}
  for ((r = 1; r <= rounds; r++)); do
    for ((i = 0; i < ngz; i++)); do
      t=${gzip_targets[(i + r - 1) % ngz]}
      read -r rps[$r,$gz,$t] p99[$r,$gz,$t] cyc[$r,$gz,$t] ins[$r,$gz,$t] cpu[$r,$gz,$t] < <(measure "$gz" "$t")
      printf "$row" "$r" "$gz" "$t" "${rps[$r,$gz,$t]}" "${p99[$r,$gz,$t]}" "${cyc[$r,$gz,$t]}" "${ins[$r,$gz,$t]}" \
        "${cpu[$r,$gz,$t]}"
    done
    for ((i = 0; i < 2; i++)); do
      if (( (i + r) % 2 == 1 )); then
        k=probe-alone
        read -r rps[$r,$probe_case,$k] p99[$r,$probe_case,$k] cyc[$r,$probe_case,$k] ins[$r,$probe_case,$k] cpu[$r,$probe_case,$k] \
          < <(measure "$probe_case" "$probe_target" "$probe_connections" "$probe_threads" "$probe_cpus" noperf)
      else
        k=probe-loaded
        load_out=$work/load.$r.out
        taskset -c "$wrk_cpus" timeout --foreground $((duration + load_lead + load_tail + wrk_margin)) \
          wrk -t"$threads" -c"$connections" -d$((duration + load_lead + load_tail))s --timeout 5s \
          -H "${case_header[$gz]}" "http://127.0.0.1:${ports[$probe_target]}${case_path[$gz]}" \
          >"$load_out" 2>&1 &
        load_pid=$!
        pids+=($load_pid)
        sleep $load_lead
        read -r rps[$r,$probe_case,$k] p99[$r,$probe_case,$k] cyc[$r,$probe_case,$k] ins[$r,$probe_case,$k] cpu[$r,$probe_case,$k] \
          < <(measure "$probe_case" "$probe_target" "$probe_connections" "$probe_threads" "$probe_cpus" noperf)
        wait "$load_pid" || true
        unset 'pids[-1]'
        load_rps=$(awk '/^Requests\/sec:/ { print $2 }' "$load_out")
        [ -n "$load_rps" ] || echo "bench: the compressed load of round $r failed" >&2
        rps[$r,$gz,load]=${load_rps:-n/a}
      fi
      printf "$row" "$r" "$probe_case" "$k" "${rps[$r,$probe_case,$k]}" "${p99[$r,$probe_case,$k]}" \
        "${cyc[$r,$probe_case,$k]}" "${ins[$r,$probe_case,$k]}" "${cpu[$r,$probe_case,$k]}"
    done
    printf "$row" "$r" "$gz" "load-beside-probe" "${rps[$r,$gz,load]}" n/a n/a n/a n/a
  done

  echo
  echo "compression medians over $rounds rounds"
  printf "$median_row" case target requests/s p99-ms cycles/req instr/req cpu-us/req
  median_rows "$gz" "${gzip_targets[@]}"
  median_rows "$probe_case" probe-alone probe-loaded

  echo
  echo "compression ratios, median of the per-round ratios"
  printf '%-8s %-42s %8s\n' case ratio median
  ratio_row "$gz" "req/s:brondell-gzip/nginx-gzip" rps max brondell-gzip nginx-gzip
  ratio_row "$gz" "cycles:brondell-gzip/nginx-gzip" cyc max brondell-gzip nginx-gzip
  ratio_row "$gz" "cpu:brondell-gzip/nginx-gzip" cpu max brondell-gzip nginx-gzip
  ratio_row "$gz" "req/s:brondell-gzip-wide/nginx-gzip" rps max brondell-gzip-wide nginx-gzip
  ratio_row "$probe_case" "p99:probe-loaded/probe-alone" p99 max probe-loaded probe-alone
fi

# --- cache hits and cache memory ---------------------------------------------------
# The 1 KiB and 16 KiB files answered from memory by brondell's reply cache
# and from nginx's proxy_cache, both on the proxy core; then a second
# brondell filled with distinct 16 KiB replies until it evicts, to compare
# its resident memory with its cache budget.
if [ -n "$run_cache" ]; then
  cache_cases=(1k.hit 16k.hit)
  warm_requests=3
  declare -A hit_header=([brondell-cache]="X-Cache: HIT" [nginx-cache]="X-Cache-Status: HIT")
  # Each URL a few times (the first fills the cache), then once checked;
  # then the usual short wrk warm-up on each.
  for t in "${cache_targets[@]}"; do
    for c in "${cache_cases[@]}"; do
      url=http://127.0.0.1:${ports[$t]}${case_path[$c]}
      for _ in $(seq $warm_requests); do curl -s -o /dev/null --max-time 5 "$url" || true; done
      head_lines=$(curl -s -o /dev/null -D - --max-time 5 "$url" || true)
      if ! grep -qi "^${hit_header[$t]}" <<<"$head_lines"; then
        echo "bench: warning: $t did not answer ${case_path[$c]} from its cache (no '${hit_header[$t]}')" >&2
      fi
      taskset -c "$wrk_cpus" timeout --foreground $((warmup + wrk_margin)) \
        wrk -t"$threads" -c"$connections" -d${warmup}s "$url" >/dev/null
    done
  done

  echo
  echo "cache hits: ${case_path[1k.hit]} and ${case_path[16k.hit]}, last modified a year ago"
  echo "brondell-cache: enable_caching yes, cache_memory $cache_memory_mb, compression off, filters on, on core $proxy_cpus"
  echo "nginx-cache: one worker, proxy_cache (keys_zone 10m, proxy_cache_valid 200 1h), on core $proxy_cpus"
  echo
  printf "$row" round case target requests/s p99-ms cycles/req instr/req cpu-us/req
  measure_rounds cache_cases cache_targets

  echo
  echo "cache medians over $rounds rounds"
  printf "$median_row" case target requests/s p99-ms cycles/req instr/req cpu-us/req
  for c in "${cache_cases[@]}"; do median_rows "$c" "${cache_targets[@]}"; done

  echo
  echo "cache ratios, median of the per-round ratios"
  printf '%-8s %-42s %8s\n' case ratio median
  for c in "${cache_cases[@]}"; do
    ratio_row "$c" "req/s:brondell-cache/nginx-cache" rps max brondell-cache nginx-cache
    ratio_row "$c" "p99:brondell-cache/nginx-cache" p99 max brondell-cache nginx-cache
    ratio_row "$c" "cycles:brondell-cache/nginx-cache" cyc max brondell-cache nginx-cache
    ratio_row "$c" "cpu:brondell-cache/nginx-cache" cpu max brondell-cache nginx-cache
  done

  # The fill: each of fill_urls distinct URLs once, over one keep-alive
  # connection, bounded in time; then the resident memory, and a sample of
  # the first and the last URLs: after eviction the first are gone (misses)
  # and the last are still there (hits). The last are sampled first, since
  # the misses of the first are stored again and evict the oldest.
  fill_seconds=120
  fill_sample=200
  [ "$fill_sample" -gt "$fill_urls" ] && fill_sample=$fill_urls
  fill_pid=${pid_of[brondell-fill]}
  fill_port=${ports[brondell-fill]}
  vmrss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
  # Counts the replies with X-Cache: HIT among the URLs /fill/FROM ..
  # /fill/(FROM+COUNT-1), fetched by one curl over one connection.
  count_hits() {
    local from=$1 count=$2 cfg=$work/fill.curl i
    for ((i = from; i < from + count; i++)); do
      printf 'url = "http://127.0.0.1:%s/fill/%d"\noutput = "/dev/null"\n' "$fill_port" "$i"
    done >"$cfg"
    { curl -s -D - --max-time $((fill_seconds / 2)) -K "$cfg" || true; } | grep -ci '^X-Cache: HIT' || true
  }

  rss_before=$(vmrss_kb "$fill_pid")
  fill_out=$(taskset -c "$wrk_cpus" timeout --foreground $((fill_seconds + wrk_margin)) \
               python3 "$root/bench/cache_fill.py" "$fill_port" /fill/ "$fill_urls" "$fill_seconds" || true)
  rss_after=$(vmrss_kb "$fill_pid")
  hits_last=$(count_hits $((fill_urls - fill_sample)) "$fill_sample")
  hits_first=$(count_hits 0 "$fill_sample")

  echo
  echo "cache memory: brondell-fill (cache_memory $cache_memory_mb MB) fed $fill_urls distinct URLs of the 16 KiB file once each"
  echo "fill: ${fill_out:-failed}"
  awk -v before="$rss_before" -v after="$rss_after" -v budget="$cache_memory_mb" 'BEGIN {
    mb = 1024
    printf "VmRSS before %.1f MB, after %.1f MB, grown %.1f MB\n", before / mb, after / mb, (after - before) / mb
    printf "%-42s %8.3f\n", "rss/cache_memory", after / mb / budget
    printf "%-42s %8.3f\n", "(rss-rss_before)/cache_memory", (after - before) / mb / budget
  }'
  echo "still cached (X-Cache: HIT): last $fill_sample URLs $hits_last, first $fill_sample URLs $hits_first"
  if [ "$hits_first" -ge "$fill_sample" ]; then
    echo "bench: warning: the first URLs are all still cached; nothing was evicted (raise FILL_URLS)" >&2
  fi
fi

# --- scaling: 1, 2 and 4 loops, workers or threads ---------------------------------
# Each proxy gets the first n of four cores of its own; the backend (nginx,
# four workers) and wrk have four cores each, so that neither limits four
# proxy cores. Every proxy is started, measured and stopped in turn, so the
# cores are never shared between proxies.
if [ -n "$run_scale" ]; then
  if [ "$ncpu" -ge 12 ]; then
    default_scale_backend=0-3 default_scale_proxy=4,5,6,7 default_scale_wrk=8-11
  else
    echo "bench: scaling needs 12 cores (4 backend, 4 proxy, 4 wrk); $ncpu here, sharing cores" >&2
    default_scale_backend=0 default_scale_proxy=$(seq -s, 0 $((ncpu > 4 ? 3 : ncpu - 1))) default_scale_wrk=0
  fi
  scale_backend_cpus=${SCALE_BACKEND_CPUS:-$default_scale_backend}
  scale_proxy_cpus=${SCALE_PROXY_CPUS:-$default_scale_proxy}
  scale_wrk_cpus=${SCALE_WRK_CPUS:-$default_scale_wrk}
  scale_connections=${SCALE_CONNECTIONS:-256}
  scale_threads=4
  scale_counts=(1 2 4)
  scale_cases=(1k.bin 16k.bin)
  mkdir -p "$work/scale-backend"
  scale_backend_port=$(free_port)
  cat >"$work/scale-backend/nginx.conf" <<CONF
daemon off;
worker_processes $(expand_cpus "$scale_backend_cpus" | wc -l);
pid $work/scale-backend/nginx.pid;
error_log $work/scale-backend/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$scale_backend_port backlog=4096 reuseport;
    root $work/www;
  }
}
CONF
  taskset -c "$scale_backend_cpus" "$nginx_bin" -p "$work/scale-backend" -c "$work/scale-backend/nginx.conf" &
  pids+=($!)
  wait_listening "$scale_backend_port"

  # Starts one scaled proxy ($1: brondell, nginx or haproxy; $2: loops) on
  # the first $2 proxy cores and prints its pid and port.
  start_scaled() {
    local kind=$1 n=$2 dir=$work/scale-$1-$2 port cpus pid
    port=$(free_port)
    cpus=$(expand_cpus "$scale_proxy_cpus" | head -n "$n" | paste -sd,)
    mkdir -p "$dir"
    case $kind in
      brondell)
        cat >"$dir/brondell.conf" <<CONF
listen 127.0.0.1 $port
webserver 127.0.0.1 $scale_backend_port
daemon no
pidfile $dir/brondell.pid
attacklog $dir/attack.log
enable_caching no
enable_compression no
workers $n
CONF
        taskset -c "$cpus" "$brondell" "$dir/brondell.conf" >/dev/null 2>&1 &
        pid=$! ;;
      nginx)
        cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes $n;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream backend {
    server 127.0.0.1:$scale_backend_port;
    keepalive 256;
  }
  server {
    listen 127.0.0.1:$port backlog=4096 reuseport;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
        taskset -c "$cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" >/dev/null 2>&1 &
        pid=$! ;;
      haproxy)
        haproxy_config "$n" 8192 "$port" "$scale_backend_port" >"$dir/haproxy.cfg"
        taskset -c "$cpus" "$haproxy_bin" -db -f "$dir/haproxy.cfg" >/dev/null 2>&1 &
        pid=$! ;;
    esac
    wait_listening "$port"
    echo "$pid $port"
  }

  echo
  echo "scaling: ${scale_counts[*]} loops; backend nginx on $scale_backend_cpus, proxies on the first n of $scale_proxy_cpus,"
  echo "wrk $scale_threads threads, $scale_connections connections on $scale_wrk_cpus; requests/s and p99, no counters"
  printf '%-6s %-8s %-14s %12s %9s\n' round case target requests/s p99-ms
  scale_kinds=(brondell nginx haproxy)
  declare -A srps sp99
  for ((r = 1; r <= rounds; r++)); do
    for n in "${scale_counts[@]}"; do
      for ((i = 0; i < ${#scale_kinds[@]}; i++)); do
        kind=${scale_kinds[(i + r - 1) % ${#scale_kinds[@]}]}
        read -r spid sport < <(start_scaled "$kind" "$n")
        pids+=($spid)
        taskset -c "$scale_wrk_cpus" timeout --foreground $((1 + wrk_margin)) \
          wrk -t"$scale_threads" -c"$scale_connections" -d1s "http://127.0.0.1:$sport/1k.bin" >/dev/null 2>&1 || true
        for c in "${scale_cases[@]}"; do
          out=$(taskset -c "$scale_wrk_cpus" timeout --foreground $((duration + wrk_margin)) \
                  wrk -t"$scale_threads" -c"$scale_connections" -d"${duration}s" --timeout 5s --latency \
                  "http://127.0.0.1:$sport${case_path[$c]}" || true)
          read -r srps[$r,$c,$kind-$n] sp99[$r,$c,$kind-$n] < <(echo "$out" | awk "$wrk_ms_awk"'
            /^Requests\/sec:/ { rps = $2 }
            /^ +99%/ { p = wrk_ms($2) }
            END { printf "%s %.3f\n", rps == "" ? "n/a" : rps, p }')
          printf '%-6s %-8s %-14s %12s %9s\n' "$r" "$c" "$kind-$n" "${srps[$r,$c,$kind-$n]}" "${sp99[$r,$c,$kind-$n]}"
        done
        kill "$spid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$spid" 2>/dev/null || true
        wait "$spid" 2>/dev/null || true
        unset 'pids[-1]'
      done
    done
  done

  echo
  echo "scaling medians over $rounds rounds"
  printf '%-8s %-14s %12s %9s\n' case target requests/s p99-ms
  for c in "${scale_cases[@]}"; do
    for n in "${scale_counts[@]}"; do
      for kind in "${scale_kinds[@]}"; do
        a=() b=()
        for ((r = 1; r <= rounds; r++)); do a+=("${srps[$r,$c,$kind-$n]}") b+=("${sp99[$r,$c,$kind-$n]}"); done
        printf '%-8s %-14s %12s %9s\n' "$c" "$kind-$n" "$(median %.2f "${a[@]}")" "$(median %.3f "${b[@]}")"
      done
    done
  done
  echo
  echo "scaling ratios, median of the per-round ratios"
  printf '%-8s %-42s %8s\n' case ratio median
  for c in "${scale_cases[@]}"; do
    ratio_row "$c" "req/s:brondell-4/brondell-1" srps max brondell-4 brondell-1
    ratio_row "$c" "req/s:brondell-2/brondell-1" srps max brondell-2 brondell-1
    for n in "${scale_counts[@]}"; do
      ratio_row "$c" "req/s:brondell-$n/max(nginx-$n,haproxy-$n)" srps max "brondell-$n" "nginx-$n" "haproxy-$n"
    done
  done
fi

# --- slow readers: the normal load beside clients that read very slowly ------------
# Beside wrk's normal load (1k.bin), SLOW_READERS clients of bench/slowread.py
# each ask for SLOW_PATH and take it 32 bytes every 3 seconds through a small
# receive buffer; then slowhttptest's slow-read attack (-X) on SLOW_PATH runs
# for 60 seconds while a probe asks for 1k.bin once a second. Each proxy has
# a backend of its own, an nginx with 1024 worker connections: a proxy that
# ties one backend connection to every slow client runs it out of
# connections, and one proxy's idle pooled connections are not counted as
# the other's. Reported: the normal load's requests/s, p99, non-2xx replies
# and socket errors, the backend connections in use, sampled from the
# proxy's side (ss ... dport = :PORT) once a second: max and median, the
# readers that connected, the client connections the proxy still held at
# the last sample (wrk's and the readers' it has not cut; a reader cannot
# tell itself, since the proxy's close waits behind the bytes it has not
# read), and whether the proxy was still running afterwards.
if [ -n "$run_slow" ]; then
  slow_backend_connections=1024
  slow_margin=15
  slowhttp_seconds=60
  slowhttp_margin=60
  probe_tries=60
  for t in "${slow_targets[@]}"; do
    be=$work/be-$t
    mkdir -p "$be"
    cat >"$be/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $be/nginx.pid;
error_log $be/error.log crit;
events { worker_connections $slow_backend_connections; }
http {
  access_log off;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:${ports[be-$t]} backlog=4096;
    root $work/www;
  }
}
CONF
    taskset -c "$backend_cpus" "$nginx_bin" -p "$be" -c "$be/nginx.conf" &
    pids+=($!)
    wait_listening "${ports[be-$t]}"
  done
  start_brondell brondell-slow "$brondell" default no "" "" "${ports[be-brondell-slow]}"
  [ -n "$baseline" ] && start_brondell baseline-slow "$baseline" default no "" "" "${ports[be-baseline-slow]}"

  # Connections open from a proxy's side to backend port $1 and from its
  # clients to its port $2, once a second for $3 seconds: "backend clients"
  # a line.
  sample_conns() {
    local i
    for ((i = 0; i < $3; i++)); do
      echo "$(ss -Htn state established "( dport = :$1 )" | wc -l) $(ss -Htn state established "( sport = :$2 )" | wc -l)"
      sleep 1
    done
  }
  # "max median" of the backend counts in a file.
  max_median() {
    awk '{ print $1 }' "$1" | sort -n | awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "n/a n/a"; exit }
      printf "%d %s\n", v[NR], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  # Stops background helpers by pid and drops them from the clean-up list.
  stop_helpers() {
    local pid
    for pid in "$@"; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      local -a kept=()
      local p
      for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
      pids=("${kept[@]}")
    done
  }
  proxy_state() { if kill -0 "${pid_of[$1]}" 2>/dev/null; then echo running; else echo EXITED; fi; }

  echo
  echo "slow readers: $slow_readers clients reading $slow_path ($(wc -c <"$work/www${slow_path}") bytes) at 32 bytes / 3 s"
  echo "beside wrk on 1k.bin (${duration}s, $connections connections); each proxy's backend an nginx with"
  echo "$slow_backend_connections worker connections; readers: connected/tried; clients-last: client connections"
  echo "the proxy held at the last sample, wrk's $connections among them"
  printf '%-16s %12s %9s %9s %14s %8s %10s %10s %12s %s\n' target requests/s p99-ms non-2xx socket-errors \
    be-max be-median readers clients-last proxy
  for t in "${slow_targets[@]}"; do
    dir=$work/$t
    python3 "$root/bench/slowread.py" 127.0.0.1 "${ports[$t]}" "$slow_path" "$slow_readers" \
      $((duration + slow_margin)) >"$dir/slowread.out" &
    reader=$!
    pids+=($reader)
    for _ in $(seq 150); do grep -q '^connected' "$dir/slowread.out" && break; sleep 0.1; done
    sample_conns "${ports[be-$t]}" "${ports[$t]}" "$duration" >"$dir/backend-conns" &
    sampler=$!
    pids+=($sampler)
    out=$(taskset -c "$wrk_cpus" timeout --foreground $((duration + wrk_margin)) \
            wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 5s --latency \
            "http://127.0.0.1:${ports[$t]}/1k.bin" || true)
    wait "$sampler" 2>/dev/null || true
    # The readers print what they saw when stopped.
    stop_helpers "$sampler" "$reader"
    read -r be_max be_median < <(max_median "$dir/backend-conns")
    readers=$(awk '/^connected/ { print $2 "/" ($2 + $4) }' "$dir/slowread.out")
    clients_last=$(awk 'END { print $2 }' "$dir/backend-conns")
    echo "$out" | awk -v t="$t" -v m="$be_max" -v d="$be_median" -v r="$readers" -v cl="${clients_last:-n/a}" \
      -v state="$(proxy_state "$t")" "$wrk_ms_awk"'
      /^Requests\/sec:/ { rps = $2 }
      /^ +99%/ { p99 = wrk_ms($2) }
      /Non-2xx or 3xx responses/ { bad = $NF }
      /Socket errors:/ { gsub(/,/, ""); errs = $4 + $6 + $8 + $10 }
      END { printf "%-16s %12s %9.3f %9d %14d %8s %10s %10s %12s %s\n", t, rps == "" ? "n/a" : rps, p99, bad, errs, m, d, r, cl, state }'
    # The proxy lets go of the readers' connections before the next target.
    sleep 2
  done

  echo
  echo "slowhttptest -X -c 1500 -r 300 -w 1 -y 1 -n 5 -z 32 -k 3 -l $slowhttp_seconds on $slow_path against each,"
  echo "with a probe (curl, 5 s limit) for 1k.bin once a second, $probe_tries tries; slow-connected and"
  echo "slow-closed: the most slowhttptest saw at once"
  printf '%-16s %8s %8s %8s %8s %10s %14s %11s %s\n' target probe-ok 503 failed be-max be-median slow-connected \
    slow-closed proxy
  for t in "${slow_targets[@]}"; do
    dir=$work/$t
    ( cd "$dir" && exec timeout $((slowhttp_seconds + slowhttp_margin)) slowhttptest -X -c 1500 -r 300 \
        -w 1 -y 1 -n 5 -z 32 -k 3 -l $slowhttp_seconds -g -o "$dir/slowhttp" \
        -u "http://127.0.0.1:${ports[$t]}$slow_path" ) >"$dir/slowhttptest.out" 2>&1 &
    attacker=$!
    pids+=($attacker)
    sample_conns "${ports[be-$t]}" "${ports[$t]}" $((probe_tries)) >"$dir/backend-conns-slowhttp" &
    sampler=$!
    pids+=($sampler)
    ok=0 unavailable=0 failed=0
    for ((i = 0; i < probe_tries; i++)); do
      started=$(date +%s%N)
      code=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:${ports[$t]}/1k.bin" || true)
      case $code in
        200) ok=$((ok + 1)) ;;
        503) unavailable=$((unavailable + 1)) ;;
        *) failed=$((failed + 1)) ;;
      esac
      left=$(( 1000000000 - ($(date +%s%N) - started) ))
      if [ $left -gt 0 ]; then sleep "$(awk -v n=$left 'BEGIN { printf "%.3f", n / 1e9 }')"; fi
    done
    wait "$attacker" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    stop_helpers "$attacker" "$sampler"
    read -r be_max be_median < <(max_median "$dir/backend-conns-slowhttp")
    # slowhttptest's CSV: seconds, closed, pending, connected, service available.
    read -r connected closed < <(awk -F, 'NR > 1 { if ($4 > m) m = $4; if ($2 > c) c = $2 }
      END { print m + 0, c + 0 }' "$dir/slowhttp.csv" 2>/dev/null || echo n/a n/a)
    printf '%-16s %8d %8d %8d %8s %10s %14s %11s %s\n' "$t" $ok $unavailable $failed "$be_max" "$be_median" \
      "$connected" "$closed" "$(proxy_state "$t")"
    sleep 2
  done
fi

# --- TLS: handshakes and keep-alive requests over TLS ------------------------------
# brondell, nginx (one worker) and HAProxy (one thread) terminate TLS on the
# proxy core, one process per proxy and key type, each with the same
# self-signed certificate (ECDSA P-256 or RSA 2048, made here), TLS 1.3
# only and the one suite TLS_AES_128_GCM_SHA256, key exchange as OpenSSL's
# defaults pick it (X25519 for these clients; the check below prints what
# each agreed), session tickets on as each has them by default, and plain
# HTTP to the main backend. Cases:
#   full-ec, full-rsa   a new connection per request (GET /1k.bin, the
#                       client closing after the reply, as a browser does),
#                       a full handshake every time
#   full-ec-close       the same with Connection: close in the request: the
#                       proxy closes, and may close its backend connection
#   resume-ec           the same, each client resuming the session (ticket)
#                       its previous connection got
#   1k-ec, 16k-ec       GET of the 1 KiB and 16 KiB files over keep-alive TLS
# The handshakes come from bench/tls_load.c (TLS_CLIENTS blocking clients
# in threads, built here), the keep-alive requests from wrk over https;
# both on TLS_CPUS. The handshake clients offer TLS_GROUP (default X25519)
# alone; wrk's few handshakes take OpenSSL's configured default. Each row gives the proxy core's busy share (the proxy's
# CPU time over the run's length) and the client's: whichever is near 100%
# is what limited the run.
if [ -n "$run_tls" ]; then
  tls_suite=TLS_AES_128_GCM_SHA256
  # The clients offer this key exchange alone, which every proxy here
  # accepts: it is what browsers offer first, and it keeps the machine's
  # OpenSSL settings (which may put another group first) out of the figures.
  tls_group=${TLS_GROUP:-X25519}
  tls_clients=${TLS_CLIENTS:-32}
  tls_connections=${TLS_CONNECTIONS:-$connections}
  case $tls_clients in ''|*[!0-9]*|0) echo "bench: TLS_CLIENTS must be a whole number from 1" >&2; exit 1 ;; esac
  tls_client_cores=6
  default_tls_cpus=$(free_cpus "$backend_cpus" "$proxy_cpus" | cut -d, -f1-$tls_client_cores)
  tls_cpus=${TLS_CPUS:-${default_tls_cpus:-$wrk_cpus}}
  tls_ncpus=$(expand_cpus "$tls_cpus" | wc -l)
  # wrk: a thread per client core, at most as many as connections.
  tls_threads=$((tls_ncpus < tls_connections ? tls_ncpus : tls_connections))
  gcc -O2 -o "$work/tls_load" "$root/bench/tls_load.c" -lssl -lcrypto -lpthread
  tls_dir=$work/tls
  mkdir -p "$tls_dir"
  chmod 755 "$tls_dir"
  tls_subject=(-subj /CN=localhost -addext subjectAltName=DNS:localhost)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "${tls_subject[@]}" \
    -keyout "$tls_dir/ec.key" -out "$tls_dir/ec.crt" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 "${tls_subject[@]}" \
    -keyout "$tls_dir/rsa.key" -out "$tls_dir/rsa.crt" 2>/dev/null
  # HAProxy takes the certificate and its key in one file.
  for k in ec rsa; do cat "$tls_dir/$k.crt" "$tls_dir/$k.key" >"$tls_dir/$k.pem"; done
  chmod 644 "$tls_dir"/*

  tls_kinds=(brondell nginx haproxy)
  tls_keys=(ec rsa)
  # Starts proxy $1 with key type $2 on the proxy core as target $1-tls-$2.
  start_tls_proxy() {
    local kind=$1 key=$2 t=$1-tls-$2 dir=$work/$1-tls-$2 port
    port=$(free_port)
    ports[$t]=$port
    mkdir -p "$dir"
    case $kind in
      brondell)
        cat >"$dir/brondell.conf" <<CONF
tls_listen 127.0.0.1 $port
tls_certificate $tls_dir/$key.crt $tls_dir/$key.key
tls_protocols TLSv1.3
tls_ciphersuites $tls_suite
webserver 127.0.0.1 ${ports[backend]}
daemon no
pidfile $dir/brondell.pid
attacklog $dir/attack.log
enable_caching no
enable_compression no
CONF
        [ -n "${BRONDELL_EXTRA:-}" ] && printf '%b\n' "$BRONDELL_EXTRA" >>"$dir/brondell.conf"
        taskset -c "$proxy_cpus" "$brondell" "$dir/brondell.conf" &
        ;;
      nginx)
        cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream backend {
    server 127.0.0.1:${ports[backend]};
    keepalive 128;
  }
  server {
    listen 127.0.0.1:$port ssl backlog=4096;
    ssl_certificate $tls_dir/$key.crt;
    ssl_certificate_key $tls_dir/$key.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites $tls_suite;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering on;
    }
  }
}
CONF
        taskset -c "$proxy_cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
        ;;
      haproxy)
        haproxy_config 1 4096 "$port ssl crt $tls_dir/$key.pem ssl-min-ver TLSv1.3 ciphersuites $tls_suite alpn http/1.1" \
          "${ports[backend]}" >"$dir/haproxy.cfg"
        taskset -c "$proxy_cpus" "$haproxy_bin" -db -f "$dir/haproxy.cfg" &
        ;;
    esac
    pids+=($!)
    pid_of[$t]=$!
    wait_listening "$port"
  }
  for kind in "${tls_kinds[@]}"; do
    for key in "${tls_keys[@]}"; do start_tls_proxy "$kind" "$key"; done
  done

  # What each agreed with a client that offers OpenSSL's defaults: the
  # protocol, suite, key exchange and the certificate's key, and that the
  # reply came through.
  echo
  echo "TLS: what each target agreed (openssl s_client), and the reply's status line"
  for kind in "${tls_kinds[@]}"; do
    for key in "${tls_keys[@]}"; do
      t=$kind-tls-$key
      agreed=$(printf 'GET /1k.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' |
        timeout 10 openssl s_client -connect "127.0.0.1:${ports[$t]}" -servername localhost -groups "$tls_group" \
          -ign_eof 2>&1 |
        awk '/^ *Protocol *:/ { p = $3 } /^ *Cipher *:/ { c = $3 } /^(Server|Peer) Temp Key:/ { sub(/^[^:]*: */, ""); k = $0 }
             /^Peer signature type:/ { sig = $4 } /^HTTP\/1\.[01] / && !st { st = $2 }
             END { printf "%s %s group=%s sig=%s status=%s\n", p, c, k, sig, st }' || true)
      printf '  %-18s %s\n' "$t" "$agreed"
    done
  done

  declare -A tls_case_mode=([full-ec]=full [full-rsa]=full [full-ec-close]=full [resume-ec]=resume
                            [1k-ec]=keepalive [16k-ec]=keepalive)
  declare -A tls_case_path=([full-ec]=/1k.bin [full-rsa]=/1k.bin [full-ec-close]=/1k.bin [resume-ec]=/1k.bin
                            [1k-ec]=/1k.bin [16k-ec]=/16k.bin)
  declare -A tls_case_key=([full-ec]=ec [full-rsa]=rsa [full-ec-close]=ec [resume-ec]=ec [1k-ec]=ec [16k-ec]=ec)
  declare -A tls_case_close=([full-ec-close]=close)
  # TLS_CASES: the cases to measure, separated by blanks (default all).
  read -r -a tls_cases <<<"${TLS_CASES:-full-ec full-rsa full-ec-close resume-ec 1k-ec 16k-ec}"
  client_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

  # Prints "requests/s p99-ms cpu-us/req proxy-busy% client-busy% failed
  # resumed" for TLS case $1 against proxy $2, and the stolen share into
  # steal.last as measure does.
  measure_tls() {
    local c=$1 kind=$2 key=${tls_case_key[$1]} t out started ended cpu_before cpu_after steal_before steal_after client
    t=$kind-tls-$key
    local url=https://127.0.0.1:${ports[$t]}${tls_case_path[$c]} mode=${tls_case_mode[$c]}
    steal_before=$(steal_ticks "$backend_cpus,$proxy_cpus,$tls_cpus")
    cpu_before=$(cpu_ns_of "$t")
    started=$(date +%s%N)
    if [ "$mode" = keepalive ]; then
      # wrk's own CPU time, read from /proc before it ends (it is our child):
      # its rusage at the end, through a wrapper.
      out=$( { taskset -c "$tls_cpus" timeout --foreground $((duration + wrk_margin)) \
               bash -c 'wrk "$@"; times' wrk -t"$tls_threads" -c"$tls_connections" -d"${duration}s" --timeout 5s \
               --latency "$url" || true; } 2>&1)
    else
      out=$( { taskset -c "$tls_cpus" timeout --foreground $((duration + wrk_margin)) \
               bash -c '"$0" "$@"; times' "$work/tls_load" "$mode" "$tls_group" 127.0.0.1 "${ports[$t]}" "${tls_case_path[$c]}" \
               "$tls_clients" "$duration" ${tls_case_close[$c]:-} || true; } 2>&1)
    fi
    ended=$(date +%s%N)
    cpu_after=$(cpu_ns_of "$t")
    steal_after=$(steal_ticks "$backend_cpus,$proxy_cpus,$tls_cpus")
    echo "$steal_before $steal_after" | awk '{ d = $4 - $2; printf "%.1f\n", (d > 0) ? 100 * ($3 - $1) / d : 0 }' \
      > "$work/steal.last"
    echo "$out" >"$work/tls.$t.$c.out"
    # The last line of `times` holds the children's user and system time
    # ("0m1.234s 0m0.567s").
    echo "$out" | awk -v cpu=$((cpu_after - cpu_before)) -v wall=$((ended - started)) -v ncpu="$tls_ncpus" \
      -v what="$t $c" "$wrk_ms_awk"'
      function secs(v,  m) { m = v; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", v); sub(/s$/, "", v); return m * 60 + v }
      /^ *[0-9]+ requests in / { total = $1 }
      /^Requests\/sec:/ { rps = $2 }
      /^ +99%/ { p99 = wrk_ms($2) }
      /Non-2xx or 3xx responses/ { bad += $NF }
      /Socket errors:/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
      /^requests [0-9]+ failed/ { total = $2; bad = $4; resumed = $6; rps = $10; p99 = $14 }
      /^[0-9]+m[0-9.]+s [0-9]+m[0-9.]+s$/ { client = secs($1) + secs($2) }
      END {
        if (rps == "") { print "bench: " what ": no result" > "/dev/stderr"; print "n/a n/a n/a n/a n/a n/a n/a"; exit }
        printf "%s %.3f %s %.0f %.0f %d %s\n", rps, p99, (total > 0) ? sprintf("%.2f", cpu / 1000 / total) : "n/a",
          100 * cpu / wall, 100 * client * 1e9 / wall / ncpu, bad, resumed == "" ? "-" : resumed
      }'
  }

  # A short warm-up of each: a second of each kind of load.
  for kind in "${tls_kinds[@]}"; do
    for key in "${tls_keys[@]}"; do
      t=$kind-tls-$key
      taskset -c "$tls_cpus" timeout 30 "$work/tls_load" full "$tls_group" 127.0.0.1 "${ports[$t]}" /1k.bin "$tls_clients" 1 >/dev/null || true
      taskset -c "$tls_cpus" timeout 30 wrk -t"$tls_threads" -c"$tls_connections" -d1s "https://127.0.0.1:${ports[$t]}/1k.bin" \
        >/dev/null 2>&1 || true
    done
  done

  echo
  echo "TLS: TLS 1.3, $tls_suite; proxies on core $proxy_cpus, clients on $tls_cpus ($tls_ncpus cores);"
  echo "handshakes: bench/tls_load.c, $tls_clients clients, a connection per GET /1k.bin; keep-alive: wrk"
  echo "-t$tls_threads -c$tls_connections over https; ${duration}s per run; proxy% and client%: busy share of the"
  echo "proxy core and of the client cores during the run; failed: requests that failed (errors, non-2xx)"
  tls_row='%-6s %-13s %-10s %12s %9s %10s %7s %8s %7s %9s %7s\n'
  printf "$tls_row" round case target requests/s p99-ms cpu-us/req proxy% client% failed resumed steal%
  declare -A tls_busy tls_client_busy tls_resumed_share
  for ((r = 1; r <= rounds; r++)); do
    for c in "${tls_cases[@]}"; do
      for ((i = 0; i < ${#tls_kinds[@]}; i++)); do
        t=${tls_kinds[(i + r - 1) % ${#tls_kinds[@]}]}
        read -r rps[$r,$c,$t] p99[$r,$c,$t] cpu[$r,$c,$t] tls_busy[$r,$c,$t] tls_client_busy[$r,$c,$t] \
          bad resumed < <(measure_tls "$c" "$t")
        tls_resumed_share[$r,$c,$t]=$(awk -v n="$resumed" -v rps="${rps[$r,$c,$t]}" -v d="$duration" \
          'BEGIN { if (n ~ /^[0-9]+$/ && rps > 0) printf "%.3f\n", n / (rps * d); else print "n/a" }')
        cyc[$r,$c,$t]=n/a ins[$r,$c,$t]=n/a
        steal[$r,$c,$t]=$(cat "$work/steal.last" 2>/dev/null || echo 0)
        printf "$tls_row" "$r" "$c" "$t" "${rps[$r,$c,$t]}" "${p99[$r,$c,$t]}" "${cpu[$r,$c,$t]}" \
          "${tls_busy[$r,$c,$t]}" "${tls_client_busy[$r,$c,$t]}" "$bad" "$resumed" "${steal[$r,$c,$t]}"
      done
    done
  done

  echo
  echo "TLS medians over $rounds rounds"
  tls_median_row='%-13s %-10s %12s %9s %10s %7s %8s %9s\n'
  printf "$tls_median_row" case target requests/s p99-ms cpu-us/req proxy% client% resumed%
  for c in "${tls_cases[@]}"; do
    for t in "${tls_kinds[@]}"; do
      a=() b=() f=() g=() h=() k=()
      for ((r = 1; r <= rounds; r++)); do
        a+=("${rps[$r,$c,$t]}") b+=("${p99[$r,$c,$t]}") f+=("${cpu[$r,$c,$t]}")
        g+=("${tls_busy[$r,$c,$t]}") h+=("${tls_client_busy[$r,$c,$t]}") k+=("${tls_resumed_share[$r,$c,$t]}")
      done
      printf "$tls_median_row" "$c" "$t" "$(median %.2f "${a[@]}")" "$(median %.3f "${b[@]}")" \
        "$(median %.2f "${f[@]}")" "$(median %.0f "${g[@]}")" "$(median %.0f "${h[@]}")" \
        "$(median %.0f "$(for x in "${k[@]}"; do awk -v x="$x" 'BEGIN { if (x ~ /^[0-9.]+$/) print 100 * x; else print "n/a" }'; done)")"
    done
  done
  echo
  echo "TLS ratios, median of the per-round ratios"
  printf '%-8s %-42s %8s %8s %6s\n' case ratio median all kept
  for c in "${tls_cases[@]}"; do
    ratio_row "$c" "req/s:brondell/max(nginx,haproxy)" rps max brondell nginx haproxy
    ratio_row "$c" "cpu:brondell/min(nginx,haproxy)" cpu min brondell nginx haproxy
    ratio_row "$c" "p99:brondell/min(nginx,haproxy)" p99 min brondell nginx haproxy
  done
fi
