#!/usr/bin/env bash
# Warm lookups through the executor's HTTP API: the executor pinned to two cores (EXECUTOR_CPUS, default
# 6,7), wrk with 64 keep-alive connections on two others (LOAD_CPUS, default 4,5). Then the merged cold
# start (1,000 concurrent first requests for one version) and the cache-hit micro benchmark.
#   bench/executor/run.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build}
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
port=${PORT:-18098}
exec_cpus=${EXECUTOR_CPUS:-6,7}
load_cpus=${LOAD_CPUS:-4,5}

taskset -c "$exec_cpus" "$build/bench/executor/quarvel_bench_executor_server" "$port" 2 $((secs + 5)) &
server=$!
sleep 1
echo "== warm lookups: wrk -t2 -c64 -d${secs}s (executor on cores $exec_cpus)"
taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" -s "$here/post_function.lua" "http://127.0.0.1:$port" |
  grep -E "Requests/sec|Latency|requests in|Non-2xx"
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true

echo "== merged cold start"
taskset -c "$exec_cpus" "$build/bench/executor/quarvel_bench_executor_coldstart" 1000

echo "== cache hit"
taskset -c "$exec_cpus" "$build/bench/executor/quarvel_bench_executor_cache" --benchmark_min_time=0.5
