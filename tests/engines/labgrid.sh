#!/usr/bin/env bash
# The labgrid driver under labgrid's pytest plugin, on simulated boards.
# Usage: labgrid.sh VORLIN_FLASH SIM_LIBRARY SOURCE_DIR
set -euo pipefail
vorlin_flash=$1 sim=$2 source=$3
here=$source/tests/engines
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/sim-env.sh" "$work" "$sim"

cat > "$work/env.yaml" <<YAML
targets:
  main:
    resources:
      VorlinBoard:
        library: $sim
        device_id: "0x5A7101"
        executable: $vorlin_flash
    drivers:
      VorlinFlashDriver:
        delay: "0"
imports:
  - $source/contrib/labgrid/vorlin_labgrid.py
YAML

cd "$work"
/usr/bin/python3 -m pytest -q -p no:cacheprovider --lg-env "$work/env.yaml" "$here/test_labgrid_driver.py"
