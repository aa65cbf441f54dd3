#!/bin/sh
# Every directive the configuration reader accepts has an entry in
# brondell.conf(5), and every entry names a directive the reader accepts.
#
#   directives.sh SOURCE_DIR
#
# The names are read from conf.cpp where the reader compares them
# (`name == "listen"`) and from its tables (`yes_no_directive{"daemon", ...`);
# timeout is documented kind by kind (`timeout_kind{"queue", ...` is the
# entry "timeout queue"). An entry is the first word of the line after a .TP
# in the page, or its first quoted words.

set -u
export LC_ALL=C
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

{
  sed -n 's/.*name == "\([a-z_]*\)".*/\1/p' "$src/src/conf/conf.cpp" | grep -vx timeout
  sed -n 's/.*_directive{"\([a-z_]*\)".*/\1/p' "$src/src/conf/conf.cpp"
  sed -n 's/.*timeout_kind{"\([a-z_]*\)".*/timeout \1/p' "$src/src/conf/conf.cpp"
} | sort -u >"$work/accepted"

awk '
  after_tp && /^\.B[IR]? / {
    line = $0
    sub(/^\.B[IR]? +/, "", line)
    if (line ~ /^"/) { sub(/^"/, "", line); sub(/".*/, "", line) } else sub(/[ "].*/, "", line)
    print line
  }
  { after_tp = ($0 == ".TP") }' "$src/man/brondell.conf.5" | sort -u >"$work/entries"

status=0
if [ ! -s "$work/accepted" ]; then
  echo "FAIL: no directive names found in src/conf/conf.cpp"
  status=1
fi
for name in $(comm -23 "$work/accepted" "$work/entries" | tr ' ' '+'); do
  echo "FAIL: directive '$(echo "$name" | tr '+' ' ')' has no entry in man/brondell.conf.5"
  status=1
done
for name in $(comm -13 "$work/accepted" "$work/entries" | tr ' ' '+'); do
  echo "FAIL: man/brondell.conf.5 has an entry '$(echo "$name" | tr '+' ' ')' that conf.cpp does not accept"
  status=1
done
[ $status -ne 0 ] || echo "all $(wc -l <"$work/accepted") directives have their entry"
exit $status
