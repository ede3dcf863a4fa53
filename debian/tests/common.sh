# Sourced by the tests of debian/tests: a network namespace of the test's
# own, the daemon started in the foreground and ended by its PID, and a
# client that asks one line.
set -eu

# Again in a network namespace of its own, its loopback up, where the
# testbed allows one.
if [ -z "${PELLARK_OWN_NETWORK:-}" ] && unshare -n true 2>/dev/null; then
  PELLARK_OWN_NETWORK=1 exec unshare -n "$0" "$@"
fi
if [ -n "${PELLARK_OWN_NETWORK:-}" ]; then
  ip link set lo up
fi

work="${AUTOPKGTEST_TMP:-$(mktemp -d)}"
cd "$work"
daemon_pid=""

fail() { echo "FAIL: $*"; [ -e console.out ] && tail -5 console.out; exit 1; }
say() { echo "$*"; }

# start OPTION...: pellarkd --foreground with them, here; returns once its
# PID file is written (it serves then).
start() {
  rm -f pellarkd.pid
  pellarkd --foreground --pid-file "$work/pellarkd.pid" "$@" >console.out 2>console.err &
  daemon_pid=$!
  local i=0
  while [ ! -s pellarkd.pid ]; do
    kill -0 "$daemon_pid" 2>/dev/null || { cat console.err; fail "pellarkd $* did not start"; }
    i=$((i + 1)); [ "$i" -le 300 ] || fail "pellarkd $* wrote no PID file in 30 s"
    sleep 0.1
  done
  [ "$(cat pellarkd.pid)" = "$daemon_pid" ] || fail "the PID file holds $(cat pellarkd.pid), not $daemon_pid"
}

# stop: SIGTERM; the daemon must end with status 0 and remove its PID file.
stop() {
  kill -TERM "$daemon_pid"
  local status=0
  wait "$daemon_pid" || status=$?
  [ "$status" = 0 ] || { cat console.err; fail "ended with status $status at SIGTERM"; }
  [ ! -e pellarkd.pid ] || fail "the PID file is left"
  say "ok: SIGTERM ends it with status 0, the PID file removed"
}

# ask COMMAND...: COMMAND is a client that sends its input to the daemon and
# prints what comes back; it is sent "test" and the first line it prints is
# printed, without its CR (within 10 s; the client is then ended).
ask() {
  local reply=""
  coproc CLIENT { exec "$@" 2>>client.err; }
  local client_pid=$CLIENT_PID
  printf 'test\n' >&"${CLIENT[1]}"
  IFS= read -r -t 10 reply <&"${CLIENT[0]}" || true
  kill -TERM "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  printf '%s\n' "${reply%$'\r'}"
}
