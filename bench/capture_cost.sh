#!/bin/bash
# The cost of request capture: ab -c 32 (20,000 requests for a 1 KiB file)
# against corvane-serve without and with --har (the same capture the window
# makes), alternating three times. Usage: bench/capture_cost.sh [SERVE]
S=${1:-build/release/bin/corvane-serve}
work=$(mktemp -d)
mkdir -p "$work/root"; head -c 768 /dev/urandom | base64 -w 0 | head -c 1024 > "$work/root/f.txt"
for round in 1 2 3; do
  for mode in plain har; do
    port=$((20000 + RANDOM % 20000))
    if [ $mode = har ]; then extra="--har $work/out.har"; else extra=""; fi
    $S --port $port --bind 127.0.0.1 --root "$work/root" $extra > /dev/null 2>&1 &
    pid=$!
    for i in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:$port/f.txt && break; sleep 0.1; done
    ab -q -c 32 -n 20000 http://127.0.0.1:$port/f.txt 2>/dev/null | grep "Requests per second" | sed "s/^/$mode /"
    kill -INT $pid; wait $pid
  done
done
