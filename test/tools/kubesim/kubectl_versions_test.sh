#!/usr/bin/env bash
# Every kubectl on the machine (the default one and kubectl.1.27 ... kubectl.1.33 beside it; an absent one is
# skipped) against one kubesim: the typed commands a new user starts with, which newer clients send as
# protobuf and older ones as JSON, then the objects read back as JSON.
#
# usage: kubectl_versions_test.sh KUBESIM_BINARY
set -uo pipefail

KUBESIM=$1
if ! command -v kubectl >/dev/null 2>&1; then
  echo "kubectl_versions_test: kubectl is not installed; skipping"
  exit 77
fi
KDIR=$(dirname "$(readlink -f "$(command -v kubectl)")")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kubesim-kubectl-versions.XXXXXX")
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# fail, pass, expect, wait_for_line.
source "$(dirname "$0")/kubectl_lib.sh"

# expect_json NAME REGEX... -- command...: the command must succeed and its output, with its white space
# squeezed to single spaces, match every regex.
expect_json() {
  local name=$1
  shift
  local wants=()
  while [ "$1" != "--" ]; do
    wants+=("$1")
    shift
  done
  shift
  local out flat
  if ! out=$("$@" 2>&1); then
    fail "$name: failed: $out"
    return
  fi
  flat=$(tr -s ' \n\t' ' ' <<<"$out")
  for want in "${wants[@]}"; do
    if ! grep -Eq -- "$want" <<<"$flat"; then
      fail "$name: output does not match /$want/: $flat"
      return
    fi
  done
  pass
}

"$KUBESIM" --port 0 --kubeconfig "$WORK/kubeconfig" 2>"$WORK/sim.log" &
SIM_PID=$!
if ! wait_for_line "$WORK/sim.log" '^kubesim listening on'; then
  echo "kubesim did not start:"
  cat "$WORK/sim.log"
  exit 1
fi
export HOME="$WORK/home"

tried=0
for version in default 1.27 1.28 1.29 1.30 1.31 1.32 1.33; do
  bin="$KDIR/kubectl.$version"
  [ "$version" = default ] && bin=$(command -v kubectl)
  if [ ! -x "$bin" ]; then
    echo "kubectl $version: not installed; skipped"
    continue
  fi
  tried=$((tried + 1))
  ns="v-${version//./-}"
  K=("$bin" --kubeconfig "$WORK/kubeconfig" --request-timeout=20s -n "$ns")
  v="kubectl $version"
  expect "$v create namespace" 0 "^namespace/$ns created$" -- "${K[@]}" create namespace "$ns"
  expect "$v create secret" 0 '^secret/s created$' -- "${K[@]}" create secret generic s --from-literal=a=b
  expect "$v create configmap" 0 '^configmap/c created$' -- "${K[@]}" create configmap c --from-literal=k=v
  expect "$v create deployment" 0 '^deployment.apps/d created$' -- \
    "${K[@]}" create deployment d --image=registry.example/app:1 --port=8080
  expect "$v create service" 0 '^service/svc created$' -- "${K[@]}" create service clusterip svc --tcp=80:8080
  expect "$v create serviceaccount" 0 '^serviceaccount/sa created$' -- "${K[@]}" create serviceaccount sa
  expect "$v create role" 0 '^role.rbac.authorization.k8s.io/r created$' -- \
    "${K[@]}" create role r --verb=get,list --resource=pods
  expect "$v create rolebinding" 0 '^rolebinding.rbac.authorization.k8s.io/rb created$' -- \
    "${K[@]}" create rolebinding rb --role=r --serviceaccount="$ns:sa"
  expect "$v scale" 0 '^deployment.apps/d scaled$' -- "${K[@]}" scale deployment d --replicas=3

  expect_json "$v namespace" "\"name\": \"$ns\"" -- "${K[@]}" get namespace "$ns" -o json
  expect_json "$v secret" '"a": "Yg=="' -- "${K[@]}" get secret s -o json
  expect_json "$v configmap" '"k": "v"' -- "${K[@]}" get configmap c -o json
  expect_json "$v deployment" '"replicas": 3' '"image": "registry.example/app:1"' '"containerPort": 8080' -- \
    "${K[@]}" get deployment d -o json
  expect_json "$v service" '"port": 80,' '"targetPort": 8080' -- "${K[@]}" get service svc -o json
  expect_json "$v serviceaccount" '"name": "sa"' -- "${K[@]}" get serviceaccount sa -o json
  expect_json "$v role" '"verbs": \[ "get", "list" \]' '"resources": \[ "pods" \]' -- "${K[@]}" get role r -o json
  expect_json "$v rolebinding" '"roleRef": \{ "apiGroup": "rbac.authorization.k8s.io", "kind": "Role", "name": "r" \}' \
    "\"subjects\": \[ \{ \"kind\": \"ServiceAccount\", \"name\": \"sa\", \"namespace\": \"$ns\" \} \]" -- \
    "${K[@]}" get rolebinding rb -o json
done

if [ "$tried" -eq 0 ]; then
  echo "kubectl_versions_test: no kubectl ran; skipping"
  exit 77
fi
echo "kubectl_versions_test: $tried clients, $passes passed, $failures failed"
[ "$failures" -eq 0 ]
