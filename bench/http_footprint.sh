#!/usr/bin/env bash
# The dependency tree and size of a program that makes one request through the local HTTP client beside
# one that makes it through curl: libraries ldd lists and their bytes on disk, libraries mapped, resident
# and mapped size after the request, and the median wall time of 21 runs (start-up included).
# Usage: bench/http_footprint.sh [build dir]
set -euo pipefail
build=${1:-build}
for client in local curl; do
  program="$build/bench/http_footprint_$client"
  libs=$(ldd "$program" | awk '/=>/ {print $3}' | sort -u)
  count=$(echo "$libs" | grep -c . || true)
  bytes=$(echo "$libs" | xargs -r stat -L -c %s | awk '{s += $1} END {print s + 0}')
  times=()
  for _ in $(seq 21); do
    start=$(date +%s%N)
    "$program" >/dev/null
    times+=($(( ($(date +%s%N) - start) / 1000 )))
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 11p)
  text=$(size -A "$program" | awk '$1 == ".text" {print $2}')
  echo "== $client: program text $text bytes; ldd: $count libraries, $bytes bytes; run median ${median} us"
  "$program" | sed 's/^/   /'
done
