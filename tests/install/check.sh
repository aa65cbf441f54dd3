#!/bin/sh
# Checks what an operator installs: the man pages format without a warning,
# and `make install` puts every file where Debian keeps it, for PREFIX=/usr
# and /usr/local, without replacing a configuration that is already there.
#
#   check.sh SOURCE_DIR BUILD_DIR
#
# BUILD_DIR must hold a built brondell; it is installed from there and not
# rebuilt. Exits 77 (skipped) after the install checks when man is missing.

set -u
src=$1
build=$2
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# `make install` from inside another make (as under `make test`) must not
# inherit its jobserver or its command-line variables.
unset MAKEFLAGS MFLAGS MAKELEVEL

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM

# -o build: the tree under test is already built; install it as it is.
run_install() {
  make -s -C "$src" -o build install RELEASE="$build" DESTDIR="$1" PREFIX="$2" >"$stage/install.log" 2>&1 ||
    { fail "make install DESTDIR=$1 PREFIX=$2"; cat "$stage/install.log"; }
}

expect_file() {
  [ -f "$1" ] || fail "missing $1"
}

expect_same() {
  cmp -s "$1" "$2" || fail "$1 differs from $2"
}

expect_line() {
  grep -qx "$2" "$1" 2>/dev/null || fail "$1 lacks the line: $2"
}

# The unit runs brondell in the foreground (Type=simple) and creates
# /run/brondell: the configuration installed with it says so, and differs
# from the example in nothing else.
expect_service_conf() {
  expect_line "$1" "daemon no"
  expect_line "$1" "pidfile /run/brondell/brondell.pid"
  grep -vx -e "daemon no" -e "pidfile /run/brondell/brondell.pid" -e "# Set by make install for .*" "$1" |
    cmp -s - "$src/examples/brondell.conf" || fail "$1 differs from the example beyond daemon and pidfile"
}

# Debian's own layout.
usr=$stage/usr-root
run_install "$usr" /usr
expect_file "$usr/usr/sbin/brondell"
[ -x "$usr/usr/sbin/brondell" ] || fail "$usr/usr/sbin/brondell is not executable"
[ -x "$usr/usr/share/brondell/brondell.sh" ] || fail "brondell.sh is missing or not executable"
expect_same "$usr/usr/share/man/man8/brondell.8" "$src/man/brondell.8"
expect_same "$usr/usr/share/man/man5/brondell.conf.5" "$src/man/brondell.conf.5"
# The installed configuration is the example with what the unit needs.
expect_service_conf "$usr/etc/brondell/brondell.conf"
cp "$usr/etc/brondell/brondell.conf" "$stage/installed.conf"
expect_line "$usr/usr/lib/systemd/system/brondell.service" \
  "ExecStart=/usr/sbin/brondell /etc/brondell/brondell.conf"
expect_line "$usr/usr/lib/systemd/system/brondell.service" \
  "ExecReload=/usr/sbin/brondell -t /etc/brondell/brondell.conf"
expect_line "$usr/usr/share/brondell/brondell.sh" "DEFAULT_CONF=/etc/brondell/brondell.conf"
# The installed binary accepts the installed configuration.
out=$("$usr/usr/sbin/brondell" -t "$usr/etc/brondell/brondell.conf" 2>&1)
[ "$out" = "configuration $usr/etc/brondell/brondell.conf is ok" ] || fail "brondell -t said: $out"

# A second install keeps the operator's edits and sets the new example beside them.
echo "daemon no" >>"$usr/etc/brondell/brondell.conf"
cp "$usr/etc/brondell/brondell.conf" "$stage/edited.conf"
run_install "$usr" /usr
expect_same "$usr/etc/brondell/brondell.conf" "$stage/edited.conf"
expect_same "$usr/etc/brondell/brondell.conf.example" "$stage/installed.conf"

# Any other prefix keeps the configuration under it too.
local_root=$stage/local-root
run_install "$local_root" /usr/local
expect_file "$local_root/usr/local/sbin/brondell"
expect_service_conf "$local_root/usr/local/etc/brondell/brondell.conf"
[ ! -e "$local_root/etc" ] || fail "PREFIX=/usr/local wrote to /etc"
expect_same "$local_root/usr/local/share/man/man8/brondell.8" "$src/man/brondell.8"
expect_line "$local_root/usr/local/lib/systemd/system/brondell.service" \
  "ExecStart=/usr/local/sbin/brondell /usr/local/etc/brondell/brondell.conf"
expect_line "$local_root/usr/local/lib/systemd/system/brondell.service" \
  "ExecReload=/usr/local/sbin/brondell -t /usr/local/etc/brondell/brondell.conf"
expect_line "$local_root/usr/local/share/brondell/brondell.sh" \
  "DEFAULT_CONF=/usr/local/etc/brondell/brondell.conf"

skipped=0
if command -v man >/dev/null 2>&1; then
  # man writes groff's warnings to standard error; the width is the one man
  # uses without a terminal.
  for page in man/brondell.8 man/brondell.conf.5; do
    warnings=$(cd "$src" && MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    status=$?
    [ $status -eq 0 ] || fail "man -l $page exited with $status"
    [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
  done
else
  echo "man is not installed: the pages were not checked"
  skipped=1
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
[ $skipped -eq 0 ] || exit 77
echo "install layout and man pages ok"
