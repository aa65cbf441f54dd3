#!/bin/sh
# The systemd unit is valid and sandboxed: systemd-analyze reports no
# problem with it, rates its exposure at MAX_EXPOSURE or less, and it lets
# PCRE2's JIT map writable and executable memory.
#
#   security.sh SYSTEMD_ANALYZE UNIT BRONDELL_BINARY
#
# verify needs the binary the unit starts to exist, so a copy of the unit
# starts the one just built. Exits 77 (skipped) when systemd-analyze cannot
# rate a unit file offline (before systemd 250).

set -u
export LC_ALL=C
analyze=$1
unit=$2
binary=$3
MAX_EXPOSURE=4.0
status=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
sed "s|/usr/sbin/brondell |$binary |" "$unit" >"$work/brondell.service"

if ! "$analyze" security --offline=true "$work/brondell.service" >"$work/security" 2>&1; then
  grep -q "offline" "$work/security" && { cat "$work/security"; exit 77; }
  echo "FAIL: systemd-analyze security:"
  cat "$work/security"
  exit 1
fi
# Unknown keys and bad values are reported as brondell.service:LINE: ...
"$analyze" verify "$work/brondell.service" >"$work/verify" 2>&1
if [ $? -ne 0 ] || grep -q "brondell.service:" "$work/verify"; then
  echo "FAIL: systemd-analyze verify:"
  cat "$work/verify"
  status=1
fi

exposure=$(sed -n 's/.*Overall exposure level for brondell.service: \([0-9.]*\).*/\1/p' "$work/security")
if [ -z "$exposure" ]; then
  echo "FAIL: no exposure level in:"
  cat "$work/security"
  exit 1
fi
if awk -v e="$exposure" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(e > max) }'; then
  echo "FAIL: exposure $exposure is over $MAX_EXPOSURE:"
  grep "^- " "$work/security"
  status=1
fi
if grep -q "^MemoryDenyWriteExecute=" "$unit"; then
  echo "FAIL: MemoryDenyWriteExecute= would keep the filter patterns from being JIT-compiled"
  status=1
fi
[ $status -ne 0 ] || echo "brondell.service: exposure $exposure"
exit $status
