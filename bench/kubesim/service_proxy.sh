#!/usr/bin/env bash
# Service forwarding against a direct connection, side by side: nginx plays a pod on 127.20.0.50, a
# kubesim process (its service proxy and Endpoints controller on) has a Service in front of it, and wrk
# loads the pod directly and through the Service's cluster IP in turns. Two loads: small answers on
# keep-alive connections (requests/s: the cost per forwarded read and write) and 1 MiB answers (MB/s:
# bulk throughput). Builds nothing: run it on a build with the kubesim target.
#
#   bench/kubesim/service_proxy.sh
#   ROUNDS=5 DURATION=10s bench/kubesim/service_proxy.sh
#
# Env: BUILD_DIR (default build), ROUNDS (3), DURATION (5s), CONNS (32, small answers), BIG_CONNS (8),
# CPUS_SIM (2-3), CPUS_POD (4), CPUS_WRK (5-6).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/bench/nginx.sh"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
[[ "$BUILD_DIR" = /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
KUBESIM="$BUILD_DIR/tools/kubesim/kubesim"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5s}"
CONNS="${CONNS:-32}"
BIG_CONNS="${BIG_CONNS:-8}"
CPUS_SIM="${CPUS_SIM:-2-3}"
CPUS_POD="${CPUS_POD:-4}"
CPUS_WRK="${CPUS_WRK:-5-6}"
POD_IP=127.20.0.50
POD_PORT=18080
for tool in nginx wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$KUBESIM" ]] || { echo "missing $KUBESIM: build the kubesim target" >&2; exit 1; }

TMP="$(mktemp -d -t quarvel-service-bench.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The pod: nginx serving a small and a 1 MiB file.
mkdir -p "$TMP/www"
chmod a+rx "$TMP" "$TMP/www"  # nginx workers may run as another user
printf 'hello, world\n' >"$TMP/www/small"
head -c $((1 << 20)) /dev/urandom >"$TMP/www/big"
chmod a+r "$TMP/www/small" "$TMP/www/big"
nginx_start "$TMP/nginx" "$CPUS_POD" 1 "$(nginx_static "$POD_IP:$POD_PORT" "$TMP/www")"
PIDS+=("$NGINX_PID")

taskset -c "$CPUS_SIM" "$KUBESIM" --port 0 --kubeconfig "$TMP/kubeconfig" --hosts-file "$TMP/hosts" \
  2>"$TMP/kubesim.log" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^kubesim listening on' "$TMP/kubesim.log" 2>/dev/null && break; sleep 0.1; done
API="$(sed -n 's/^kubesim listening on //p' "$TMP/kubesim.log")"
[[ -n "$API" ]] || { echo "kubesim did not start:" >&2; cat "$TMP/kubesim.log" >&2; exit 1; }

# Plays the kubelet: a ready pod at the nginx address, and a Service in front of it.
NS=/api/v1/namespaces/default
curl -sf -XPOST "$API$NS/pods" -H 'content-type: application/json' -d '{"metadata":{"name":"pod","labels":{"app":"bench"}},
  "spec":{"nodeName":"kubesim","containers":[{"name":"c","image":"x","ports":[{"name":"http","containerPort":'$POD_PORT'}]}]}}' >/dev/null
curl -sf -XPATCH "$API$NS/pods/pod/status" -H 'content-type: application/merge-patch+json' \
  -d '{"status":{"phase":"Running","podIP":"'$POD_IP'","conditions":[{"type":"Ready","status":"True"}]}}' >/dev/null
CLUSTER_IP="$(curl -sf -XPOST "$API$NS/services" -H 'content-type: application/json' \
  -d '{"metadata":{"name":"bench"},"spec":{"selector":{"app":"bench"},"ports":[{"port":8080,"targetPort":"http"}]}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["spec"]["clusterIP"])')"
DIRECT="http://$POD_IP:$POD_PORT"
SERVICE="http://$CLUSTER_IP:8080"
for url in "$DIRECT" "$SERVICE"; do
  for _ in $(seq 100); do curl -sf -o /dev/null "$url/small" && break; sleep 0.05; done
  curl -sf -o /dev/null "$url/small" || { echo "$url does not answer" >&2; exit 1; }
done
echo "pod $DIRECT, Service $SERVICE (cluster IP), $ROUNDS rounds of $DURATION per target, in turns"

# wrk's requests/s and transfer/s (MB/s).
measure() {
  local url=$1 conns=$2 out
  out="$(taskset -c "$CPUS_WRK" wrk -t2 -c"$conns" -d"$DURATION" "$url")"
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then echo "errors against $url:" >&2; echo "$out" >&2; fi
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
scale = {"B": 1 / 2**20, "KB": 1 / 1024, "MB": 1, "GB": 1024}[m.group(2)]
print(f"{rps:.0f} {float(m.group(1)) * scale:.1f}")
PY
}

declare -a SMALL_RATIO BIG_RATIO
printf '\n%-6s %-6s %14s %14s %9s\n' round load direct service ratio
for round in $(seq "$ROUNDS"); do
  for load in small big; do
    conns=$CONNS
    [[ $load == big ]] && conns=$BIG_CONNS
    # Which goes first changes every round.
    if (( round % 2 )); then
      d="$(measure "$DIRECT/$load" "$conns")"; s="$(measure "$SERVICE/$load" "$conns")"
    else
      s="$(measure "$SERVICE/$load" "$conns")"; d="$(measure "$DIRECT/$load" "$conns")"
    fi
    if [[ $load == small ]]; then
      dv=${d% *}; sv=${s% *}; unit="req/s"
    else
      dv=${d#* }; sv=${s#* }; unit="MB/s"
    fi
    ratio="$(python3 -c "print(f'{$sv / $dv:.2f}')")"
    [[ $load == small ]] && SMALL_RATIO+=("$ratio") || BIG_RATIO+=("$ratio")
    printf '%-6s %-6s %14s %14s %9s\n' "$round" "$load" "$dv $unit" "$sv $unit" "$ratio"
  done
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
printf '\nmedian ratio service/direct: small answers (req/s) %s, 1 MiB answers (MB/s) %s\n' \
  "$(median "${SMALL_RATIO[@]}")" "$(median "${BIG_RATIO[@]}")"
