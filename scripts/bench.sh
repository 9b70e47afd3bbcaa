#!/usr/bin/env bash
# Runs every benchmark executable in BUILD/bench and prints its figures.
set -euo pipefail
build=$1
shopt -s nullglob
found=0
for b in "$build"/bench/*_bench; do
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ $found -eq 1 ] || echo "bench: no benchmarks built yet"
