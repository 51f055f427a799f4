# Sourced by the tests that run scripts/demo.
# wait_for_demo LOG PID: waits up to 10 s for the demo (PID) to say where it serves in LOG;
# calls the test's own `fail` when it ends first or says nothing.
wait_for_demo() {
  local log=$1 pid=$2
  for _ in $(seq 100); do
    grep -q '^Open http' "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "scripts/demo ended"
    sleep 0.1
  done
  fail "no server within 10 s"
}
