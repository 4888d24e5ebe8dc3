#!/usr/bin/env python3
"""Reads wrk's output (run with --latency) on stdin; prints "<requests/s> <p99 in ms> <non-2xx + socket errors>"."""
import re
import sys

text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
bad = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses:\s*(\d+)", text))
e = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
if e:
    bad += sum(int(x) for x in e.groups())
print(f"{rps:.0f} {p99:.3f} {bad}")
