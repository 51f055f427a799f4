#!/usr/bin/env bash
# scripts/demo serving a folder of one's own (--plc) against the echo runtime: the folder's page
# is served, an exchange is echoed, and SIGTERM stops everything with status 0.
# Usage: demo-script.test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
port=42341
own=$(mktemp -d "${TMPDIR:-/tmp}/velmora-own.XXXXXX")
demo_pid=
finish() {
  [ -z "$demo_pid" ] || { kill -TERM "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; }
  rm -rf "$own"
}
trap finish EXIT
fail() { echo "demo-script test: $*" >&2; cat "$own.log" >&2 2>/dev/null || true; exit 1; }
source "$src/tests/e2e/demo-wait.sh"

printf '<p>my own screen</p>\n' >"$own/index.html"
"$src/scripts/demo" "$build" --plc "$own" --runtime echo >"$own.log" 2>&1 &
demo_pid=$!
wait_for_demo "$own.log" "$demo_pid"

# One exchange on a connection of its own; the reply ends where the server closes.
exchange() { # BODY-PRINTF-FORMAT
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  local body
  body=$(printf "$1" | od -An -v -tx1 | tr -d ' \n')
  printf 'POST /Velmora HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n' $(( ${#body} / 2 )) >&3
  printf "$1" >&3
  timeout 10 cat <&3 | tr -d '\r' | sed '1,/^$/d'
  exec 3>&-
}

page=$(timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; printf 'GET / HTTP/1.0\r\n\r\n' >&3; cat <&3")
[[ $page == *"<p>my own screen</p>"* ]] || fail "the page served is not the folder's: $page"
[ "$(exchange 'AB')" = '|50000|0|1|false|' ] || fail "no session"
[ "$(exchange 'AC\0\0hello')" = hello ] || fail "the exchange was not echoed"

kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[ "$status" = 0 ] || fail "scripts/demo ended with status $status"
! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "the server still listens"
rm -f "$own.log"
echo "demo-script test passed"
