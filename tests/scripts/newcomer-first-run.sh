#!/usr/bin/env bash
# A newcomer's first run as a user without sudo: scripts/run and scripts/test say what is
# wrong and what to do, and scripts/run says that the display does not answer before it
# installs or builds anything. Runs as the unprivileged test user; exits 77 (skipped) when not
# root or when that user does not exist.
#   tests/scripts/newcomer-first-run.sh <checkout>
set -uo pipefail
root=$(cd "${1:?checkout}" && pwd)
user=${VELTO_TEST_USER:-velto-test}
if [ "$(id -u)" -ne 0 ] || ! id -u "$user" >/dev/null 2>&1; then
  echo "newcomer-first-run: needs root and the user $user (scripts/test makes it); skipped" >&2
  exit 77
fi

work=$(mktemp -d /tmp/velto-newcomer.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# The system's commands without sudo, and stand-ins that note that installing or building began.
mkdir "$work/bin" "$work/home"
for dir in /usr/local/bin /usr/bin /bin; do
  # One ln for a whole folder; a name already linked from an earlier folder is kept.
  ln -s "$dir"/* "$work/bin/" 2>/dev/null || true
done
rm -f "$work/bin/sudo" "$work/bin/dpkg-query" "$work/bin/cmake" "$work/bin/apt-get"
# The package check finds nothing installed.
for stand_in in dpkg-query:checked cmake:built apt-get:installed; do
  printf '#!/bin/sh\necho %s >>"$HOME/began"\nexit 1\n' "${stand_in#*:}" >"$work/bin/${stand_in%%:*}"
done
chmod 0755 "$work/bin/dpkg-query" "$work/bin/cmake" "$work/bin/apt-get"
chown "$user:" "$work/home"

# An X display number that nothing serves.
silent=90
while [ -e "/tmp/.X11-unix/X$silent" ] || [ -e "/tmp/.X$silent-lock" ]; do silent=$((silent + 1)); done

failures=0
# script, DISPLAY, expected exit status, a text the output must hold, whether installing may begin
cases=(
  "scripts/run|:$silent|1|$silent does not (is the X server running|no"
  "scripts/run|${DISPLAY:-}|1|installing them needs root, and sudo is not installed|checked"
  "scripts/test|${DISPLAY:-}|1|installing them needs root, and sudo is not installed|checked"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r script display status expected installing <<<"$entry"
  if [ -z "$display" ]; then
    echo "newcomer-first-run: $script: no test display (DISPLAY) to run with; skipped" >&2
    continue
  fi
  rm -f "$work/home/began"
  start=$(date +%s)
  output=$(cd "$root" && env -i PATH="$work/bin" HOME="$work/home" LANG=C.UTF-8 DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    setpriv --reuid="$user" --regid="$user" --init-groups "$root/$script" 2>&1)
  got=$?
  took=$(( $(date +%s) - start ))
  began=$(cat "$work/home/began" 2>/dev/null || true)
  wrong=()
  fail() { wrong+=("$1"); }
  [ "$got" = "$status" ] || fail "exit status $got, expected $status"
  [[ "$output" == *"$expected"* ]] || fail "the output lacks \"$expected\""
  [[ "$output" != *"command not found"* ]] || fail "a command was not found"
  case "$installing" in
    no) [ -z "$began" ] || fail "it began installing or building: $(echo $began)" ;;
    checked) [[ "$began" == *checked* && "$began" != *built* && "$began" != *installed* ]] ||
      fail "it did not stop at the package check: $(echo $began)" ;;
  esac
  [ "$took" -le 30 ] || fail "it took $took s"
  echo "newcomer-first-run: $script with DISPLAY=$display: exit $got in $took s" >&2
  if [ ${#wrong[@]} -gt 0 ]; then
    failures=$((failures + 1))
    for why in "${wrong[@]}"; do echo "FAIL $script with DISPLAY=$display: $why" >&2; done
    echo "$output" | sed 's/^/    /' >&2
  fi
done
[ "$failures" -eq 0 ]
