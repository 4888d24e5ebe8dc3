#!/usr/bin/env bash
# The system's admission webhook, registered as deploy/webhook installs it, refusing an invalid Function
# that kubectl applies through the kubesim binary: quarvel-bundle serves the webhook on loopback with a
# serving certificate for "quarvel-webhook.quarvel.svc"; the Service and Endpoints that lead to it come from
# deploy/webhook/loopback-service.sh (no controller keeps them); the configurations get the certificate as caBundle.
#
# usage: kubectl_admission_test.sh KUBESIM_BINARY QUARVEL_BUNDLE_BINARY SOURCE_DIR
set -uo pipefail

KUBESIM=$1
BUNDLE=$2
SRC=$3
for tool in kubectl openssl curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "kubectl_admission_test: $tool is not installed; skipping"
    exit 77
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kubesim-admission.XXXXXX")
SIM_PID=""
HOOK_PID=""
cleanup() {
  [ -n "$HOOK_PID" ] && kill "$HOOK_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# fail, pass, expect, wait_for_line.
source "$(dirname "$0")/kubectl_lib.sh"

"$KUBESIM" --port 0 --tls --kubeconfig "$WORK/kubeconfig" --load "$SRC/deploy/crds" 2>"$WORK/sim.log" &
SIM_PID=$!
if ! wait_for_line "$WORK/sim.log" '^kubesim listening on https://'; then
  echo "kubesim did not start:"
  cat "$WORK/sim.log"
  exit 1
fi
export HOME="$WORK/home"
K=(kubectl --kubeconfig "$WORK/kubeconfig" --request-timeout=20s)

# The webhook reads its serving certificate from TMPDIR/k8s-webhook-server/serving-certs.
certs="$WORK/tmp/k8s-webhook-server/serving-certs"
mkdir -p "$certs"
if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=quarvel-webhook.quarvel.svc" \
  -addext "subjectAltName=DNS:quarvel-webhook.quarvel.svc,DNS:localhost,IP:127.0.0.1" \
  -keyout "$certs/tls.key" -out "$certs/tls.crt" 2>"$WORK/openssl.log"; then
  echo "openssl failed:"
  cat "$WORK/openssl.log"
  exit 1
fi
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TMPDIR="$WORK/tmp" METRICS_ADDR=0 KUBECONFIG="$WORK/kubeconfig" \
  "$BUNDLE" -webhookPort "$PORT" -kubeconfig "$WORK/kubeconfig" 2>"$WORK/hook.log" &
HOOK_PID=$!
serving=""
for _ in $(seq 1 100); do
  if curl -s -o /dev/null --cacert "$certs/tls.crt" "https://localhost:$PORT/"; then
    serving=1
    break
  fi
  sleep 0.1
done
if [ -z "$serving" ]; then
  echo "the webhook did not start:"
  cat "$WORK/hook.log"
  exit 1
fi

# Where the configurations' service reference leads: the Service's port 443 and the ready address of its
# Endpoints, which is the webhook on loopback.
"$SRC/deploy/webhook/loopback-service.sh" "$PORT" >"$WORK/service.yaml"
expect "apply Service and Endpoints" 0 'endpoints/quarvel-webhook created' -- "${K[@]}" apply -f "$WORK/service.yaml"
expect "fill caBundle" 0 '' -- bash -c \
  "'$SRC/deploy/webhook/fill-ca-bundle.sh' '$certs/tls.crt' >'$WORK/webhooks.yaml' && ! grep -q @CA_BUNDLE@ '$WORK/webhooks.yaml'"
expect "fill caBundle refuses a file without a certificate" 1 'no PEM certificate' -- \
  "$SRC/deploy/webhook/fill-ca-bundle.sh" "$certs/tls.key"
expect "apply configurations" 0 'validatingwebhookconfiguration\.admissionregistration\.k8s\.io/quarvel-validate created' -- \
  "${K[@]}" apply -f "$WORK/webhooks.yaml"

cat >"$WORK/function.yaml" <<'YAML'
apiVersion: quarvel.io/v1
kind: Function
metadata: {name: hello, namespace: default}
spec:
  environment: {namespace: default, name: nodejs}
  package:
    packageref: {namespace: default, name: hello-pkg}
  configmaps: [{namespace: default, name: settings}]
  InvokeStrategy:
    StrategyType: execution
    ExecutionStrategy: {ExecutorType: poolmgr}
YAML
expect "invalid Function refused with the webhook's message" 1 \
  'admission webhook "validate-function\.quarvel\.io" denied the request: Invalid quarvel Function object:' -- \
  "${K[@]}" apply -f <(sed 's/{namespace: default, name: settings}/{namespace: other, name: settings}/' "$WORK/function.yaml")
expect "invalid Function not stored" 1 'NotFound|not found' -- "${K[@]}" get function hello
expect "valid Function accepted" 0 '^function\.quarvel\.io/hello created$' -- "${K[@]}" apply -f "$WORK/function.yaml"
expect "update made invalid refused" 1 'ExecutorType: Unsupported type: bogus: \[not a valid executor type\]' -- \
  "${K[@]}" apply -f <(sed 's/ExecutorType: poolmgr/ExecutorType: bogus/' "$WORK/function.yaml")
expect "Function kept as it was" 0 '^poolmgr$' -- \
  "${K[@]}" get function hello -o 'jsonpath={.spec.InvokeStrategy.ExecutionStrategy.ExecutorType}'

echo "kubectl_admission_test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
