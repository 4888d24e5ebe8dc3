#!/usr/bin/env bash
# The router's warm path against nginx, side by side: one stand-in runtime (a function pod that answers with
# what it received) behind
#   router        quarvel-bundle -routerPort, metrics on, tracing off, pooled keep-alive connections
#   router-traced the same with tracing on, every request sampled, spans exported to a counting collector
#   router-fresh  the same as "router" with a new connection per request (ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE)
#   nginx-pool    nginx proxy_pass over pooled keep-alive connections to the runtime
#   nginx-fresh   nginx proxy_pass with a new connection per request
# The function is a deployment-type one whose address the router has cached: a stand-in executor answers
# the one lookup (and the batched tap notices) with the runtime's address. kubesim holds the Function and
# the HTTP trigger (GET /bench). wrk loads the two sides of a ratio in turns, the order changing every
# round; the medians of the rounds' ratios are printed at the end.
#
# Then, on the plain router alone: its resident memory before and after 10,000 HTTP triggers (each with a
# function of its own) are created in kubesim and routed, the time from one more trigger's creation to its
# route answering (watch delivery, the 20 ms debounce and one rebuild of the whole table), and the rebuild
# itself measured in-process by quarvel_bench_router_rebuild.
#
#   bench/router/run.sh                   # ROUNDS=3 rounds of DURATION=5s per target
#   ROUNDS=0 bench/router/run.sh          # the plain router's memory and rebuild only (no nginx, no wrk)
#   CALLGRIND=/tmp/cg ROUNDS=0 bench/router/run.sh  # instructions per proxied request, profile kept in /tmp/cg
#   CALLGRIND_TRACED=1 CALLGRIND=/tmp/cg ROUNDS=0 bench/router/run.sh  # the same with router-traced's settings
#
# The routers run with the settings of scripts/run, the optional ones included: a router left to their
# defaults logs an error entry for each at start, and the stack trace of each is symbolized by a helper
# process of the router's (about 60 MiB of its own, until 5 s after the last entry).
#
# Env: BUILD_DIR (build; an optimised build with QUARVEL_BUILD_BENCH=ON), SKIP_BUILD=1, ROUNDS (3),
# DURATION (5s), CONNS (wrk -c, 64), THREADS (nginx workers, 2), TRIGGERS (10000; 0 skips that part),
# CPUS_UPSTREAM (2,3: runtime, kubesim, stand-in executor, collector), CPUS_SERVER (4,5: routers and nginx),
# CPUS_WRK (6,7), CALLGRIND (a directory: count instructions per request instead, see above), CALLGRIND_TRACED.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/bench/common.sh"
source "$ROOT/bench/nginx.sh"
source "$ROOT/bench/router/rounds.sh"
THREADS="${THREADS:-2}"
TRIGGERS="${TRIGGERS:-10000}"
CPUS_UPSTREAM="${CPUS_UPSTREAM:-2,3}"
CPUS_SERVER="${CPUS_SERVER:-4,5}"
CPUS_WRK="${CPUS_WRK:-6,7}"
bench_require nginx wrk curl python3 taskset
if [[ -z "${SKIP_BUILD:-}" ]]; then
  cmake --build "$BUILD_DIR" --target kubesim quarvel-bundle standin-runtime quarvel_bench_otlp_sink \
    quarvel_bench_router_rebuild -j2
fi
KUBESIM="$BUILD_DIR/tools/kubesim/kubesim"
BUNDLE="$BUILD_DIR/cmd/quarvel-bundle/quarvel-bundle"
RUNTIME="$BUILD_DIR/tools/standin/runtime/standin-runtime"
SINK="$BUILD_DIR/bench/router/quarvel_bench_otlp_sink"
REBUILD="$BUILD_DIR/bench/router/quarvel_bench_router_rebuild"

TMP="$(mktemp -d -t quarvel-router-bench.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_http() {
  for _ in $(seq 200); do curl -s -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "nothing answers $1; logs in $TMP" >&2
  tail -n 5 "$TMP"/*.log >&2 || true
  exit 1
}

# The function pod.
RT=$(free_port)
printf 'action: echo\n' >"$TMP/function"
taskset -c "$CPUS_UPSTREAM" "$RUNTIME" -listen "127.0.0.1:$RT" -code-path "$TMP/function" >"$TMP/runtime.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$RT/healthz"
curl -sf -XPOST "http://127.0.0.1:$RT/specialize" -o /dev/null

# The stand-in executor: every lookup answers the runtime's address; tap notices are taken and dropped.
EXEC=$(free_port)
taskset -c "$CPUS_UPSTREAM" python3 - "$EXEC" "127.0.0.1:$RT" >"$TMP/executor.log" 2>&1 <<'PY' &
import http.server, sys
address = sys.argv[2].encode()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        body = address if self.path == "/v2/getServiceForFunction" else b""
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
PIDS+=($!)
wait_http "http://127.0.0.1:$EXEC/healthz"

COLLECTOR=$(free_port)
taskset -c "$CPUS_UPSTREAM" "$SINK" "$COLLECTOR" >"$TMP/collector.out" 2>"$TMP/collector.log" &
SINK_PID=$!
PIDS+=($SINK_PID)

taskset -c "$CPUS_UPSTREAM" "$KUBESIM" --port 0 --kubeconfig "$TMP/kubeconfig" --load "$ROOT/deploy/crds" \
  --kubelet=false --controllers=false --admission=false --endpoints-controller=false --service-proxy=false \
  2>"$TMP/kubesim.log" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^kubesim listening on' "$TMP/kubesim.log" 2>/dev/null && break; sleep 0.1; done
API="$(sed -n 's/^kubesim listening on //p' "$TMP/kubesim.log")"
[[ -n "$API" ]] || { echo "kubesim did not start:" >&2; cat "$TMP/kubesim.log" >&2; exit 1; }
NS="$API/apis/quarvel.io/v1/namespaces/default"
post() { curl -sf -XPOST "$NS/$1" -H 'content-type: application/json' -d "$2" -o /dev/null; }
function_json() {
  echo '{"apiVersion":"quarvel.io/v1","kind":"Function","metadata":{"name":"'"$1"'","namespace":"default"},
    "spec":{"environment":{"name":"env","namespace":"default"},"package":{"packageref":{"name":"pkg",
    "namespace":"default"}},"InvokeStrategy":{"StrategyType":"execution","ExecutionStrategy":
    {"ExecutorType":"newdeploy"}}}}'
}
trigger_json() {
  echo '{"apiVersion":"quarvel.io/v1","kind":"HTTPTrigger","metadata":{"name":"'"$1"'","namespace":"default"},
    "spec":{"relativeurl":"'"$2"'","method":"GET","functionref":{"type":"name","name":"'"$3"'"}}}'
}
post functions "$(function_json bench)"
post httptriggers "$(trigger_json bench /bench bench)"

# The routers, each with its own metrics port.
start_router() {
  local name=$1 port=$2
  shift 2
  env "$@" KUBECONFIG="$TMP/kubeconfig" METRICS_ADDR="$(free_port)" \
    ROUTER_ROUND_TRIP_TIMEOUT=50ms ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT=2 ROUTER_ROUND_TRIP_KEEP_ALIVE_TIME=30s \
    ROUTER_ROUND_TRIP_MAX_RETRIES=10 DEBUG_ENV=false USE_ENCODED_PATH=false \
    ROUTER_SVC_ADDRESS_MAX_RETRIES=5 ROUTER_SVC_ADDRESS_UPDATE_TIMEOUT=30s ROUTER_UNTAP_SERVICE_TIMEOUT=3600s \
    DISPLAY_ACCESS_LOG=false \
    taskset -c "$CPUS_SERVER" "${ROUTER_WRAP[@]}" "$BUNDLE" -routerPort "$port" -executorUrl "http://127.0.0.1:$EXEC" \
    >"$TMP/$name.log" 2>&1 &
  PIDS+=($!)
  ROUTER_PID[$name]=$!
}
declare -A PORT ROUTER_PID
ROUTER_WRAP=()
PORT[router]=$(free_port); PORT[router-traced]=$(free_port); PORT[router-fresh]=$(free_port)
start_router router "${PORT[router]}" ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE=false
TARGETS=router
if (( ROUNDS > 0 )); then
  start_router router-traced "${PORT[router-traced]}" ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE=false \
    OTEL_EXPORTER_OTLP_ENDPOINT="127.0.0.1:$COLLECTOR" OTEL_EXPORTER_OTLP_INSECURE=true \
    OTEL_TRACES_SAMPLER=always_on
  start_router router-fresh "${PORT[router-fresh]}" ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE=true

  PORT[nginx-pool]=$(free_port); PORT[nginx-fresh]=$(free_port)
  nginx_start "$TMP/nginx" "$CPUS_SERVER" "$THREADS" \
    "$(nginx_pooled_proxy "127.0.0.1:${PORT[nginx-pool]}" "127.0.0.1:$RT")$(nginx_fresh_proxy \
      "127.0.0.1:${PORT[nginx-fresh]}" "127.0.0.1:$RT")"
  PIDS+=("$NGINX_PID")
  TARGETS="router router-traced router-fresh nginx-pool nginx-fresh"
fi
for n in $TARGETS; do
  for _ in $(seq 300); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${PORT[$n]}/bench")" == 200 ]] && break
    sleep 0.05
  done
  [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${PORT[$n]}/bench")" == 200 ]] ||
    { echo "$n does not answer 200 on /bench; logs in $TMP" >&2; tail -n 5 "$TMP/$n.log" >&2 || true; exit 1; }
done

if [[ -n "${CALLGRIND:-}" ]]; then
  # Instructions per proxied request: a second router under callgrind (one CPU), counted over a fixed
  # wrk run after a warm-up. The profile stays in $CALLGRIND for callgrind_annotate.
  bench_require valgrind callgrind_control callgrind_annotate
  mkdir -p "$CALLGRIND"
  PORT[callgrind]=$(free_port)
  ROUTER_WRAP=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$CALLGRIND/callgrind.out.%p")
  TRACED=()
  if [[ -n "${CALLGRIND_TRACED:-}" ]]; then
    # router-traced's settings: every request sampled and exported to the counting collector.
    TRACED=(OTEL_EXPORTER_OTLP_ENDPOINT="127.0.0.1:$COLLECTOR" OTEL_EXPORTER_OTLP_INSECURE=true
      OTEL_TRACES_SAMPLER=always_on)
  fi
  CPUS_SERVER="${CPUS_SERVER%%,*}" start_router callgrind "${PORT[callgrind]}" ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE=false \
    "${TRACED[@]}"
  for _ in $(seq 600); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${PORT[callgrind]}/bench")" == 200 ]] && break
    sleep 0.1
  done
  taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d3s "http://127.0.0.1:${PORT[callgrind]}/bench" >/dev/null
  callgrind_control -i on "${ROUTER_PID[callgrind]}" >/dev/null 2>&1
  requests=$(taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:${PORT[callgrind]}/bench" |
    awk '/requests in/ {print $1}')
  callgrind_control -i off "${ROUTER_PID[callgrind]}" >/dev/null 2>&1
  callgrind_control -d "${ROUTER_PID[callgrind]}" >/dev/null 2>&1
  sleep 1
  profile="$CALLGRIND/callgrind.out.${ROUTER_PID[callgrind]}.1"
  total=$(callgrind_annotate "$profile" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  echo "router under callgrind: $requests requests, $total instructions, $((total / requests)) per request"
  echo "profile: $profile (callgrind_annotate --inclusive=yes $profile)"
  exit 0
fi

if (( ROUNDS > 0 )); then
  for n in $TARGETS; do taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:${PORT[$n]}/bench" >/dev/null; done
direct=$(taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$RT/bench" |
  sed -n 's/Requests\/sec:\s*//p')
echo "runtime alone: ${direct%.*} requests/s (what the proxies' figures can reach at most)"
echo "wrk -t2 -c$CONNS, $DURATION per target and round; cpus upstream=$CPUS_UPSTREAM servers=$CPUS_SERVER wrk=$CPUS_WRK"

# The pairs: ours, theirs, label.
for n in $TARGETS; do URL[$n]="http://127.0.0.1:${PORT[$n]}/bench"; done
rounds_run "router nginx-pool metrics-on-tracing-off" "router-traced nginx-pool tracing-on" \
  "router-fresh nginx-fresh new-connection-per-request" "router router-fresh pooled/new-connection"
kill -TERM "$SINK_PID" 2>/dev/null && wait "$SINK_PID" 2>/dev/null || true
cat "$TMP/collector.out"
fi

(( TRIGGERS > 0 )) || exit 0
# Many triggers, on the plain router alone.
if (( ROUNDS > 0 )); then
  kill -TERM "${ROUTER_PID[router-traced]}" "${ROUTER_PID[router-fresh]}" "$NGINX_PID" 2>/dev/null || true
fi
rss() { awk '/^VmRSS:/ {print $2}' "/proc/${ROUTER_PID[router]}/status"; }
before=$(rss)
echo
echo "creating $TRIGGERS HTTP triggers and their functions in kubesim"
taskset -c "$CPUS_WRK" python3 - "$API" "$TRIGGERS" "${PORT[router]}" <<'PY'
import http.client, json, sys, time, urllib.parse
api, count, port = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conn = http.client.HTTPConnection(api.hostname, api.port)
base = "/apis/quarvel.io/v1/namespaces/default/"
def post(kind, obj):
    conn.request("POST", base + kind, json.dumps(obj), {"Content-Type": "application/json"})
    r = conn.getresponse(); r.read()
    if r.status != 201: sys.exit(f"POST {kind}: {r.status}")
def function(name):
    return {"apiVersion": "quarvel.io/v1", "kind": "Function", "metadata": {"name": name, "namespace": "default"},
            "spec": {"environment": {"name": "env", "namespace": "default"},
                     "package": {"packageref": {"name": "pkg", "namespace": "default"}},
                     "InvokeStrategy": {"StrategyType": "execution",
                                        "ExecutionStrategy": {"ExecutorType": "newdeploy"}}}}
def trigger(name, fn):
    return {"apiVersion": "quarvel.io/v1", "kind": "HTTPTrigger", "metadata": {"name": name, "namespace": "default"},
            "spec": {"relativeurl": "/" + fn, "method": "GET", "functionref": {"type": "name", "name": fn}}}
for i in range(count):
    post("functions", function(f"fn-{i}"))
    post("httptriggers", trigger(f"route-{i}", f"fn-{i}"))
router = http.client.HTTPConnection("127.0.0.1", port)
def status(path):
    router.request("GET", path); r = router.getresponse(); r.read(); return r.status
deadline = time.time() + 120
while status(f"/fn-{count - 1}") != 200:
    if time.time() > deadline: sys.exit("the last trigger's route did not answer within 120 s")
    time.sleep(0.05)
# One more trigger (its function exists): from its creation to its route answering.
start = time.monotonic()
extra = trigger("route-extra", "fn-0")
extra["spec"]["relativeurl"] = "/extra"
post("httptriggers", extra)
while status("/extra") != 200:
    if time.monotonic() - start > 10: sys.exit("the extra trigger's route did not answer within 10 s")
    time.sleep(0.002)
print(f"one more trigger routed {1000 * (time.monotonic() - start):.0f} ms after its creation "
      f"(with {count} others; watch, 20 ms debounce, rebuild, polled every 2 ms)")
PY
sleep 1
after=$(rss)
echo "router VmRSS: $((before / 1024)) MiB with 1 trigger, $((after / 1024)) MiB with $((TRIGGERS + 2)) triggers and $((TRIGGERS + 1)) functions"
# Error entries start the helper that symbolizes their stack traces: a process of its own, not counted above.
echo "router error entries: $(grep -c '"level":"error"' "$TMP/router.log" || true)"
echo
echo "rebuild of the route table, in-process, $TRIGGERS triggers (one CPU of $CPUS_SERVER):"
QUARVEL_BENCH_TRIGGERS=$TRIGGERS taskset -c "${CPUS_SERVER%%,*}" "$REBUILD" 2>/dev/null | grep -E '^BM_|^-|Benchmark'
