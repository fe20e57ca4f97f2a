# Test services for scripts/test. Sourced; every process started here is recorded in
# VELTO_PIDS and stopped by id in stop_services, never by name.
# Needs W (a private temporary folder) to be set.

VELTO_PIDS=()
VELTO_NETNS=""

remember_pid() { VELTO_PIDS+=("$1"); }

stop_services() {
  local pid
  for pid in "${VELTO_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${VELTO_PIDS[@]}"; do
    # Wait briefly for each to go, then insist.
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "$VELTO_NETNS" ]; then ip netns del "$VELTO_NETNS" 2>/dev/null || true; fi
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  local tries=$((limit * 20))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}
