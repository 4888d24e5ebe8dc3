#!/usr/bin/env bash
# kubectl against the kubesim binary over HTTPS: apply the system's CRDs, create a Function from YAML, read
# it back as JSON, label it, watch it, delete it in the foreground with a blocking dependent, and restart
# kubesim from its state file. Every kubectl call's exit status and output are checked.
#
# usage: kubectl_test.sh KUBESIM_BINARY CRD_DIR
set -uo pipefail

KUBESIM=$1
CRDS=$2
if ! command -v kubectl >/dev/null 2>&1; then
  echo "kubectl_test: kubectl is not installed; skipping"
  exit 77
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kubesim-kubectl.XXXXXX")
SIM_PID=""
WATCH_PID=""
cleanup() {
  [ -n "$WATCH_PID" ] && kill "$WATCH_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# fail, pass, expect, wait_for_line.
source "$(dirname "$0")/kubectl_lib.sh"

start_sim() {
  : >"$WORK/sim.log"
  "$KUBESIM" --port 0 --tls --kubeconfig "$WORK/kubeconfig" --state "$WORK/state.json" \
    --allow 'system:serviceaccount:default:builder:get:core/secrets' 2>"$WORK/sim.log" &
  SIM_PID=$!
  if ! wait_for_line "$WORK/sim.log" '^kubesim listening on https://127\.0\.0\.1:[0-9]+$'; then
    echo "kubesim did not start:"
    cat "$WORK/sim.log"
    exit 1
  fi
}

stop_sim() {
  kill -TERM "$SIM_PID"
  wait "$SIM_PID"
  local status=$?
  SIM_PID=""
  if [ "$status" -ne 0 ]; then fail "kubesim exit status $status on SIGTERM"; else pass; fi
}

start_sim
# kubectl keeps its discovery cache under HOME; a private one per run.
export HOME="$WORK/home"
K=(kubectl --kubeconfig "$WORK/kubeconfig" --request-timeout=20s)

crds_created=$("${K[@]}" apply -f "$CRDS" 2>&1)
if [ "$(grep -c 'customresourcedefinition.apiextensions.k8s.io/.*\.quarvel\.io created' <<<"$crds_created")" -ne 8 ]; then
  fail "apply CRDs: $crds_created"
else
  pass
fi
expect "CRDs established" 0 '^True$' -- \
  "${K[@]}" get crd functions.quarvel.io -o 'jsonpath={.status.conditions[?(@.type=="Established")].status}'
expect "re-apply CRDs" 0 'functions\.quarvel\.io unchanged' -- "${K[@]}" apply -f "$CRDS"
expect "short name served" 0 'fn' -- "${K[@]}" api-resources --api-group=quarvel.io

cat >"$WORK/function.yaml" <<'EOF'
apiVersion: quarvel.io/v1
kind: Function
metadata:
  name: hello
spec:
  environment:
    namespace: default
    name: nodejs
  package:
    packageref:
      namespace: default
      name: hello-pkg
  InvokeStrategy:
    StrategyType: execution
  concurrency: 500
EOF
expect "create Function" 0 '^function\.quarvel\.io/hello created$' -- "${K[@]}" create -f "$WORK/function.yaml"
expect "create again" 1 'AlreadyExists|already exists' -- "${K[@]}" create -f "$WORK/function.yaml"

"${K[@]}" get functions.quarvel.io hello -o json >"$WORK/hello.json" 2>&1 || fail "get -o json: $(cat "$WORK/hello.json")"
if python3 - "$WORK/hello.json" <<'EOF'; then pass; else fail "Function JSON: $(cat "$WORK/hello.json")"; fi
import json, re, sys
f = json.load(open(sys.argv[1]))
assert f["apiVersion"] == "quarvel.io/v1" and f["kind"] == "Function", f
m = f["metadata"]
assert m["name"] == "hello" and m["namespace"] == "default", m
assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", m["uid"]), m
assert int(m["resourceVersion"]) > 0 and m["generation"] == 1, m
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", m["creationTimestamp"]), m
assert f["spec"]["environment"] == {"namespace": "default", "name": "nodejs"}, f["spec"]
assert f["spec"]["InvokeStrategy"]["StrategyType"] == "execution" and f["spec"]["concurrency"] == 500
EOF
UID_HELLO=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["metadata"]["uid"])' "$WORK/hello.json")

"${K[@]}" get functions.quarvel.io hello --watch --output-watch-events \
  -o 'jsonpath={.type} {.object.metadata.name} {.object.metadata.labels.tier}{"\n"}' >"$WORK/watch.out" 2>&1 &
WATCH_PID=$!
if wait_for_line "$WORK/watch.out" '^ADDED hello'; then pass; else fail "watch: no ADDED event: $(cat "$WORK/watch.out")"; fi

expect "label" 0 '^function\.quarvel\.io/hello labeled$' -- "${K[@]}" label functions.quarvel.io hello tier=front
if wait_for_line "$WORK/watch.out" '^MODIFIED hello front$'; then pass; else fail "watch: no MODIFIED event: $(cat "$WORK/watch.out")"; fi
expect "select by label" 0 '^function\.quarvel\.io/hello$' -- "${K[@]}" get fn -l tier=front -o name
expect "label selector excludes" 0 'No resources found' -- "${K[@]}" get fn -l tier=back
expect "patch" 0 'patched' -- "${K[@]}" patch fn hello --type=merge -p '{"spec":{"concurrency":7}}'
expect "generation after spec change" 0 '^2 7$' -- \
  "${K[@]}" get fn hello -o 'jsonpath={.metadata.generation} {.spec.concurrency}'
expect "apply over create" 0 'function\.quarvel\.io/hello configured' -- "${K[@]}" apply -f "$WORK/function.yaml"

# A dependent that blocks its owner's foreground deletion.
cat >"$WORK/dependent.yaml" <<EOF
apiVersion: v1
kind: ConfigMap
metadata:
  name: hello-config
  ownerReferences:
  - apiVersion: quarvel.io/v1
    kind: Function
    name: hello
    uid: $UID_HELLO
    blockOwnerDeletion: true
    controller: true
data:
  key: value
EOF
expect "create dependent" 0 'configmap/hello-config created' -- "${K[@]}" create -f "$WORK/dependent.yaml"
expect "delete in the foreground" 0 '^function\.quarvel\.io "hello" deleted$' -- \
  "${K[@]}" delete functions.quarvel.io hello --cascade=foreground --timeout=20s
expect "function gone" 1 'Error from server \(NotFound\): functions\.quarvel\.io "hello" not found' -- \
  "${K[@]}" get functions.quarvel.io hello
expect "dependent gone" 1 'configmaps "hello-config" not found' -- "${K[@]}" get configmap hello-config
if wait_for_line "$WORK/watch.out" '^DELETED hello'; then pass; else fail "watch: no DELETED event: $(cat "$WORK/watch.out")"; fi
kill "$WATCH_PID" 2>/dev/null
wait "$WATCH_PID" 2>/dev/null
WATCH_PID=""

# Access reviews from a manifest (JSON on the wire) and from typed commands (protobuf on the wire).
cat >"$WORK/review.yaml" <<'EOF'
apiVersion: authorization.k8s.io/v1
kind: LocalSubjectAccessReview
metadata:
  namespace: default
spec:
  user: system:serviceaccount:default:builder
  resourceAttributes: {namespace: default, verb: get, resource: secrets}
EOF
expect "access review allowed" 0 '^true$' -- "${K[@]}" create -f "$WORK/review.yaml" -o 'jsonpath={.status.allowed}'
expect "access review denied" 0 '^false$' -- \
  "${K[@]}" create -f <(sed 's/verb: get/verb: delete/' "$WORK/review.yaml") -o 'jsonpath={.status.allowed}'
expect "typed create" 0 '^configmap/typed created$' -- "${K[@]}" create configmap typed --from-literal=k=v
expect "typed create read back" 0 '^v$' -- "${K[@]}" get configmap typed -o 'jsonpath={.data.k}'
expect "auth can-i" 0 '^yes$' -- "${K[@]}" auth can-i get pods
expect "server errors pass through" 1 'ConfigMap "Bad_Name" is invalid: metadata\.name: Invalid value' -- \
  "${K[@]}" create -f <(printf 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: Bad_Name}\n')

# The binary runs the controllers: a Deployment gets its pods; once they are marked ready (as a kubelet
# would), `kubectl rollout status` sees the rollout through, and `kubectl scale` takes it down.
wait_for_pods() {
  for _ in $(seq 1 100); do
    [ "$("${K[@]}" get pods -l app=web -o name 2>/dev/null | wc -l)" -eq "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
expect "create Deployment" 0 '^deployment\.apps/web created$' -- \
  "${K[@]}" create deployment web --image=runtime --replicas=2
if wait_for_pods 2; then pass; else fail "pods of web: $("${K[@]}" get pods -l app=web 2>&1)"; fi
for pod in $("${K[@]}" get pods -l app=web -o name); do
  expect "pod ready" 0 'patched' -- "${K[@]}" patch "$pod" --subresource=status --type=merge \
    -p '{"status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}]}}'
done
expect "rollout status" 0 'successfully rolled out' -- "${K[@]}" rollout status deployment/web --timeout=20s
expect "scale" 0 '^deployment\.apps/web scaled$' -- "${K[@]}" scale deployment web --replicas=1
if wait_for_pods 1; then pass; else fail "pods of web after scale: $("${K[@]}" get pods -l app=web 2>&1)"; fi
expect "delete Deployment" 0 'deleted' -- "${K[@]}" delete deployment web
if wait_for_pods 0; then pass; else fail "pods of web after delete: $("${K[@]}" get pods -l app=web 2>&1)"; fi

# A restart from the state file keeps objects and the resourceVersion counter.
expect "create kept" 0 'function\.quarvel\.io/kept created' -- \
  "${K[@]}" create -f <(sed 's/name: hello$/name: kept/' "$WORK/function.yaml")
RV_BEFORE=$("${K[@]}" get fn kept -o 'jsonpath={.metadata.resourceVersion}')
stop_sim
if [ -s "$WORK/state.json" ]; then pass; else fail "no state file written"; fi
start_sim
expect "kept after restart" 0 "^kept $RV_BEFORE\$" -- \
  "${K[@]}" get fn kept -o 'jsonpath={.metadata.name} {.metadata.resourceVersion}'
expect "counter continues" 0 'configmap/after created' -- \
  "${K[@]}" create -f <(printf 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: after}\n')
RV_AFTER=$("${K[@]}" get configmap after -o 'jsonpath={.metadata.resourceVersion}')
if [ "$RV_AFTER" -gt "$RV_BEFORE" ]; then pass; else fail "resourceVersion $RV_AFTER after restart is not above $RV_BEFORE"; fi
stop_sim

echo "kubectl_test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
