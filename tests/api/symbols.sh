#!/usr/bin/env bash
# The interface cannot change by accident: libvorlin.so.1 exports exactly the
# symbols packaging/libvorlin1.symbols lists (each vorlin_* function and the
# version node VORLIN_1), and the header declares exactly those functions.
#   symbols.sh LIBRARY SYMBOLS_FILE HEADER
set -euo pipefail
library=$1 symbols=$2 header=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "vorlin_job_wait@@VORLIN_1" and the node's "VORLIN_1" as the symbols file
# writes them: NAME@NODE.
nm -D --defined-only "$library" | awk '{ name = $3; sub(/@@/, "@", name); if (name !~ /@/) name = name "@" name; print name }' |
  sort >"$work/exported"
awk '/^ / { print $1 }' "$symbols" | sort >"$work/listed"
status=0
if ! diff -u "$work/listed" "$work/exported"; then
  echo "FAIL: $library exports other symbols than $symbols lists (- listed, + exported)" >&2
  status=1
fi
if grep -v '^vorlin_.*@VORLIN_1$\|^VORLIN_1@VORLIN_1$' "$work/exported"; then
  echo "FAIL: symbols outside vorlin_* or the version node VORLIN_1" >&2
  status=1
fi
# Every function the header declares, and only those, is exported.
grep -oE '\bvorlin_[a-z_]+\(' "$header" | grep -v '^vorlin_event_fn' | tr -d '(' | sort -u >"$work/declared"
grep -v '^VORLIN_1@' "$work/exported" | sed 's/@.*//' | sort >"$work/functions"
if ! diff -u "$work/declared" "$work/functions"; then
  echo "FAIL: the header declares other functions than the library exports (- declared, + exported)" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "symbols: $(wc -l <"$work/functions") functions under VORLIN_1, as listed"
exit "$status"
