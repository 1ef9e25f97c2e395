#!/usr/bin/env bash
# --metrics-file served by the real prometheus-node-exporter's textfile
# collector: a scrape after two runs shows the counters carried on.
# Usage: node-exporter.sh VORLIN_FLASH SIM_LIBRARY SOURCE_DIR
set -euo pipefail
vorlin_flash=$1 sim=$2 source=$3
here=$source/tests/engines
work=$(mktemp -d)
exporter=
server=
cleanup() {
  if [ -n "$exporter" ]; then kill "$exporter" 2>/dev/null || true; wait "$exporter" 2>/dev/null || true; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/sim-env.sh" "$work" "$sim"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir "$work/metrics"
/usr/bin/python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes(range(256)) * 2)' "$work/top.bin"
# Two runs of the same write: first both boards programmed by the command
# line, then unchanged, through a server that adds to the same file.
"$vorlin_flash" --delay 0 --board all --json write "$work/top.bin" --flash-start 0x40000 \
  --metrics-file "$work/metrics/vorlin.prom" > "$work/run1.json" || fail "write run 1"
"$vorlin_flash" serve --socket "$work/serve.sock" --metrics-file "$work/metrics/vorlin.prom" 2> "$work/serve.log" &
server=$!
for _ in $(seq 100); do [ -S "$work/serve.sock" ] && break; sleep 0.1; done
"$vorlin_flash" --server "$work/serve.sock" --delay 0 --board all --json write "$work/top.bin" --flash-start 0x40000 \
  > "$work/run2.json" || { cat "$work/serve.log"; fail "write run 2 through the server"; }
kill -TERM "$server"
wait "$server" || { cat "$work/serve.log"; fail "the server did not end 0"; }
server=

# Two station cycles of a job on fresh boards.
rm -rf "$ZENDRA_SIM_STATE_DIR" && mkdir "$ZENDRA_SIM_STATE_DIR"
cat > "$work/line.vfjob" <<JOB
{"version": 1, "name": "line 3", "request": {"image": "top.bin", "flash_start": "0x40000", "delay": "0"},
 "serial": {"address": "0x7FFF0", "bytes": 4, "format": "le", "first": 1000, "last": 1999}}
JOB
for run in 1 2; do
  "$vorlin_flash" --json cycle "$work/line.vfjob" --metrics-file "$work/metrics/vorlin.prom" > "$work/cycle$run.json" ||
    { cat "$work/cycle$run.json"; fail "cycle $run"; }
done

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$work/metrics" > "$work/exporter.log" 2>&1 &
exporter=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/metrics" > "$work/scrape.txt" && break
  sleep 0.1
done
[ -s "$work/scrape.txt" ] || { cat "$work/exporter.log"; fail "node_exporter did not answer"; }

expect() {
  grep -qxF "$1" "$work/scrape.txt" || { grep vorlin "$work/scrape.txt" >&2; fail "no line '$1'"; }
}
expect 'vorlin_flash_boards_total{job="top.bin",result="done"} 2'
expect 'vorlin_flash_boards_total{job="top.bin",result="unchanged"} 2'
expect 'vorlin_flash_programmed_bytes_total{job="top.bin"} 1020'
expect 'vorlin_flash_board_duration_seconds_count{job="top.bin"} 4'
expect 'vorlin_flash_board_duration_seconds_bucket{job="top.bin",le="+Inf"} 4'
expect 'vorlin_flash_cycles_total{job="line 3"} 2'
expect 'vorlin_flash_last_cycle_yield_ratio{job="line 3"} 1'
expect 'node_textfile_scrape_error 0'
echo "ok"
