#!/usr/bin/env bash
# Checks the include graph against the floors of the layout: a folder may
# include only itself and the folders listed for it. Run from ctest with the
# source folder as its argument; prints every include that points the wrong
# way.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
declare -A allowed=(
  [platform]="platform"
  [board]="board platform"
  [randomity]="randomity platform"
  [flash]="flash board platform"
  [analysis]="analysis board randomity platform"
  [map]="map analysis board randomity platform"
  [gui]="gui flash analysis map board randomity platform"
  [cli]="cli flash analysis map board randomity platform"
  # api/vorlin/ is the C interface's public header, api/'s own.
  [api]="api vorlin flash analysis board randomity platform"
  [app]="app gui flash analysis map board randomity platform"
)
bad=0
for folder in "${!allowed[@]}"; do
  [ -d "$root/$folder" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$line")
    case " ${allowed[$folder]} " in
      *" $target "*) ;;
      *)
        echo "layers: ${file#$root/} includes $target/, which $folder/ may not use"
        bad=1
        ;;
    esac
  done < <(grep -HE '^#include "[a-z]+/' "$root/$folder"/*.h "$root/$folder"/*.cpp 2>/dev/null || true)
done
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "layers: every include points down"
