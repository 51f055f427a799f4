#!/usr/bin/env bash
# The documented rotation (docs/velmora.logrotate) against the program as it is installed: the
# program is installed into a temporary prefix, where it runs as VelmoraService; lines before the
# rotation end in the rotated file, lines after it in the new one. Skipped (77) without logrotate.
# Usage: logrotate.test.sh SOURCE_DIR BUILD_DIR CMAKE
set -euo pipefail
src=$1 build=$2 cmake=${3:-cmake}
port=42341
command -v logrotate >/dev/null || { echo "logrotate test: no logrotate, skipped"; exit 77; }
what=logrotate
source "$src/tests/e2e/server-rig.sh"

"$cmake" --install "$build" --prefix "$tmp/prefix" --component program >/dev/null
"$cmake" --install "$build" --prefix "$tmp/prefix" --component standins >/dev/null
exe=$tmp/prefix/Components/Plc/VelmoraService/VelmoraService
[ -x "$exe" ] || fail "$exe was not installed"

mkdir -p "$tmp/Boot/Plc" "$tmp/log"
printf '<p>rotated</p>\n' >"$tmp/Boot/Plc/index.html"
log=$tmp/log/access.log
"$src/scripts/lib/rig.py" registry "$tmp/registry.ini" "BootDir=$tmp/Boot/" "VelmoraAccessLog=$log"
start_server "$exe" "$port"

get() { curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/index.html?$1"; }
wait_line() { # FILE TEXT: up to 5 s for the access log's writer to write it
  for _ in $(seq 50); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
get before=1
wait_line "$log" 'before=1' || fail "no line for the request before the rotation"

sed "s|/var/log/velmora/access.log|$log|" "$src/docs/velmora.logrotate" >"$tmp/rotate.conf"
logrotate -f -s "$tmp/rotate.state" "$tmp/rotate.conf" || fail "logrotate failed"
[ -f "$log.1" ] || fail "logrotate did not rotate $log"
# The server opens the path again within a second of the signal.
for _ in $(seq 30); do
  [ -f "$log" ] && break
  sleep 0.1
done
get after=1
wait_line "$log" 'after=1' || fail "the request after the rotation is not in the new file"
grep -q 'before=1' "$log.1" || fail "the rotated file lost the line before the rotation"
! grep -q 'after=1' "$log.1" || fail "the server still writes into the rotated file"
echo "logrotate test: rotated under the installed name"
