# Quarvel on kubesim, step by step, for scripts/run and the benchmarks that need the whole system. Source it
# from bash (set -euo pipefail) after setting
#   root        the source tree (absolute)
#   BUILD_DIR   the build directory (absolute)
#   state       the run's state directory (absolute): logs/, the kubeconfig, the hosts file, pods/, tmp/
#   KUBESIM_PORT, WEBHOOK_PORT, EXECUTOR_PORT
# and optionally WEBHOOK_METRICS_PORT (18080), EXECUTOR_METRICS_PORT (18081), ROUTER_METRICS_PORT (18082),
# and the CPU lists CPUS_KUBESIM (kubesim and, inherited, its pods), CPUS_WEBHOOK, CPUS_EXECUTOR and
# CPUS_ROUTER (unset or empty: not pinned).
# Then, in this order:
#   local_cluster_init              # checks the binaries, empties an earlier run's state, sets K (kubectl)
#   trap local_cluster_stop EXIT    # stops every process started here (and whatever the caller added to pids)
#   local_cluster_start_kubesim
#   local_cluster_start_webhook
#   local_cluster_start_executor
#   local_cluster_start_router NAME PORT [VAR=VALUE...]   # the log is $state/logs/NAME.log; VAR=VALUE
#                                                         # overrides the settings below (METRICS_ADDR too)
#   local_cluster_create_sample     # SAMPLE_REQUESTS_PER_POD, if set, becomes "hello"'s requestsPerPod,
#                                   # SAMPLE_CPU_LIMIT the runtime containers' CPU limit
# A process the caller starts itself joins the clean-up with: pids+=($!) logs+=(LOG).

local_cluster_init() {
  kubesim_bin="$BUILD_DIR/tools/kubesim/kubesim"
  bundle="$BUILD_DIR/cmd/quarvel-bundle/quarvel-bundle"
  runtime_bin="$BUILD_DIR/tools/standin/runtime/standin-runtime"
  fetcher_bin="$BUILD_DIR/tools/standin/fetcher/standin-fetcher"
  local b
  for b in "$kubesim_bin" "$bundle" "$runtime_bin" "$fetcher_bin"; do
    [ -x "$b" ] || { echo "quarvel: missing $b" >&2; exit 1; }
  done
  mkdir -p "$state/logs"
  rm -rf "$state/pods"
  kubeconfig="$state/kubeconfig"
  rm -f "$kubeconfig"
  K=(kubectl --kubeconfig "$kubeconfig" --request-timeout=20s)
  pids=() logs=()
}

# Stops the processes in the reverse order of their start, the services before kubesim, whose kubelet stops
# the pods; whatever does not end within five seconds of SIGTERM is killed. After a Ctrl-C
# (local_cluster_interrupted=1) they are stopping already: the terminal sent SIGINT to each of them too. A
# SIGTERM then would be their second signal, which ends them at once, without their clean-up (temporary
# files), so they get five seconds to end on their own first.
local_cluster_stop() {
  trap - INT TERM
  local i pid running
  if [ "${local_cluster_interrupted:-0}" = 1 ]; then
    for _ in $(seq 50); do
      running=0
      for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
      [ "$running" = 0 ] && break
      sleep 0.1
    done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}

fail() {
  echo "quarvel: $1; logs in $state/logs" >&2
  [ -n "${2:-}" ] && tail -n 20 "$state/logs/$2" >&2
  exit 1
}
# wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_until() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# pinned CPUS COMMAND...: COMMAND on those CPUs, or as it is when CPUS is empty.
pinned() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

local_cluster_start_kubesim() {
  # The fetcher sidecar's command is "/fetcher <flags> <shared dir>": the rule drops the program name.
  (pinned "${CPUS_KUBESIM:-}" "$kubesim_bin" --port "$KUBESIM_PORT" --tls --kubeconfig "$kubeconfig" \
    --load "$root/deploy/crds" --pods-dir "$state/pods" --hosts-file "$state/hosts" \
    --image "quarvel/standin-runtime*='$runtime_bin'" \
    --image "quarvel/standin-fetcher*=shift; exec '$fetcher_bin'") 2>"$state/logs/kubesim.log" &
  pids+=($!) logs+=("$state/logs/kubesim.log")
  wait_until 10 "${K[@]}" get --raw /version || fail "kubesim did not start" kubesim.log
  echo "quarvel: kubesim on https://127.0.0.1:$KUBESIM_PORT; use: kubectl --kubeconfig $kubeconfig ..."
  export KUBECONFIG="$kubeconfig" QUARVEL_HOSTS_FILE="$state/hosts" QUARVEL_DEFAULT_NAMESPACE=default
}

local_cluster_start_webhook() {
  # The admission webhook, with a self-signed serving certificate made for this run, valid for the name its
  # Service has in a cluster (and one made by an earlier version without that name is replaced).
  local certs="$state/tmp/k8s-webhook-server/serving-certs"
  mkdir -p "$certs"
  if ! openssl x509 -in "$certs/tls.crt" -noout -checkhost quarvel-webhook.quarvel.svc 2>/dev/null |
    grep -q 'does match'; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=quarvel-webhook.quarvel.svc" \
      -addext "subjectAltName=DNS:quarvel-webhook.quarvel.svc,DNS:localhost,IP:127.0.0.1" \
      -keyout "$certs/tls.key" -out "$certs/tls.crt" 2>/dev/null
  fi
  (
    export TMPDIR="$state/tmp" METRICS_ADDR="${WEBHOOK_METRICS_PORT:-18080}"
    pinned "${CPUS_WEBHOOK:-}" "$bundle" -webhookPort "$WEBHOOK_PORT"
  ) 2>"$state/logs/webhook.log" &
  pids+=($!) logs+=("$state/logs/webhook.log")
  wait_until 10 curl -ks -o /dev/null "https://127.0.0.1:$WEBHOOK_PORT/" ||
    fail "the webhook did not start" webhook.log
  # kubesim calls it as a cluster would: through the configurations in deploy/webhook and their Service,
  # whose one endpoint is the webhook process on loopback.
  { printf 'apiVersion: v1\nkind: Namespace\nmetadata: {name: quarvel}\n---\n'
    "$root/deploy/webhook/loopback-service.sh" "$WEBHOOK_PORT"; } | "${K[@]}" apply -f - >/dev/null
  "$root/deploy/webhook/fill-ca-bundle.sh" "$certs/tls.crt" | "${K[@]}" apply -f - >/dev/null
  echo "quarvel: admission webhook on https://127.0.0.1:$WEBHOOK_PORT, registered with kubesim"
}

local_cluster_start_executor() {
  # Pool pods get the stand-in fetcher as their sidecar.
  (
    export FETCHER_IMAGE=quarvel/standin-fetcher METRICS_ADDR="${EXECUTOR_METRICS_PORT:-18081}"
    pinned "${CPUS_EXECUTOR:-}" "$bundle" -executorPort "$EXECUTOR_PORT"
  ) 2>"$state/logs/executor.log" &
  pids+=($!) logs+=("$state/logs/executor.log")
  wait_until 30 curl -s -o /dev/null "http://127.0.0.1:$EXECUTOR_PORT/healthz" ||
    fail "the executor did not start" executor.log
  echo "quarvel: executor on http://127.0.0.1:$EXECUTOR_PORT"
}

local_cluster_start_router() {
  local name=$1 port=$2
  shift 2
  # Pooled keep-alive connections to function pods, one retry of a failed connection attempt.
  (
    export ROUTER_ROUND_TRIP_TIMEOUT=50ms ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT=2 \
      ROUTER_ROUND_TRIP_KEEP_ALIVE_TIME=30s ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE=false \
      ROUTER_ROUND_TRIP_MAX_RETRIES=10 DEBUG_ENV=false ROUTER_SVC_ADDRESS_MAX_RETRIES=5 \
      ROUTER_SVC_ADDRESS_UPDATE_TIMEOUT=30s ROUTER_UNTAP_SERVICE_TIMEOUT=3600s DISPLAY_ACCESS_LOG=false \
      USE_ENCODED_PATH=false METRICS_ADDR="${ROUTER_METRICS_PORT:-18082}"
    local setting
    for setting in "$@"; do export "${setting?}"; done
    pinned "${CPUS_ROUTER:-}" "$bundle" -routerPort "$port" -executorUrl "http://127.0.0.1:$EXECUTOR_PORT"
  ) 2>"$state/logs/$name.log" &
  pids+=($!) logs+=("$state/logs/$name.log")
  wait_until 30 curl -sf -o /dev/null "http://127.0.0.1:$port/router-healthz" ||
    fail "the router did not start" "$name.log"
  echo "quarvel: router on http://127.0.0.1:$port"
}

# The sample: an environment of stand-in runtimes, a package whose deployment archive is a zip holding the
# function file "hello" (the stand-in runtime's format: answer every request with what it received), the
# function once on the pool manager and once as its own Deployment, and a route to each.
local_cluster_create_sample() {
  local archive per_pod="" resources=""
  archive=$(python3 -c '
import base64, io, zipfile
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("hello", "# Answers with the request it received.\naction: echo\n")
print(base64.b64encode(buf.getvalue()).decode())')
  [ -n "${SAMPLE_REQUESTS_PER_POD:-}" ] && per_pod="requestsPerPod: $SAMPLE_REQUESTS_PER_POD"
  [ -n "${SAMPLE_CPU_LIMIT:-}" ] && resources="resources: {limits: {cpu: '$SAMPLE_CPU_LIMIT'}}"
  "${K[@]}" apply -f - >/dev/null <<YAML || fail "kubectl could not create the sample" webhook.log
apiVersion: quarvel.io/v1
kind: Environment
metadata: {name: standin, namespace: default}
spec:
  version: 2
  runtime: {image: quarvel/standin-runtime}
  poolsize: 2
  $resources
---
apiVersion: quarvel.io/v1
kind: Package
metadata: {name: hello-pkg, namespace: default}
spec:
  environment: {name: standin, namespace: default}
  deployment: {type: literal, literal: $archive}
---
apiVersion: quarvel.io/v1
kind: Function
metadata: {name: hello, namespace: default}
spec:
  environment: {name: standin, namespace: default}
  package:
    packageref: {name: hello-pkg, namespace: default}
    functionName: hello
  InvokeStrategy:
    StrategyType: execution
    ExecutionStrategy: {ExecutorType: poolmgr}
  $per_pod
---
apiVersion: quarvel.io/v1
kind: Function
metadata: {name: hello-deploy, namespace: default}
spec:
  environment: {name: standin, namespace: default}
  package:
    packageref: {name: hello-pkg, namespace: default}
    functionName: hello
  InvokeStrategy:
    StrategyType: execution
    ExecutionStrategy: {ExecutorType: newdeploy, MinScale: 1, MaxScale: 2}
---
apiVersion: quarvel.io/v1
kind: HTTPTrigger
metadata: {name: hello, namespace: default}
spec:
  relativeurl: /hello
  method: GET
  functionref: {type: name, name: hello}
---
apiVersion: quarvel.io/v1
kind: HTTPTrigger
metadata: {name: hello-deploy, namespace: default}
spec:
  relativeurl: /hello-deploy
  method: GET
  functionref: {type: name, name: hello-deploy}
YAML
  echo "quarvel: created Environment standin, Package hello-pkg, Functions hello (poolmgr) and hello-deploy"
  echo "quarvel: (newdeploy), HTTPTriggers hello and hello-deploy"
}
