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

# A private session bus; exports DBUS_SESSION_BUS_ADDRESS. A second call does nothing.
start_session_bus() {
  [ -n "${VELTO_SESSION_BUS:-}" ] && return 0
  dbus-daemon --session --nofork --address="unix:path=$W/session_bus_socket" >"$W/session-bus.log" 2>&1 &
  remember_pid $!
  wait_for 10 test -S "$W/session_bus_socket" || { echo "services: session bus did not start" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$W/session_bus_socket"
  VELTO_SESSION_BUS=1
}

# An unlocked gnome-keyring serving the Secret Service on the private session bus. Needs a
# fresh HOME (a keyring made with another password will not unlock). Waits for the bus name
# before returning: an earlier libsecret call would activate a locked keyring.
start_secret_service() {
  start_session_bus || return 1
  printf 'test-keyring-pass' |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$W/keyring.log" 2>&1 &
  remember_pid $!
  wait_for 20 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets ||
    { echo "services: Secret Service did not start" >&2; return 1; }
}
