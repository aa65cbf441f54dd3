#!/usr/bin/env bash
# Audits brondell's TLS with testssl.sh: a local instance on a loopback port
# with an ECDSA and an RSA certificate and the default TLS settings, a small
# backend behind it, and every testssl check run against it. Prints the
# findings rated MEDIUM or worse and exits 1 when one is HIGH or CRITICAL.
# Takes a few minutes. Everything it starts it stops by pid.
#
#   tools/tls-audit.sh [path/to/brondell]   (default: build/release/brondell)
set -euo pipefail

binary=${1:-build/release/brondell}
command -v testssl >/dev/null || { echo "tls-audit: testssl (Debian package testssl.sh) is needed" >&2; exit 1; }
work=$(mktemp -d /tmp/brondell-tls-audit.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

for kind in ec rsa; do
  opt=$([ $kind = ec ] && echo "ec -pkeyopt ec_paramgen_curve:P-256" || echo "rsa:2048")
  # shellcheck disable=SC2086
  openssl req -x509 -newkey $opt -nodes -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$work/$kind.key" -out "$work/$kind.pem" >/dev/null 2>&1
done

backend_port=$(free_port)
python3 -m http.server "$backend_port" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
pids+=($!)
tls_port=$(free_port)
plain_port=$(free_port)
cat >"$work/brondell.conf" <<EOF
listen 127.0.0.1 $plain_port
tls_listen 127.0.0.1 $tls_port
tls_certificate $work/ec.pem $work/ec.key
tls_certificate $work/rsa.pem $work/rsa.key
webserver 127.0.0.1 $backend_port
daemon no
pidfile $work/brondell.pid
attacklog $work/attack.log
EOF
"$binary" "$work/brondell.conf" &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$tls_port") 2>/dev/null && break
  sleep 0.1
done

testssl --quiet --warnings off --color 0 --ip one --jsonfile "$work/findings.json" \
  "https://127.0.0.1:$tls_port" >"$work/testssl.txt" 2>&1 || true

python3 - "$work/findings.json" <<'EOF'
import json, sys
rank = {"OK": 0, "INFO": 0, "LOW": 1, "MEDIUM": 2, "HIGH": 3, "CRITICAL": 4, "WARN": 0, "DEBUG": 0}
findings = json.load(open(sys.argv[1]))
counts = {}
worst = 0
for f in findings:
    sev = f.get("severity", "INFO")
    counts[sev] = counts.get(sev, 0) + 1
    if rank.get(sev, 0) >= 2:
        print(f"{sev:8} {f.get('id')}: {f.get('finding')}")
    worst = max(worst, rank.get(sev, 0))
print("tls-audit:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
sys.exit(1 if worst >= 3 else 0)
EOF
