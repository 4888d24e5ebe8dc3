#!/usr/bin/env bash
# scripts/run end to end on the binaries of a build: waits for the two curl commands it prints, runs them and
# checks that the function pods answered (through the HTTP triggers, with the router's function headers: a
# pool pod specialised for "hello", a pod of its own Deployment for "hello-deploy");
# then interrupts the run as a terminal's Ctrl-C does (SIGINT to its whole process group) and checks that
# it ends and that no process it started, pods included, is left.
#
# usage: run_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail

SRC=$1
BUILD=$2
for tool in kubectl openssl curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_test: $tool is not installed; skipping"
    exit 77
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-e2e.XXXXXX")
STATE="$WORK/state"
RUN_PID=""
# Every process the run left: its command line or environment names the run's state directory (the
# services' kubeconfig, the pods' KUBESIM_ROOT).
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    if grep -qsF "$STATE" "$p/cmdline" "$p/environ"; then
      echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null | cut -c1-160)"
    fi
  done
}
cleanup() {
  if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then kill -KILL -- "-$RUN_PID" 2>/dev/null; fi
  local pid rest
  leftovers | while read -r pid rest; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- scripts/run said:"
  cat "$WORK/run.out"
  for f in "$STATE"/logs/*.log; do
    [ -f "$f" ] || continue
    echo "--- $(basename "$f") (last lines):"
    tail -n 15 "$f" | cut -c1-600
  done
  exit 1
}

ports=($(python3 -c '
import socket
socks = [socket.socket() for _ in range(7)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))'))
# Its own session and process group, as a command started from a shell prompt has, and SIGINT not ignored
# (a shell ignores it in what it starts in the background, and a script cannot trap a signal ignored when it
# started).
SKIP_BUILD=1 BUILD_DIR="$BUILD" QUARVEL_STATE_DIR="$STATE" HOME="$WORK" \
  KUBESIM_PORT=${ports[0]} WEBHOOK_PORT=${ports[1]} EXECUTOR_PORT=${ports[2]} ROUTER_PORT=${ports[3]} \
  WEBHOOK_METRICS_PORT=${ports[4]} EXECUTOR_METRICS_PORT=${ports[5]} ROUTER_METRICS_PORT=${ports[6]} \
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$SRC/scripts/run" >"$WORK/run.out" 2>&1 &
RUN_PID=$!

commands=""
for _ in $(seq 600); do
  commands=$(sed -n 's/^  \(curl http:.*\)$/\1/p' "$WORK/run.out")
  [ "$(printf '%s\n' "$commands" | grep -c .)" = 2 ] && break
  kill -0 "$RUN_PID" 2>/dev/null || fail "scripts/run ended before printing the calls"
  sleep 0.1
done
[ "$(printf '%s\n' "$commands" | grep -c .)" = 2 ] || fail "not two curl commands printed within 60 s: $commands"
url=$(printf '%s\n' "$commands" | sed -n '1s/^curl //p')
deploy_url=$(printf '%s\n' "$commands" | sed -n '2s/^curl //p')
[ "$url" = "http://127.0.0.1:${ports[3]}/hello" ] || fail "unexpected call: $commands"
[ "$deploy_url" = "http://127.0.0.1:${ports[3]}/hello-deploy" ] || fail "unexpected call: $commands"

# The first call specialises a pool pod; the router waits for that.
status=$(curl -s -m 60 -o "$WORK/answer.json" -w '%{http_code}' "$url?greeting=hi")
[ "$status" = 200 ] || fail "the call answered $status: $(cat "$WORK/answer.json")"
python3 - "$WORK/answer.json" <<'PY' || fail "the answer is not the function's echo: $(cat "$WORK/answer.json")"
import json, sys
a = json.load(open(sys.argv[1]))
h = {k.lower(): v for k, v in a["headers"].items()}
assert a["function"] == "hello", a["function"]
# The function sees the request below the trigger's URL; the router names the whole URL and the function.
assert a["method"] == "GET" and a["path"] == "/" and a["query"] == "greeting=hi", a
assert h.get("x-quarvel-full-url") == "/hello?greeting=hi", h
assert h.get("x-quarvel-function-name") == "hello" and h.get("x-quarvel-function-namespace") == "default", h
PY
# A second call finds the specialised pod.
status=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$url")
[ "$status" = 200 ] || fail "the second call answered $status"

# The newdeploy function answers from a pod of its own Deployment, reached through its Service.
status=$(curl -s -m 60 -o "$WORK/deploy.json" -w '%{http_code}' "$deploy_url")
[ "$status" = 200 ] || fail "the newdeploy call answered $status: $(cat "$WORK/deploy.json")"
python3 - "$WORK/deploy.json" <<'PY' || fail "the answer is not the newdeploy function's echo: $(cat "$WORK/deploy.json")"
import json, sys
a = json.load(open(sys.argv[1]))
h = {k.lower(): v for k, v in a["headers"].items()}
assert h.get("x-quarvel-function-name") == "hello-deploy", h
assert h.get("x-quarvel-full-url") == "/hello-deploy", h
PY

kill -INT -- "-$RUN_PID"
for _ in $(seq 300); do kill -0 "$RUN_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$RUN_PID" 2>/dev/null && fail "scripts/run still running 30 s after Ctrl-C"
wait "$RUN_PID"
rc=$?
[ "$rc" = 130 ] || fail "scripts/run ended with status $rc after Ctrl-C, not 130"
left=""
for _ in $(seq 50); do
  left=$(leftovers)
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] || fail "processes left after Ctrl-C: $left"
echo "PASS: $url answered 200 from the function; nothing left running after Ctrl-C"
