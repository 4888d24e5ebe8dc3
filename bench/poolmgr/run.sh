#!/usr/bin/env bash
# The pool manager through the executor's API against the kubesim binary (its kubelet running the stand-in
# fetcher and runtime, on KUBESIM_CPUS, default 2,3): cold-start overhead over SAMPLES first requests, then
# warm lookups of a specialised function with wrk, 64 keep-alive connections on LOAD_CPUS (default 4,5),
# the executor pinned to EXECUTOR_CPUS (default 6,7); then the heap per warm pod record.
#   bench/poolmgr/run.sh [build dir] [seconds] [samples]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
secs=${2:-10}
samples=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
port=${PORT:-18099}
work=$(mktemp -d)
trap 'kill $sim $server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

taskset -c "${KUBESIM_CPUS:-2,3}" "$build/tools/kubesim/kubesim" --port 0 --tls --kubeconfig "$work/kubeconfig" \
  --load "$here/../../deploy/crds" --allow '*:*:*' --pods-dir "$work/pods" \
  --image "runtime*=$build/tools/standin/runtime/standin-runtime" \
  --image "fetcher*=shift; exec $build/tools/standin/fetcher/standin-fetcher" 2>"$work/kubesim.log" &
sim=$!
for _ in $(seq 100); do grep -q "kubesim listening on" "$work/kubesim.log" && break; sleep 0.1; done

export QUARVEL_RESOURCE_NAMESPACES=default FETCHER_IMAGE=fetcher:1 POD_READY_TIMEOUT=60s
taskset -c "${EXECUTOR_CPUS:-6,7}" "$build/bench/poolmgr/quarvel_bench_poolmgr" "$work/kubeconfig" "$port" \
  "$samples" $((secs + 5)) "$work/body.json" >"$work/bench.out" 2>"${BENCH_STDERR:-/dev/null}" &
server=$!
for _ in $(seq 1200); do grep -q "warm function at" "$work/bench.out" && break; sleep 0.1; done
cat "$work/bench.out"
echo "== warm lookups: wrk -t2 -c64 -d${secs}s (executor on cores ${EXECUTOR_CPUS:-6,7})"
BODY_FILE="$work/body.json" taskset -c "${LOAD_CPUS:-4,5}" wrk -t2 -c64 -d"${secs}s" -s "$here/post_body.lua" \
  "http://127.0.0.1:$port" | grep -E "Requests/sec|Latency|requests in|Non-2xx"
wait "$server" || true
echo "== heap per warm pod record"
"$build/bench/poolmgr/quarvel_bench_poolmgr_memory" 10000
