#!/usr/bin/env bash
# Installs libvorlin (its two components) into a folder of its own, builds
# api_test.c there as a user would (C99, the installed header, pkg-config),
# and runs it on the simulated board behind the tracing board library, with
# every state folder in the test's own.
#   api-test.sh CMAKE BUILD_DIR SOURCE_DIR SIMULATOR TRACING_LIBRARY
set -euo pipefail
cmake=$1 build=$2 source=$3 sim=$4 tracing=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$work/prefix
for component in library dev; do
  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null ||
    fail "cmake --install of $component failed"
done
pc=$(find "$prefix" -name vorlin.pc)
[ -n "$pc" ] || fail "no vorlin.pc installed under $prefix"
grep -qxF "prefix=$prefix" "$pc" || fail "vorlin.pc does not name the prefix it was installed to: $(head -1 "$pc")"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs vorlin) || fail "pkg-config does not find vorlin"
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir vorlin)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror -o "$work/api_test" "$source/tests/api/api_test.c" $flags -lpthread ||
  fail "api_test.c does not build against the installed library"

mkdir -p "$work/run" "$work/files"
chmod 700 "$work/run"
export XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
export VORLIN_FLASH_SHARED_DIR=$work/shared
unset ZENDRA_LIBRARY ZENDRA_SIM_STATE_DIR VORLIN_FLASH_LOG
# Two boards with no timing of their own: the jobs' delays are the waits.
export ZENDRA_SIM_BOARDS=2
for name in ACCESS_US RECOVERY_US JITTER_US PROGRAM_US SECTOR_ERASE_MS CHIP_ERASE_MS; do
  export "ZENDRA_SIM_$name=0"
done
export VORLIN_TRACE_TARGET=$sim VORLIN_TRACE_FILE=$work/trace VORLIN_TRACE_THREADS=1
LD_LIBRARY_PATH=$libdir "$work/api_test" "$tracing" "$work/trace" "$work/files"
