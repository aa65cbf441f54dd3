#!/usr/bin/env bash
# Audits brondell's TLS with testssl.sh: a local instance on a loopback port
# with an ECDSA and an RSA certificate and the default TLS settings, a small
# backend behind it, and every testssl check run against it. Prints the
# findings rated LOW or worse and exits 1 when one is HIGH or CRITICAL.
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

# A private authority signs both certificates, which testssl is told to
# trust, so that the findings are about the server and not about a
# self-signed test certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 400 -subj "/CN=brondell audit CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >"$work/ext.cnf"
for kind in ec rsa; do
  opt=$([ $kind = ec ] && echo "ec -pkeyopt ec_paramgen_curve:P-256" || echo "rsa:2048")
  # shellcheck disable=SC2086
  openssl req -newkey $opt -nodes -subj /CN=localhost -keyout "$work/$kind.key" -out "$work/$kind.csr" >/dev/null 2>&1
  openssl x509 -req -in "$work/$kind.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 365 \
    -extfile "$work/ext.cnf" -out "$work/$kind.pem" >/dev/null 2>&1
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

testssl --quiet --warnings off --color 0 --ip 127.0.0.1 --add-ca "$work/ca.pem" --jsonfile "$work/findings.json" \
  "https://localhost:$tls_port" >"$work/testssl.txt" 2>&1 || true

python3 - "$work/findings.json" <<'EOF'
import json, sys
rank = {"OK": 0, "INFO": 0, "LOW": 1, "MEDIUM": 2, "HIGH": 3, "CRITICAL": 4, "WARN": 0, "DEBUG": 0}
# What the test certificate itself is (no revocation URL from a private
# authority, say) says nothing of the server: shown, not judged.
def certificate_only(f):
    return f.get("id", "").startswith(("cert_revocation", "cert_ocsp", "cert_crl", "OCSP_stapling"))
findings = json.load(open(sys.argv[1]))
counts = {}
worst = 0
for f in findings:
    sev = f.get("severity", "INFO")
    counts[sev] = counts.get(sev, 0) + 1
    if rank.get(sev, 0) >= 1:
        note = " (the test certificate's, not judged)" if certificate_only(f) else ""
        print(f"{sev:8} {f.get('id')}: {f.get('finding')}{note}")
    if not certificate_only(f):
        worst = max(worst, rank.get(sev, 0))
print("tls-audit:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
print("tls-audit: no finding rated HIGH or CRITICAL" if worst < 3 else "tls-audit: HIGH or CRITICAL findings")
sys.exit(1 if worst >= 3 else 0)
EOF
