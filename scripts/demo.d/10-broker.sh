#!/usr/bin/env bash
# lobby-mock walking lobby-login through a refused and then a complete login. The broker's trace lines
# ("req: ...", "resp: ...") and the front-end's lines share the terminal; the front-end's shell stops
# the broker when it is done.
set -euo pipefail
mock="$BUILD/broker/lobby-mock"
login="$BUILD/broker/lobby-login"

# The test account is a build setting; read it from the build without showing it.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
user=$(setting LOBBY_TEST_USER)
password=$(setting LOBBY_TEST_PASSWORD)
answer=$(setting LOBBY_TEST_ANSWER)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export DEMO_LOGIN="$login" DEMO_USER="$user" DEMO_PASSWORD="$password" DEMO_ANSWER="$answer"

echo "\$ lobby-mock <front-end script>   (in $work)"
set +e
"$mock" '
  echo "-- front-end: LOBBYD_SOCK=$LOBBYD_SOCK"
  echo "-- front-end: a login with a wrong answer (refused after 2 seconds)"
  "$DEMO_LOGIN" -a "$DEMO_PASSWORD" -a wrong "$DEMO_USER"
  echo "-- front-end: lobby-login exited with status $?"
  echo "-- front-end: the full login, then a session start (answered after 5 seconds)"
  "$DEMO_LOGIN" -a "$DEMO_PASSWORD" -a "$DEMO_ANSWER" "$DEMO_USER" sh -l
  status=$?
  echo "-- front-end: lobby-login exited with status $status"
  echo $status > login-status
  kill -INT $PPID'
set -e
status=$(cat login-status 2>/dev/null || echo missing)
if [ "$status" != 0 ]; then
  echo "demo failed: lobby-login ended with status $status" >&2
  exit 1
fi
echo "-- the login went through; the broker was stopped by the front-end's shell"
