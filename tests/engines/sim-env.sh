# Sourced by the engine tests: two simulated boards with no timing at all,
# their flash in files (so it survives between runs), and every folder the
# program keeps state in inside the test's own folder.
# Usage: . sim-env.sh WORK SIM_LIBRARY
work=$1
export ZENDRA_LIBRARY=$2
export ZENDRA_SIM_BOARDS=2
export ZENDRA_SIM_ACCESS_US=0 ZENDRA_SIM_RECOVERY_US=0 ZENDRA_SIM_JITTER_US=0 ZENDRA_SIM_PROGRAM_US=0
export ZENDRA_SIM_SECTOR_ERASE_MS=0 ZENDRA_SIM_CHIP_ERASE_MS=0
export ZENDRA_SIM_STATE_DIR=$work/sim-state
export VORLIN_FLASH_SHARED_DIR=$work/shared
export XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config HOME=$work/home
unset VORLIN_FLASH_LOG
mkdir -p "$ZENDRA_SIM_STATE_DIR" "$VORLIN_FLASH_SHARED_DIR" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$HOME"
