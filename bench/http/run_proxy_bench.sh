#!/usr/bin/env bash
# Side-by-side load test of the lib/http reverse proxy against nginx proxy_pass and caddy reverse_proxy,
# plus the plain hello server against nginx `return 200`. Everything runs on 127.0.0.1 on free ports; the
# common upstream is our hello server, and a second one, on the CPUs of the servers under test, is the one
# measured against nginx's `return 200`. Prints wrk requests/s and p99 per target and the ratios.
#
#   bench/http/run_proxy_bench.sh                 # N=2 workers each, wrk -t2 -c64, 6s per target
#   THREADS=4 DURATION=10s CONNS=128 BUILD_DIR=/tmp/release-build bench/http/run_proxy_bench.sh
#
# Env: THREADS (worker threads/processes of every server, default 2), DURATION (measured time per target
# and round, 6s, whole seconds), SLICES (the pieces DURATION is measured in, 3; see run below), CONNS (wrk -c,
# 64), WRK_THREADS (wrk -t, 2), BUILD_DIR (default build; use an optimised build for real figures),
# WARMUP (an unmeasured wrk run per target before the first round, 2s; 0 for none), SKIP_BUILD=1, SKIP_MEM=1,
# IDLE_CONNS (idle keep-alive connections for the memory figure, 10000),
# CPUS_UPSTREAM / CPUS_SERVER / CPUS_WRK (taskset lists keeping the three roles apart; every proxy under
# test, ours and the others, runs on CPUS_SERVER), ROUNDS (measurement rounds, 1; the order of the targets is
# reversed every other round so neither side always runs first; with several rounds the medians of the
# rounds' ratios are printed at the end), SKIP_CADDY=1.
# Our servers run one io_context and listener per thread; "ours-shared" is our proxy with one io_context
# shared by its threads (QUARVEL_BENCH_SHARED_CONTEXT=1), for comparison.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/bench/common.sh"
source "$ROOT/bench/nginx.sh"
THREADS="${THREADS:-2}"
DURATION="${DURATION:-6s}"
SLICES="${SLICES:-3}"
CONNS="${CONNS:-64}"
WRK_THREADS="${WRK_THREADS:-2}"
ROUNDS="${ROUNDS:-1}"
WARMUP="${WARMUP:-2s}"
IDLE_CONNS="${IDLE_CONNS:-10000}"
CPUS_UPSTREAM="${CPUS_UPSTREAM:-2,3}"
CPUS_SERVER="${CPUS_SERVER:-4,5}"
CPUS_WRK="${CPUS_WRK:-6,7}"

TOOLS="nginx wrk python3 taskset"
[[ -z "${SKIP_CADDY:-}" ]] && TOOLS="$TOOLS caddy"
bench_require $TOOLS

if [[ -z "${SKIP_BUILD:-}" ]]; then
  cmake --build "$BUILD_DIR" --target quarvel_bench_http_hello quarvel_bench_http_proxy -j3
fi
HELLO="$BUILD_DIR/bench/http/quarvel_bench_http_hello"
PROXY="$BUILD_DIR/bench/http/quarvel_bench_http_proxy"

TMP="$(mktemp -d -t quarvel-proxy-bench.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_port() {
  local port=$1
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))"; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listening on port $port; logs in $TMP" >&2
  tail -n 20 "$TMP"/*.log "$TMP"/nginx/*.log >&2 || true
  exit 1
}

UP=$(free_port); OURS_HELLO=$(free_port); OURS_POOL=$(free_port); OURS_FRESH=$(free_port)
SHR_POOL=$(free_port); SHR_FRESH=$(free_port)
NGX_POOL=$(free_port); NGX_FRESH=$(free_port); NGX_HELLO=$(free_port)
CDY_POOL=$(free_port); CDY_FRESH=$(free_port)

# Upstream and our proxies.
taskset -c "$CPUS_UPSTREAM" "$HELLO" "$UP" "$THREADS" 86400 >"$TMP/upstream.log" 2>&1 &
PIDS+=($!)
taskset -c "$CPUS_SERVER" "$HELLO" "$OURS_HELLO" "$THREADS" 86400 >"$TMP/ours-hello.log" 2>&1 &
PIDS+=($!)
taskset -c "$CPUS_SERVER" "$PROXY" "$OURS_POOL" "$THREADS" "http://127.0.0.1:$UP" >"$TMP/ours-pool.log" 2>&1 &
PIDS+=($!)
taskset -c "$CPUS_SERVER" "$PROXY" "$OURS_FRESH" "$THREADS" "http://127.0.0.1:$UP" fresh \
  >"$TMP/ours-fresh.log" 2>&1 &
PIDS+=($!)
QUARVEL_BENCH_SHARED_CONTEXT=1 taskset -c "$CPUS_SERVER" "$PROXY" "$SHR_POOL" "$THREADS" "http://127.0.0.1:$UP" \
  >"$TMP/shared-pool.log" 2>&1 &
PIDS+=($!)
QUARVEL_BENCH_SHARED_CONTEXT=1 taskset -c "$CPUS_SERVER" "$PROXY" "$SHR_FRESH" "$THREADS" "http://127.0.0.1:$UP" fresh \
  >"$TMP/shared-fresh.log" 2>&1 &
PIDS+=($!)

# nginx: one server per mode, plus the plain "hello".
nginx_start "$TMP/nginx" "$CPUS_SERVER" "$THREADS" \
  "$(nginx_pooled_proxy "127.0.0.1:$NGX_POOL" "127.0.0.1:$UP")$(nginx_fresh_proxy "127.0.0.1:$NGX_FRESH" \
    "127.0.0.1:$UP")$(nginx_return "127.0.0.1:$NGX_HELLO" hello)"
PIDS+=("$NGINX_PID")

if [[ -z "${SKIP_CADDY:-}" ]]; then
# caddy: one site per mode.
mkdir -p "$TMP/caddy/home" "$TMP/caddy/config" "$TMP/caddy/data"
cat >"$TMP/caddy/Caddyfile" <<CDY
{
  admin off
  auto_https off
}
http://:$CDY_POOL {
  bind 127.0.0.1
  reverse_proxy 127.0.0.1:$UP {
    transport http {
      keepalive_idle_conns_per_host 64
    }
  }
}
http://:$CDY_FRESH {
  bind 127.0.0.1
  reverse_proxy 127.0.0.1:$UP {
    transport http {
      keepalive off
    }
  }
}
CDY
HOME="$TMP/caddy/home" XDG_CONFIG_HOME="$TMP/caddy/config" XDG_DATA_HOME="$TMP/caddy/data" \
  GOMAXPROCS="$THREADS" taskset -c "$CPUS_SERVER" \
  caddy run --config "$TMP/caddy/Caddyfile" --adapter caddyfile >"$TMP/caddy.log" 2>&1 &
PIDS+=($!)
fi

OTHERS="nginx"
CHECK_PORTS="$OURS_HELLO $OURS_POOL $OURS_FRESH $SHR_POOL $SHR_FRESH $NGX_POOL $NGX_FRESH $NGX_HELLO"
if [[ -z "${SKIP_CADDY:-}" ]]; then
  OTHERS="nginx caddy"
  CHECK_PORTS="$CHECK_PORTS $CDY_POOL $CDY_FRESH"
fi
for p in $UP $CHECK_PORTS; do wait_port "$p"; done
for p in $CHECK_PORTS; do
  body=$(curl -s --max-time 5 "http://127.0.0.1:$p/" || true)
  [[ "$body" == "hello" ]] || { echo "port $p answered '$body' instead of hello; logs in $TMP" >&2; exit 1; }
done

SECONDS_TOTAL=${DURATION%s}
[[ "$SECONDS_TOTAL" =~ ^[0-9]+$ && "$SLICES" =~ ^[0-9]+$ && $SLICES -ge 1 ]] ||
  { echo "DURATION must be whole seconds (like 5s) and SLICES a positive number" >&2; exit 1; }
(( SLICES > SECONDS_TOTAL )) && SLICES=$SECONDS_TOTAL
SLICE_SECONDS=$(( SECONDS_TOTAL / SLICES ))

# Runs wrk against a port for one slice; prints "<requests/s> <p99 in ms> <non-2xx+errors>".
measure() {
  local port=$1 out
  out=$(taskset -c "$CPUS_WRK" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SLICE_SECONDS}s" --latency \
    "http://127.0.0.1:$port/")
  echo "$out" >"$TMP/wrk-$port.txt"
  python3 "$ROOT/bench/wrk_summary.py" <"$TMP/wrk-$port.txt"
}

declare -A RPS P99 BAD PORT
PORT[ours-pool]=$OURS_POOL; PORT[ours-fresh]=$OURS_FRESH
PORT[ours-shared-pool]=$SHR_POOL; PORT[ours-shared-fresh]=$SHR_FRESH
PORT[nginx-pool]=$NGX_POOL; PORT[nginx-fresh]=$NGX_FRESH
PORT[caddy-pool]=${CDY_POOL:-}; PORT[caddy-fresh]=${CDY_FRESH:-}
PORT[ours-hello]=$OURS_HELLO; PORT[nginx-hello]=$NGX_HELLO
declare -A ALL_RPS ALL_P99 SLICE_RPS SLICE_P99
# Measures the targets named, in turns: slice by slice, each target once per slice, the order reversed
# every other slice. The figures of a target in a round are the means over its slices (of requests/s, so
# its throughput over the whole time, and of the p99s). Whatever slows the machine for a few seconds then
# falls on every target alike instead of on whichever ran at the time. Slices of a few seconds (two by
# default): in a one-second slice a stall of ten milliseconds alone would be the p99.
run() {
  local names=("$@") n r slice order
  for n in "${names[@]}"; do SLICE_RPS[$n]=""; SLICE_P99[$n]=""; BAD[$n]=0; done
  for slice in $(seq "$SLICES"); do
    if (( slice % 2 == 0 )); then order=($(printf '%s\n' "${names[@]}" | tac)); else order=("${names[@]}"); fi
    for n in "${order[@]}"; do
      r=($(measure "${PORT[$n]}"))
      SLICE_RPS[$n]="${SLICE_RPS[$n]} ${r[0]}"; SLICE_P99[$n]="${SLICE_P99[$n]} ${r[1]}"
      BAD[$n]=$(( BAD[$n] + r[2] ))
    done
  done
  for n in "${names[@]}"; do
    RPS[$n]=$(mean ${SLICE_RPS[$n]} | cut -d. -f1); P99[$n]=$(mean ${SLICE_P99[$n]})
    ALL_RPS[$n]="${ALL_RPS[$n]:-} ${RPS[$n]}"; ALL_P99[$n]="${ALL_P99[$n]:-} ${P99[$n]}"
  done
}
mean() { python3 -c "import statistics,sys; print(f'{statistics.fmean(float(x) for x in sys.argv[1:]):.3f}')" "$@"; }
# The median over the rounds of ours/theirs, given both sides' figures in round order.
median_ratio() {
  python3 -c "import statistics,sys; a,b=(sys.argv[1].split(),sys.argv[2].split()); \
print(f'{statistics.median(float(x)/float(y) for x,y in zip(a,b)):.2f}')" "$1" "$2"
}
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

echo "threads=$THREADS wrk -t$WRK_THREADS -c$CONNS, $SLICES slices of ${SLICE_SECONDS}s per target and round; cpus upstream=$CPUS_UPSTREAM server=$CPUS_SERVER wrk=$CPUS_WRK"
# One unmeasured run per target first: the first run of many new connections on a fresh machine also pays
# for the kernel's and the allocators' caches growing, and would count against whichever target ran first.
if [[ "$WARMUP" != "0" && "$WARMUP" != "0s" ]]; then
  for p in $UP $CHECK_PORTS; do
    taskset -c "$CPUS_WRK" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$WARMUP" "http://127.0.0.1:$p/" >/dev/null
  done
fi
for round in $(seq "$ROUNDS"); do
  for mode in pool fresh; do
    # Ours and nginx in turns, slice by slice, so that the pair behind the headline ratio runs as close
    # together in time as it can; which of them leads changes every round. The rest (our shared-context
    # variant, caddy) comes after them: a Go server may still be busy for a moment after its load stops
    # (its collector, returning memory), which would otherwise fall on whichever target follows it.
    if (( round % 2 == 0 )); then run nginx-$mode ours-$mode; else run ours-$mode nginx-$mode; fi
    names=(ours-shared-$mode)
    for other in $OTHERS; do [[ $other == nginx ]] || names+=($other-$mode); done
    run "${names[@]}"
    sleep 1
  done
  # Plain servers: our second hello server against nginx's return 200, both on the server CPUs.
  if (( round % 2 == 0 )); then run nginx-hello ours-hello; else run ours-hello nginx-hello; fi

  printf '\nround %s\n%-18s %12s %10s %7s\n' "$round" target "requests/s" "p99 ms" errors
  for mode in pool fresh; do
    for n in ours-$mode ours-shared-$mode $(for o in $OTHERS; do echo $o-$mode; done); do
      printf '%-18s %12s %10s %7s\n' "$n" "${RPS[$n]}" "${P99[$n]}" "${BAD[$n]}"
    done
  done
  for n in ours-hello nginx-hello; do
    printf '%-18s %12s %10s %7s\n' "$n" "${RPS[$n]}" "${P99[$n]}" "${BAD[$n]}"
  done
  printf '\n%-34s %8s %8s\n' ratio throughput p99
  for mode in pool fresh; do
    for ours in ours ours-shared; do
      for other in $OTHERS; do
        printf '%-34s %8s %8s\n' "$ours/$other proxy ($mode)" \
          "$(ratio "${RPS[$ours-$mode]}" "${RPS[$other-$mode]}")" "$(ratio "${P99[$ours-$mode]}" "${P99[$other-$mode]}")"
      done
    done
  done
  printf '%-34s %8s %8s\n' "ours/nginx plain hello" \
    "$(ratio "${RPS[ours-hello]}" "${RPS[nginx-hello]}")" "$(ratio "${P99[ours-hello]}" "${P99[nginx-hello]}")"
done

# Over several rounds the median of the rounds' ratios: the two sides of a ratio run seconds apart within
# a round, so whatever slows the whole machine for a while (a neighbour, a busy host) weighs on both, and
# one disturbed round does not decide the figure.
if (( ROUNDS > 1 )); then
  printf '\nmedians of the ratios of %s rounds\n%-34s %8s %8s\n' "$ROUNDS" ratio throughput p99
  for mode in pool fresh; do
    for other in $OTHERS; do
      printf '%-34s %8s %8s\n' "ours/$other proxy ($mode)" \
        "$(median_ratio "${ALL_RPS[ours-$mode]}" "${ALL_RPS[$other-$mode]}")" \
        "$(median_ratio "${ALL_P99[ours-$mode]}" "${ALL_P99[$other-$mode]}")"
    done
  done
  printf '%-34s %8s %8s\n' "ours/nginx plain hello" \
    "$(median_ratio "${ALL_RPS[ours-hello]}" "${ALL_RPS[nginx-hello]}")" \
    "$(median_ratio "${ALL_P99[ours-hello]}" "${ALL_P99[nginx-hello]}")"
fi

# Resident size of our hello server holding idle keep-alive connections, each having served one request.
if [[ -z "${SKIP_MEM:-}" ]]; then
  MEM_PORT=$(free_port)
  ulimit -n "$(ulimit -Hn)"
  taskset -c "$CPUS_UPSTREAM" "$HELLO" "$MEM_PORT" "$THREADS" 86400 >"$TMP/mem-server.log" 2>&1 &
  MEM_PID=$!
  PIDS+=($MEM_PID)
  wait_port "$MEM_PORT"
  python3 - "$MEM_PORT" "$MEM_PID" "$IDLE_CONNS" <<'PY'
import resource, socket, sys, time
port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
before = rss()
socks, served = [], 0
req = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
    if len(socks) % 500 == 0 or i == n - 1:   # collect answers in batches so the server works in parallel
        for t in socks[served:]:
            t.settimeout(10)
            if b"hello" not in t.recv(4096):
                sys.exit("no answer on a connection")
        served = len(socks)
time.sleep(1)
open_now = sum(1 for s in socks if s.fileno() >= 0)
after = rss()
print(f"\nmemory: hello server VmRSS {before} kB idle -> {after} kB with {open_now} idle keep-alive "
      f"connections ({(after - before) * 1024 / open_now:.0f} bytes per connection)")
PY
fi
