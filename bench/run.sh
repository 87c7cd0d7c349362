#!/usr/bin/env bash
# Benchmarks: the Google Benchmark programs, then the local server under wrk on loopback, side
# by side with a Flask app serving the same JSON.
set -uo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/vantrel-server"
duration="${BENCH_DURATION:-5s}"
conns=50

for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  # The browser is measured visible, as users run it, on a private X server when there is one.
  if [[ "$b" == */bench_browser && -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1600x1200x24" "$b" --benchmark_min_time=0.2
  else
    "$b" --benchmark_min_time=0.2
  fi
done

# Fernet round trips (encrypt + decrypt of 1 KiB) beside Python's `cryptography` package.
if [[ -x "$build/bench/bench_fernet" ]] && python3 -c 'import cryptography' 2>/dev/null; then
  ours=$("$build/bench/bench_fernet" --benchmark_filter=BM_FernetRoundTrip1KiB --benchmark_min_time=1 \
           --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json |
         python3 -c 'import json,sys; r=[b for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name")=="median"][0]; print(round(r["items_per_second"]))')
  py=$(python3 "$here/peers/fernet_rate.py" 3)
  ratio=$(awk -v a="$ours" -v b="$py" 'BEGIN {printf "%.1f", a/b}')
  echo "Fernet 1 KiB round trips: ${ours}/s against Python cryptography ${py}/s: ${ratio}x"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$1/api/status" >/dev/null && return 0
    sleep 0.05
  done
  return 1
}

load() {  # name port
  local out rps p99
  out=$(wrk -t1 -c"$conns" -d"$duration" --latency "http://127.0.0.1:$2/api/status")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-32s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
  echo "$rps" > "/tmp/vantrel-bench-$2.rps"
}

work=$(mktemp -d)
cd "$work"
"$server" --port 5301 --no-debug >/dev/null 2>&1 &
pids+=($!)
wait_port 5301 || { echo "vantrel-server did not start"; exit 1; }
sleep 0.3
rss=$(awk '/VmRSS/ {print $2}' "/proc/${pids[0]}/status")
echo "vantrel-server idle resident memory: $((rss / 1024)) MB ($rss kB)"
load "vantrel-server" 5301

if python3 -c 'import flask' 2>/dev/null; then
  python3 "$here/peers/flask_status.py" 5302 >/dev/null 2>&1 &
  pids+=($!)
  wait_port 5302 && load "Flask threaded dev server" 5302
  ratio=$(awk -v a="$(cat /tmp/vantrel-bench-5301.rps)" -v b="$(cat /tmp/vantrel-bench-5302.rps)" 'BEGIN {printf "%.1f", a/b}')
  echo "ratio to Flask dev server: ${ratio}x"
fi
if command -v gunicorn >/dev/null && (cd "$here/peers" && /usr/bin/python3 -c 'import flask' 2>/dev/null); then
  gunicorn --chdir "$here/peers" -w 2 --threads 4 -b 127.0.0.1:5303 flask_status:app >/dev/null 2>&1 &
  pids+=($!)
  if wait_port 5303; then
    load "Flask under gunicorn" 5303
    ratio=$(awk -v a="$(cat /tmp/vantrel-bench-5301.rps)" -v b="$(cat /tmp/vantrel-bench-5303.rps)" 'BEGIN {printf "%.1f", a/b}')
    echo "ratio to gunicorn: ${ratio}x"
  fi
fi
cleanup
pids=()
echo "exec to first 200 (median of 15): $(python3 "$here/startup_time.py" "$server" 5304) ms"
rm -rf "$work"

# Autopilot: due-event start lateness and idle engine CPU, then the console's resident memory
# while it waits at its Person ID prompt.
[[ -x "$build/bench/autopilot_timing" ]] && "$build/bench/autopilot_timing" 20
if [[ -x "$build/vantrel-autopilot" ]]; then
  apdir=$(mktemp -d)
  (cd "$apdir" && sleep 3 | "$build/vantrel-autopilot" interactive >/dev/null 2>&1) &
  sleep 1.5
  appid=$(pgrep -n -f "^$build/vantrel-autopilot interactive")
  [[ -n "$appid" ]] && echo "vantrel-autopilot console resident memory: $(awk '/VmRSS/ {printf "%.1f MB (%d kB)", $2/1024, $2}' "/proc/$appid/status")"
  wait; rm -rf "$apdir"
fi

echo "extended node route (10,000 calls, 8 keep-alive clients):"
"$build/bench/load_extended" "$server" 10000 8
