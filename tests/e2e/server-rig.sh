# Sourced by the shell tests that run the server beside zel-router. Set `src` (the source tree),
# `build` (the build folder) and `what` (the test's name in its messages) first. Gives:
#   $tmp                  a temporary folder, removed on exit, where the test writes
#                         registry.ini before it starts the server
#   fail TEXT             says TEXT with the server's standard error, exits 1
#   start_server EXE PORT zel-router on $tmp/registry.ini, then `EXE -t` linked to it; waits up
#                         to 10 s for PORT; both are stopped on exit
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-${what// /-}.XXXXXX")
server_pid= router_pid=
finish() {
  for pid in $server_pid $router_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap finish EXIT
fail() { echo "$what test: $*" >&2; cat "$tmp/server.err" >&2 2>/dev/null || true; exit 1; }
start_server() { # EXE PORT
  "$build/zel-router" --socket "$tmp/zel.sock" --registry "$tmp/registry.ini" 2>/dev/null &
  router_pid=$!
  "$src/scripts/lib/rig.py" wait-socket "$tmp/zel.sock" "$router_pid" 10 ||
    fail "zel-router did not start"
  ZEL_ROUTER_SOCKET=$tmp/zel.sock "$1" -t 2>"$tmp/server.err" &
  server_pid=$!
  "$src/scripts/lib/rig.py" wait-server "$2" "$server_pid" 10 ||
    fail "the server did not start listening on port $2"
}
