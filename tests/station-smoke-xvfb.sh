#!/usr/bin/env bash
# Starts the station as an operator would, under a real X server, on four
# simulated boards: the job opens, F5 runs a cycle, every board's flash then
# holds its own serial number, and the window closes cleanly. Also: no
# board library, no start; --operator without a job is refused.
# usage: station-smoke-xvfb.sh STATION SIM-LIBRARY WM-CLOSE
set -euo pipefail
program=$1 simlib=$2 wmclose=$3

if [ "${4:-}" = "--inside-x" ]; then work=$5; else work=$(mktemp -d); fi
export VORLIN_FLASH_SHARED_DIR=$work/shared
pid=""
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

wait_for_window() {
  local window=""
  for _ in $(seq 1 100); do
    window=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  echo "$window"
}

# The serial number (4 bytes, little endian, at 0x7FFF0) board $1 holds.
serial_of() {
  od -A n -t u4 -j $((0x7FFF0)) -N 4 "$work/sim/board-$1.flash" | tr -d ' '
}

run_under_x() {
  mkdir -p "$work/sim" "$work/home"
  head -c 4096 /dev/urandom >"$work/image.bin"
  cat >"$work/line.vfjob" <<JOB
{"version":1,"name":"smoke","request":{"op":"write","image":"image.bin","flash_start":"0x20000"},
 "serial":{"address":"0x7FFF0","bytes":4,"format":"le","first":1,"last":99}}
JOB
  local log=$work/station.log
  env -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
    XDG_RUNTIME_DIR="$work/home" ZENDRA_LIBRARY="$simlib" ZENDRA_SIM_BOARDS=4 ZENDRA_SIM_STATE_DIR="$work/sim" \
    ZENDRA_SIM_SECTOR_ERASE_MS=1 ZENDRA_SIM_CHIP_ERASE_MS=1 \
    "$program" "$work/line.vfjob" >"$log" 2>&1 &
  pid=$!
  local window
  window=$(wait_for_window 'Vorlin Flash Station')
  if [ -z "$window" ]; then echo "FAIL: no window titled 'Vorlin Flash Station'"; cat "$log"; return 1; fi
  echo "ok: window $window mapped"
  # Nothing is sent before the operator's key.
  sleep 1
  for b in 0 1 2 3; do
    if [ -e "$work/sim/board-$b.flash" ] && [ "$(serial_of $b)" != 4294967295 ]; then
      echo "FAIL: board $b was written before F5"; return 1
    fi
  done
  xdotool windowfocus --sync "$window" key F5
  local serials=""
  for _ in $(seq 1 600); do
    serials=$(for b in 0 1 2 3; do serial_of $b; done | sort -n | tr '\n' ' ')
    [ "$serials" = "1 2 3 4 " ] && break
    sleep 0.1
  done
  if [ "$serials" != "1 2 3 4 " ]; then echo "FAIL: the boards hold serials '$serials'"; cat "$log"; return 1; fi
  echo "ok: F5 gave the four boards serials $serials"
  # The cycle ends with the commits; give it a moment before closing.
  sleep 1
  "$wmclose" "$window"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then echo "FAIL: still running after the close request"; return 1; fi
  local status=0
  wait "$pid" || status=$?
  pid=""
  if [ "$status" -ne 0 ]; then echo "FAIL: exit status $status"; cat "$log"; return 1; fi
  echo "ok: closed cleanly"
}
if [ "${4:-}" = "--inside-x" ]; then
  run_under_x
  exit
fi

set +e
err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ZENDRA_LIBRARY=/nonexistent/libzendra.so \
      "$program" 2>&1 >/dev/null)
status=$?
set -e
if [ "$status" -eq 0 ]; then echo "FAIL: started without its board library"; exit 1; fi
case "$err" in
  *"Cannot load the board library \"/nonexistent/libzendra.so\""*) ;;
  *) echo "FAIL: unexpected message: $err"; exit 1 ;;
esac
echo "ok: refuses to start without the library (exit $status)"

set +e
err=$("$program" --operator 2>&1 >/dev/null)
status=$?
set -e
if [ "$status" -ne 2 ]; then echo "FAIL: --operator without a job: exit $status"; exit 1; fi
echo "ok: --operator needs its job ($err)"

xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$program" "$simlib" "$wmclose" --inside-x "$work"
