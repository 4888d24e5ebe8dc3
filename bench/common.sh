# What every benchmark script starts with. Source it after setting ROOT (the source root); then
#
#   bench_require nginx wrk python3     # exits, naming the first tool that is missing
#   port=$(free_port)                   # a loopback TCP port free at this moment
#
# It sets BUILD_DIR (default build under ROOT; a relative one is taken from ROOT).
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
[[ "$BUILD_DIR" = /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"

bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
