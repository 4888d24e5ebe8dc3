#!/usr/bin/env bash
# kubesim under load: the watch fan-out figure (alone, then beside a client listing a large namespace
# over and over) and the memory figure, each against a fresh kubesim process on 127.0.0.1. Builds
# nothing: run it on a build that has the kubesim and quarvel_bench_kubesim targets (QUARVEL_BUILD_BENCH,
# the default).
#
#   bench/kubesim/run.sh
#   BUILD_DIR=build-release WATCHERS=20 RATE=1000 SECONDS_=10 PODS=10000 bench/kubesim/run.sh
#
# Env: BUILD_DIR (default build), KUBESIM (another kubesim binary to compare; default the build's),
# WATCHERS (20), RATE (writes/s, 1000), SECONDS_ (10), WRITERS (writer clients of the fan-out, 1), PODS
# (memory figure, 10000), CREATE_WRITERS (clients creating them, 4), LIST_PODS (pods listed over and over
# during the second fan-out run, 10000), TLS=1 (kubesim over HTTPS), CPUS_SIM / CPUS_DRIVER (taskset
# lists keeping the two apart, default 0-3 and 4-7), SKIP_FANOUT=1, SKIP_LISTLOAD=1, SKIP_MEMORY=1.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
[[ "$BUILD_DIR" = /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
KUBESIM="${KUBESIM:-$BUILD_DIR/tools/kubesim/kubesim}"
DRIVER="$BUILD_DIR/bench/kubesim/quarvel_bench_kubesim"
CPUS_SIM="${CPUS_SIM:-0-3}"
CPUS_DRIVER="${CPUS_DRIVER:-4-7}"
for bin in "$KUBESIM" "$DRIVER"; do
  [[ -x "$bin" ]] || { echo "missing $bin: build the kubesim and quarvel_bench_kubesim targets" >&2; exit 1; }
done

TMP="$(mktemp -d -t quarvel-kubesim-bench.XXXXXX)"
SIM_PID=""
stop_sim() {
  if [[ -n "$SIM_PID" ]]; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=""
  fi
}
cleanup() {
  stop_sim
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts kubesim (its request log goes to a file) and waits for its kubeconfig.
start_sim() {
  local name=$1
  local tls=()
  [[ -n "${TLS:-}" ]] && tls=(--tls)
  rm -f "$TMP/$name.kubeconfig"
  taskset -c "$CPUS_SIM" "$KUBESIM" --port 0 "${tls[@]}" --kubeconfig "$TMP/$name.kubeconfig" \
    2>"$TMP/$name.log" &
  SIM_PID=$!
  for _ in $(seq 100); do
    grep -q '^kubesim listening on' "$TMP/$name.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "kubesim did not start:" >&2
  cat "$TMP/$name.log" >&2
  exit 1
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); kubesim on CPUs $CPUS_SIM," \
  "driver on $CPUS_DRIVER${TLS:+, HTTPS}"
status=0
if [[ -z "${SKIP_FANOUT:-}" ]]; then
  start_sim fanout
  taskset -c "$CPUS_DRIVER" "$DRIVER" fanout --kubeconfig "$TMP/fanout.kubeconfig" --pid "$SIM_PID" \
    --watchers "${WATCHERS:-20}" --rate "${RATE:-1000}" --seconds "${SECONDS_:-10}" \
    --writers "${WRITERS:-1}" || status=$?
  stop_sim
fi
if [[ -z "${SKIP_LISTLOAD:-}" ]]; then
  # The same fan-out while another client lists a namespace of LIST_PODS pods over and over.
  start_sim listload
  taskset -c "$CPUS_DRIVER" "$DRIVER" fanout --kubeconfig "$TMP/listload.kubeconfig" --pid "$SIM_PID" \
    --watchers "${WATCHERS:-20}" --rate "${RATE:-1000}" --seconds "${SECONDS_:-10}" \
    --writers "${WRITERS:-1}" --list-pods "${LIST_PODS:-10000}" || status=$?
  stop_sim
fi
if [[ -z "${SKIP_MEMORY:-}" ]]; then
  start_sim memory
  taskset -c "$CPUS_DRIVER" "$DRIVER" memory --kubeconfig "$TMP/memory.kubeconfig" --pid "$SIM_PID" \
    --pods "${PODS:-10000}" --writers "${CREATE_WRITERS:-4}" || status=$?
  stop_sim
fi
exit "$status"
