#!/usr/bin/env bash
# The router's warm path to a specialised pool-manager function against nginx, side by side, on the whole
# system as scripts/run starts it (scripts/lib/local_cluster.sh: kubesim with its kubelet running the
# stand-in images, the webhook, the executor, the sample), with two routers:
#   router         metrics on, tracing off, pooled keep-alive connections (scripts/run's settings)
#   router-traced  the same with tracing on, every request sampled, spans exported to a counting collector
# The first call through each router specialises a pool pod for the function "hello" (GET /hello); its
# requestsPerPod and its environment's CPU limit are set high enough that every call goes to that one pod.
# nginx then proxies to the same pod over pooled keep-alive connections:
#   nginx-pool     nginx proxy_pass to the pod's address (the svcHost annotation the executor writes)
# On every call the router asks the executor for the address and releases it after the answer; nginx goes
# to the pod straight. wrk loads the two sides of a ratio in turns (bench/router/rounds.sh); then one more
# load of the plain router reports the executor's and the router's CPU time per call, and one of nginx its
# workers' CPU time per request.
#
#   bench/router/poolmgr.sh               # ROUNDS=3 rounds of DURATION=5s per target
#
# Env: BUILD_DIR (build; an optimised build with QUARVEL_BUILD_BENCH=ON), SKIP_BUILD=1, ROUNDS (3),
# DURATION (5s), CONNS (wrk -c, 64), THREADS (nginx workers, 2), CPUS_UPSTREAM (2,3: kubesim and its pods,
# the webhook, the collector), CPUS_EXECUTOR (CPUS_UPSTREAM), CPUS_SERVER (4,5: routers and nginx),
# CPUS_WRK (6,7), KEEP_LOGS (a directory the services' logs are copied to at the end).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/bench/common.sh"
source "$ROOT/bench/nginx.sh"
source "$ROOT/bench/router/rounds.sh"
THREADS="${THREADS:-2}"
CPUS_UPSTREAM="${CPUS_UPSTREAM:-2,3}"
CPUS_EXECUTOR="${CPUS_EXECUTOR:-$CPUS_UPSTREAM}"
CPUS_SERVER="${CPUS_SERVER:-4,5}"
CPUS_WRK="${CPUS_WRK:-6,7}"
bench_require nginx wrk curl kubectl openssl python3 taskset
if [[ -z "${SKIP_BUILD:-}" ]]; then
  cmake --build "$BUILD_DIR" --target kubesim quarvel-bundle standin-runtime standin-fetcher \
    quarvel_bench_otlp_sink -j2
fi
SINK="$BUILD_DIR/bench/router/quarvel_bench_otlp_sink"

# The cluster, as scripts/run starts it, on free ports and in a state directory of its own.
root=$ROOT
state="$(mktemp -d -t quarvel-router-poolmgr.XXXXXX)"
KUBESIM_PORT=$(free_port) WEBHOOK_PORT=$(free_port) EXECUTOR_PORT=$(free_port)
WEBHOOK_METRICS_PORT=$(free_port) EXECUTOR_METRICS_PORT=$(free_port)
CPUS_KUBESIM=$CPUS_UPSTREAM CPUS_WEBHOOK=$CPUS_UPSTREAM CPUS_ROUTER=$CPUS_SERVER
# Every call to the one pod: slots enough for all connections, and a CPU limit the pod never reaches (so that
# the pool's CPU accounting runs as for a pod with limits, without ever refusing the pod).
SAMPLE_REQUESTS_PER_POD=1000000 SAMPLE_CPU_LIMIT=64
source "$ROOT/scripts/lib/local_cluster.sh"
local_cluster_init
cleanup() {
  local_cluster_stop
  [[ -z "${KEEP_LOGS:-}" ]] || { mkdir -p "$KEEP_LOGS" && cp -r "$state/logs/." "$KEEP_LOGS/"; }
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

local_cluster_start_kubesim
local_cluster_start_webhook
local_cluster_start_executor
EXECUTOR_PID=${pids[-1]}
COLLECTOR=$(free_port)
taskset -c "$CPUS_UPSTREAM" "$SINK" "$COLLECTOR" >"$state/collector.out" 2>"$state/logs/collector.log" &
SINK_PID=$!
pids+=($SINK_PID) logs+=("$state/logs/collector.log")
declare -A PORT
PORT[router]=$(free_port) PORT[router-traced]=$(free_port) PORT[nginx-pool]=$(free_port)
local_cluster_start_router router "${PORT[router]}" METRICS_ADDR="$(free_port)"
ROUTER_PID=${pids[-1]}
local_cluster_start_router router-traced "${PORT[router-traced]}" METRICS_ADDR="$(free_port)" \
  OTEL_EXPORTER_OTLP_ENDPOINT="127.0.0.1:$COLLECTOR" OTEL_EXPORTER_OTLP_INSECURE=true \
  OTEL_TRACES_SAMPLER=always_on
local_cluster_create_sample

# The first call specialises a pod; the second router's first call must find the same one.
for n in router router-traced; do
  URL[$n]="http://127.0.0.1:${PORT[$n]}/hello"
  status=$(curl -s -m 60 -o "$state/first.out" -w '%{http_code}' "${URL[$n]}") || true
  [[ "$status" == 200 ]] || fail "$n's first call answered $status: $(cat "$state/first.out")" "$n.log"
done
pod_address() {
  "${K[@]}" get pods -n default -l functionName=hello -o jsonpath='{.items[*].metadata.annotations.svcHost}'
}
has_pod_address() { [[ -n "$(pod_address)" ]]; }
wait_until 10 has_pod_address || true
POD=$(pod_address)
[[ -n "$POD" && "$POD" != *" "* ]] || fail "not one specialised pod with an address: '$POD'" executor.log

nginx_start "$state/nginx" "$CPUS_SERVER" "$THREADS" \
  "$(nginx_pooled_proxy "127.0.0.1:${PORT[nginx-pool]}" "$POD")"
pids+=("$NGINX_PID") logs+=("$state/nginx/stderr.log")
URL[nginx-pool]="http://127.0.0.1:${PORT[nginx-pool]}/hello"
wait_until 10 curl -sf -o /dev/null "${URL[nginx-pool]}" || fail "nginx does not answer" ../nginx/error.log
for n in router router-traced nginx-pool; do
  echo "$n: $(curl -s -o /dev/null -w '%{http_code}, %{size_download} bytes' "${URL[$n]}") per call"
done

for n in router router-traced nginx-pool; do
  taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d2s "${URL[$n]}" >/dev/null
done
direct=$(taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d"$DURATION" "http://$POD/" |
  sed -n 's/Requests\/sec:\s*//p')
echo "the pod alone ($POD): ${direct%.*} requests/s (what the proxies' figures can reach at most)"
echo "wrk -t2 -c$CONNS, $DURATION per target and round; cpus upstream=$CPUS_UPSTREAM" \
  "executor=$CPUS_EXECUTOR servers=$CPUS_SERVER wrk=$CPUS_WRK"

rounds_run "router nginx-pool metrics-on-tracing-off" "router-traced nginx-pool tracing-on"
pods=$("${K[@]}" get pods -n default -l functionName=hello -o name | wc -l)
echo "pods specialised for the function after the rounds: $pods"

# What a call costs beyond the proxying: CPU time of the executor and of the plain router over one load,
# user and system (most of the system time is loopback TCP: the executor answers two exchanges per call),
# and how often the executor's threads went to sleep (a wake-up each).
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }
sleeps() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
read -r eu0 es0 < <(cpu_ticks "$EXECUTOR_PID")
read -r ru0 rs0 < <(cpu_ticks "$ROUTER_PID")
w0=$(sleeps "$EXECUTOR_PID")
out=$(taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d"$DURATION" "${URL[router]}")
read -r eu1 es1 < <(cpu_ticks "$EXECUTOR_PID")
read -r ru1 rs1 < <(cpu_ticks "$ROUTER_PID")
w1=$(sleeps "$EXECUTOR_PID")
calls=$(sed -n 's/^\s*\([0-9]*\) requests in.*/\1/p' <<<"$out")
hz=$(getconf CLK_TCK)
python3 -c "
calls, hz = $calls, $hz
us = lambda ticks: ticks / hz / calls * 1e6
eu, es, ru, rs = us($eu1 - $eu0), us($es1 - $es0), us($ru1 - $ru0), us($rs1 - $rs0)
print(f'CPU per call through the router ({calls} calls): executor {eu + es:.1f} us (user {eu:.1f}, '
      f'system {es:.1f}; its threads slept {($w1 - $w0) / calls:.2f} times per call), '
      f'router {ru + rs:.1f} us (user {ru:.1f}, system {rs:.1f})')"
# The other side of the ratio on the same cores: nginx's workers' CPU time per request over one load.
nginx_ticks() {
  local p t=0
  for p in $(pgrep -P "$NGINX_PID"); do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
n0=$(nginx_ticks)
out=$(taskset -c "$CPUS_WRK" wrk -t2 -c"$CONNS" -d"$DURATION" "${URL[nginx-pool]}")
n1=$(nginx_ticks)
calls=$(sed -n 's/^\s*\([0-9]*\) requests in.*/\1/p' <<<"$out")
python3 -c "
print(f'CPU per request through nginx ($calls requests): {($n1 - $n0) / $hz / $calls * 1e6:.1f} us')"

kill -TERM "$SINK_PID" 2>/dev/null && wait "$SINK_PID" 2>/dev/null || true
cat "$state/collector.out"
for n in executor router router-traced; do echo "$n.log: $(wc -l <"$state/logs/$n.log") lines"; done
