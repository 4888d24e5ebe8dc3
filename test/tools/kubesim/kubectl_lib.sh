# Helpers the kubectl test scripts share (sourced): counted checks of commands and their output, and a
# bounded wait for a line in a log file.

failures=0
passes=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() {
  passes=$((passes + 1))
}

# expect NAME WANT_STATUS WANT_OUTPUT_REGEX -- command...: runs the command, checks its status and that its
# combined output matches the extended regular expression.
expect() {
  local name=$1 want_status=$2 want_output=$3
  shift 4
  local out status
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ]; then
    fail "$name: exit status $status, want $want_status; output: $out"
    return
  fi
  if ! grep -Eq -- "$want_output" <<<"$out"; then
    fail "$name: output does not match /$want_output/: $out"
    return
  fi
  pass
}

# Waits up to ten seconds for a file to hold a line matching the regex.
wait_for_line() {
  local file=$1 regex=$2
  for _ in $(seq 1 100); do
    grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
