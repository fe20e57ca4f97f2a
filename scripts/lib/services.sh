# Test services for scripts/test. Sourced; every process started here is recorded in
# VELTO_PIDS and stopped by id in stop_services, never by name.
# Needs W (a private temporary folder) to be set.

VELTO_PIDS=()
VELTO_NETNS=""

remember_pid() { VELTO_PIDS+=("$1"); }
# Drops a pid that has already been stopped, so its number, once reused, is never signalled.
forget_pid() {
  local kept=() pid
  for pid in "${VELTO_PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  VELTO_PIDS=("${kept[@]}")
}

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
  # A daemon restarted by a test is not in the list; its pid file says which one runs now.
  if [ -n "$VELTO_NETNS" ] && [ -f "$W/avahi.pid" ]; then
    pid=$(cat "$W/avahi.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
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

# An Xvfb with two RandR monitors side by side (LEFT primary, RIGHT), on a display number the
# server picks itself so parallel runs never collide; sets VELTO_LAUNCHED_DISPLAY. -noreset
# keeps the monitors when the last client goes. $1 names its fifo and log.
launch_xvfb() {
  local name=$1
  local fifo="$W/$name-display"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 3840x1080x24 -nolisten tcp -noreset 3>"$fifo" >"$W/$name.log" 2>&1 &
  remember_pid $!
  local number
  if ! read -r -t 20 number <"$fifo"; then
    echo "services: Xvfb did not start" >&2
    return 1
  fi
  wait_for 10 xdpyinfo -display ":$number" || { echo "services: Xvfb on :$number does not answer" >&2; return 1; }
  xrandr -display ":$number" --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null
  xrandr -display ":$number" --setmonitor RIGHT 1920/508x1080/286+1920+0 none >/dev/null
  VELTO_LAUNCHED_DISPLAY=":$number"
}

# The desktop of the tests; exports DISPLAY.
start_xvfb() {
  [ -n "${VELTO_XVFB:-}" ] && return 0
  launch_xvfb xvfb || return 1
  export DISPLAY="$VELTO_LAUNCHED_DISPLAY"
  VELTO_XVFB=1
}

# A desktop of its own for the tests that move the pointer and press keys, so that they never
# disturb tests reading the screen at the same time; exports VELTO_INPUT_DISPLAY.
start_input_xvfb() {
  [ -n "${VELTO_INPUT_DISPLAY:-}" ] && return 0
  launch_xvfb input-xvfb || return 1
  export VELTO_INPUT_DISPLAY="$VELTO_LAUNCHED_DISPLAY"
}

# Two desktops of their own for the capture tests: VELTO_CAPTURE_DISPLAY (pictures, the cursor,
# display switching) and VELTO_RESIZE_DISPLAY (screen size changes), so that no other test moves
# the pointer under them and they never resize a screen another test reads.
start_capture_xvfbs() {
  [ -n "${VELTO_CAPTURE_DISPLAY:-}" ] && return 0
  launch_xvfb capture-xvfb || return 1
  export VELTO_CAPTURE_DISPLAY="$VELTO_LAUNCHED_DISPLAY"
  launch_xvfb resize-xvfb || return 1
  export VELTO_RESIZE_DISPLAY="$VELTO_LAUNCHED_DISPLAY"
}

# A PulseAudio server with a 48 kHz stereo null sink "vsink" as the default sink; exports
# PULSE_SERVER. What is played into the sink comes back bit-exact on its monitor.
start_pulseaudio() {
  [ -n "${VELTO_PULSE:-}" ] && return 0
  mkdir -p "$W/pulse"
  cat >"$W/null.pa" <<PA
load-module module-null-sink sink_name=vsink rate=48000 channels=2 format=s16le
load-module module-native-protocol-unix auth-anonymous=1 socket=$W/pulse-native
set-default-sink vsink
set-default-source vsink.monitor
PA
  PULSE_RUNTIME_PATH="$W/pulse" pulseaudio -n -F "$W/null.pa" --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no >"$W/pulse.log" 2>&1 &
  remember_pid $!
  export PULSE_SERVER="unix:$W/pulse-native"
  wait_for 20 pactl info || { echo "services: PulseAudio did not start" >&2; return 1; }
  VELTO_PULSE=1
}

# A private system bus (for the login1 double and avahi-daemon); exports
# DBUS_SYSTEM_BUS_ADDRESS.
start_system_bus() {
  [ -n "${VELTO_SYSTEM_BUS:-}" ] && return 0
  cat >"$W/system.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$W/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$W/system.conf" --nofork >"$W/system-bus.log" 2>&1 &
  remember_pid $!
  wait_for 10 test -S "$W/system_bus_socket" || { echo "services: system bus did not start" >&2; return 1; }
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$W/system_bus_socket"
  VELTO_SYSTEM_BUS=1
}

# A gnome-keyring of its own on a session bus of its own (so the shared one above is not
# disturbed), under $W/$1; its keyring files stay in that folder's HOME.
# "unlock PASSWORD" makes or unlocks the login keyring with the password; "locked" opens
# whatever keyring the folder already holds and leaves it locked. Sets KEYRING_DAEMON_PID.
start_keyring_daemon_at() {
  local dir="$W/$1" unlock=$2 password=${3:-} pid
  mkdir -p "$dir/home" "$dir/run"
  chmod 0700 "$dir/run"
  if [ ! -S "$dir/bus" ]; then
    dbus-daemon --session --nofork --address="unix:path=$dir/bus" >"$dir/bus.log" 2>&1 &
    remember_pid $!
    wait_for 10 test -S "$dir/bus" || { echo "services: bus for $1 did not start" >&2; return 1; }
  fi
  local env=(env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/home/.local/share"
    XDG_CONFIG_HOME="$dir/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  if [ "$unlock" = unlock ]; then
    printf '%s' "$password" |
      "${env[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets >>"$dir/keyring.log" 2>&1 &
  else
    "${env[@]}" gnome-keyring-daemon --foreground --components=secrets </dev/null >>"$dir/keyring.log" 2>&1 &
  fi
  pid=$!
  remember_pid "$pid"
  wait_for 20 "${env[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets ||
    { echo "services: keyring for $1 did not start" >&2; return 1; }
  KEYRING_DAEMON_PID=$pid
}

# Two more Secret Services for the keyring tests that need an unusual state:
# - a locked login keyring (a daemon started without --unlock over a keyring made earlier with
#   a known password); exports VELTO_LOCKED_SECRETS_BUS and VELTO_LOCKED_KEYRING_PASSWORD;
# - no default collection at all (a daemon without --unlock over an empty HOME); exports
#   VELTO_EMPTY_SECRETS_BUS.
start_locked_secret_services() {
  local password='locked-keyring-pass' pid
  # First run: makes the login keyring with the password, then goes away.
  start_keyring_daemon_at locked-keyring unlock "$password" || return 1
  pid=$KEYRING_DAEMON_PID
  wait_for 10 test -f "$W/locked-keyring/home/.local/share/keyrings/login.keyring" ||
    { echo "services: locked keyring was not made" >&2; return 1; }
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
  # Second run: the same keyring, locked.
  start_keyring_daemon_at locked-keyring locked || return 1
  export VELTO_LOCKED_SECRETS_BUS="unix:path=$W/locked-keyring/bus" VELTO_LOCKED_KEYRING_PASSWORD="$password"
  start_keyring_daemon_at empty-keyring locked || return 1
  export VELTO_EMPTY_SECRETS_BUS="unix:path=$W/empty-keyring/bus"
}

# avahi-daemon on the private system bus, inside a network namespace of its own that holds only
# `lo`, so that no mDNS packet ever reaches a real network. Exports VELTO_AVAHI_START (a script
# that starts the daemon again after a test stopped it) and VELTO_AVAHI_PIDFILE (the pid of the
# daemon running now). Without the rights to make a namespace it starts nothing, and the
# DNS-SD tests skip.
start_avahi() {
  [ -n "${VELTO_AVAHI_START:-}" ] && return 0
  start_system_bus || return 1
  local ns
  ns="velto-avahi-$(basename "$W")"
  if ! ip netns add "$ns" 2>/dev/null; then
    echo "services: cannot make a network namespace; DNS-SD tests will skip" >&2
    return 0
  fi
  VELTO_NETNS=$ns
  # In a container or chroot without a shared mount for namespaces, `ip netns exec` cannot
  # enter it ("mount --make-rslave / failed").
  local why
  if ! why=$(ip netns exec "$ns" ip link set lo up 2>&1 && ip netns exec "$ns" ip link set lo multicast on 2>&1); then
    echo "services: cannot enter a network namespace (${why//$'\n'/; }); DNS-SD tests will skip" >&2
    ip netns del "$ns" 2>/dev/null || true
    VELTO_NETNS=""
    return 0
  fi
  cat >"$W/avahi-daemon.conf" <<CONF
[server]
host-name=velto-ci
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  cat >"$W/avahi-start" <<SCRIPT
#!/bin/sh
# Starts avahi-daemon in the test namespace and waits until it serves; its pid goes to
# $W/avahi.pid.
: >"$W/avahi.log"
DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" ip netns exec "$ns" unshare -m sh -c \
  "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon \
   -f $W/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits" >>"$W/avahi.log" 2>&1 &
echo \$! >"$W/avahi.pid"
tries=400
until grep -q 'Server startup complete' "$W/avahi.log"; do
  tries=\$((tries - 1))
  [ "\$tries" -gt 0 ] || { echo "avahi-daemon did not start" >&2; exit 1; }
  sleep 0.05
done
SCRIPT
  chmod +x "$W/avahi-start"
  if ! "$W/avahi-start"; then
    echo "services: avahi-daemon did not start ($(tail -n 1 "$W/avahi.log")); DNS-SD tests will skip" >&2
    return 0
  fi
  export VELTO_AVAHI_START="$W/avahi-start" VELTO_AVAHI_PIDFILE="$W/avahi.pid"
}

# Whether WirePlumber has joined PipeWire as a client (the command after it sets the environment).
wireplumber_serves() {
  "$@" pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"'
}

# A headless GNOME Wayland desktop: a private session bus that starts no service on demand, an
# unlocked gnome-keyring on it, PipeWire and WirePlumber, mutter with two virtual monitors
# (1280x720 left of 1024x768), and a small Wayland client that logs the input it gets. Exports VELTO_GNOME_BUS (the bus mutter's
# remote-desktop API answers on), VELTO_WAYLAND_DISPLAY, VELTO_WAYLAND_CLIENT_LOG and
# VELTO_WAYLAND_CLIENT_COMMANDS (a fifo: "copy TEXT", "paste"), and VELTO_MUTTER_PID. WAYLAND_DISPLAY
# itself stays unset so that the X11 tests keep seeing an X11 session. PipeWire's socket lives in
# $XDG_RUNTIME_DIR. Mutter takes most of a core while a stream runs. VELTO_GNOME_MONITORS (sizes,
# left to right) and VELTO_GNOME_TEST_CLIENT=0 (no test client) shape the desktop for a benchmark.
start_gnome_wayland() {
  [ -n "${VELTO_GNOME_BUS:-}" ] && return 0
  local dir="$W/gnome" runtime=${XDG_RUNTIME_DIR:?}
  mkdir -p "$dir"
  cat >"$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork >"$dir/bus.log" 2>&1 &
  remember_pid $!
  wait_for 10 test -S "$dir/bus" || { echo "services: GNOME session bus did not start" >&2; return 1; }
  local env=(env DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" XDG_RUNTIME_DIR="$runtime"
    GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME)
  "${env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
  remember_pid $!
  wait_for 10 test -S "$runtime/pipewire-0" || { echo "services: PipeWire did not start" >&2; return 1; }
  "${env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
  remember_pid $!
  local wireplumber=$!
  # Without its session manager PipeWire links no stream: every screen cast would wait in vain.
  # WirePlumber exits at start on a root without systemd's runtime folders.
  local tries=200
  until wireplumber_serves "${env[@]}" && kill -0 "$wireplumber" 2>/dev/null; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ] || ! kill -0 "$wireplumber" 2>/dev/null; then
      echo "services: WirePlumber did not stay up ($(tail -n 1 "$dir/wireplumber.log"))" >&2
      return 1
    fi
    sleep 0.05
  done
  # The Secret Service a whole host on this desktop keeps its device key in; after the sound
  # stack, whose failures say at once why there is no desktop.
  start_keyring_daemon_at gnome unlock 'gnome-keyring-pass' || return 1
  local display="velto-wayland-$$" monitors=() size
  for size in ${VELTO_GNOME_MONITORS:-1280x720 1024x768}; do monitors+=(--virtual-monitor "$size"); done
  "${env[@]}" DISPLAY= mutter --wayland --headless --no-x11 --wayland-display "$display" \
    "${monitors[@]}" >"$dir/mutter.log" 2>&1 &
  remember_pid $!
  local mutter=$!
  wait_for 30 "${env[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.gnome.Mutter.ScreenCast ||
    { echo "services: mutter did not start (see $dir/mutter.log)" >&2; return 1; }
  if [ "${VELTO_GNOME_TEST_CLIENT:-1}" = 0 ]; then
    export VELTO_GNOME_BUS="unix:path=$dir/bus" VELTO_WAYLAND_DISPLAY="$display" VELTO_MUTTER_PID="$mutter"
    return 0
  fi
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkfifo "$dir/client-commands"
  : >"$dir/client.log"
  "${env[@]}" WAYLAND_DISPLAY="$display" GDK_BACKEND=wayland DISPLAY= \
    /usr/bin/python3 "$root/tests/wayland/input-log-client.py" "$dir/client.log" "$dir/client-commands" \
    >"$dir/client.err" 2>&1 &
  remember_pid $!
  wait_for 20 grep -q '^ready' "$dir/client.log" ||
    { echo "services: the Wayland test client did not start (see $dir/client.err)" >&2; return 1; }
  export VELTO_GNOME_BUS="unix:path=$dir/bus" VELTO_WAYLAND_DISPLAY="$display" VELTO_MUTTER_PID="$mutter"
  export VELTO_WAYLAND_CLIENT_LOG="$dir/client.log" VELTO_WAYLAND_CLIENT_COMMANDS="$dir/client-commands"
}
