#!/usr/bin/env bash
# lobby-mock walking lobby-login through a refused and then a complete login. The broker's trace lines
# ("req: ...", "resp: ...") and the front-end's lines share the terminal; the broker is stopped when
# the front-end is done, or when this script ends, whatever signals it was started with.
set -euo pipefail
mock="$BUILD/broker/lobby-mock"
login="$BUILD/broker/lobby-login"

# The test account is a build setting; read it from the build without showing it.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
user=$(setting LOBBY_TEST_USER)
password=$(setting LOBBY_TEST_PASSWORD)
answer=$(setting LOBBY_TEST_ANSWER)

work=$(mktemp -d)
broker=
trap 'stop_broker; rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"
export DEMO_LOGIN="$login" DEMO_USER="$user" DEMO_PASSWORD="$password" DEMO_ANSWER="$answer"

echo "\$ lobby-mock <front-end script>   (in $work)"
# In the background, so that this script stops the broker itself, by its process id, once the
# front-end is done. SIGTERM, and SIGKILL if the broker was started with SIGTERM ignored: a signal
# ignored here (SIGINT under nohup or in a background job, ...) is ignored by the broker too.
# shellcheck disable=SC2016 # the front-end's shell expands it
"$mock" '
  echo "-- front-end: LOBBYD_SOCK=$LOBBYD_SOCK"
  echo "-- front-end: a login with a wrong answer (refused after 2 seconds)"
  "$DEMO_LOGIN" -a "$DEMO_PASSWORD" -a wrong "$DEMO_USER"
  echo "-- front-end: lobby-login exited with status $?"
  echo "-- front-end: the full login, then a session start (answered after 5 seconds)"
  "$DEMO_LOGIN" -a "$DEMO_PASSWORD" -a "$DEMO_ANSWER" "$DEMO_USER" sh -l
  status=$?
  echo "-- front-end: lobby-login exited with status $status"
  echo $status > login-status.part && mv login-status.part login-status' &
broker=$!

# The front-end's result, or "missing" when the broker ended first or a minute went by.
login_status() {
  for _ in $(seq 600); do
    if read -r status 2>/dev/null < login-status; then
      echo "$status"
      return
    fi
    kill -0 "$broker" 2>/dev/null || break
    sleep 0.1
  done
  echo missing
}

stop_broker() {
  kill -TERM "$broker" 2>/dev/null || return 0
  for _ in $(seq 20); do
    kill -0 "$broker" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$broker" 2>/dev/null || true
}

status=$(login_status)
stop_broker
wait "$broker" 2>/dev/null || true
case $status in
  0) echo "-- the login went through; the broker was stopped by its process id" ;;
  *)
    echo "demo failed: lobby-login ended with status $status" >&2
    exit 1
    ;;
esac
