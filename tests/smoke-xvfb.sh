#!/usr/bin/env bash
# Starts the real program as a user would and checks that it comes up on the
# simulated board, closes cleanly, and refuses to start without its library.
# usage: smoke-xvfb.sh PROGRAM SIM-LIBRARY WM-CLOSE
set -euo pipefail
program=$1 simlib=$2 wmclose=$3
# The boards' locks and journal markers in a folder of the test's own.
shared=$(mktemp -d)
export VORLIN_FLASH_SHARED_DIR=$shared
trap 'rm -rf "$shared"' EXIT

# The id of the first window titled exactly $1, waiting up to 10 s for it;
# empty when none appears.
wait_for_window() {
  local window=""
  for _ in $(seq 1 100); do
    window=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  echo "$window"
}

# 2. Under a real X server: the window maps, then closes cleanly.
pid=""
run_under_x() {
  local log home
  log=$(mktemp)
  # The program's settings, record and locks go to a folder of this run's own.
  home=$(mktemp -d)
  env -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home" \
    ZENDRA_LIBRARY="$simlib" ZENDRA_SIM_BOARDS=2 "$program" >"$log" 2>&1 &
  pid=$!
  trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$shared"' EXIT
  local window analysis
  window=$(wait_for_window 'Vorlin Flash Uploader')
  if [ -z "$window" ]; then echo "FAIL: no window titled 'Vorlin Flash Uploader'"; cat "$log"; return 1; fi
  echo "ok: window $window mapped"
  xwininfo -id "$window" | grep -E 'Width|Height|Map State'
  # Ctrl+F9 opens the analysis window; closing the main window must still
  # end the program while it is open.
  xdotool windowfocus --sync "$window" key ctrl+F9
  analysis=$(wait_for_window 'Read Temporal Analysis')
  if [ -z "$analysis" ]; then echo "FAIL: Ctrl+F9 opened no analysis window"; cat "$log"; return 1; fi
  echo "ok: analysis window $analysis mapped"
  "$wmclose" "$window"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: still running after the close request"; return 1
  fi
  local status=0
  wait "$pid" || status=$?
  pid=""
  if [ "$status" -ne 0 ]; then echo "FAIL: exit status $status"; cat "$log"; return 1; fi
  echo "ok: closed cleanly"
  rm -rf "$home"
}
if [ "${4:-}" = "--inside-x" ]; then
  run_under_x
  exit
fi

# 1. No board library: non-zero exit, the loader's message on stderr.
set +e
err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ZENDRA_LIBRARY=/nonexistent/libzendra.so \
      "$program" 2>&1 >/dev/null)
status=$?
set -e
if [ "$status" -eq 0 ]; then echo "FAIL: started without its board library"; exit 1; fi
case "$err" in
  *"Cannot load the board library \"/nonexistent/libzendra.so\""*"ZENDRA_LIBRARY"*) ;;
  *) echo "FAIL: unexpected message: $err"; exit 1 ;;
esac
echo "ok: refuses to start without the library (exit $status)"

xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$program" "$simlib" "$wmclose" --inside-x
