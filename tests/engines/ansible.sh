#!/usr/bin/env bash
# The vorlin.flash collection driven by the real ansible-playbook against the
# real vorlin-flash on two simulated boards (no timing, flash kept in files).
# Usage: ansible.sh VORLIN_FLASH SIM_LIBRARY SOURCE_DIR
set -euo pipefail
vorlin_flash=$1 sim=$2 source=$3
here=$source/tests/engines
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/sim-env.sh" "$work" "$sim"
export ANSIBLE_COLLECTIONS_PATH=$source/contrib/ansible
export ANSIBLE_LOCAL_TEMP=$work/ansible-local ANSIBLE_REMOTE_TEMP=$work/ansible-remote
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0

play() {
  ansible-playbook -c local -i localhost, -e "vorlin_flash=$vorlin_flash" "$@"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Every module's documentation reads as Ansible's own.
for module in boards write read verify cycle; do
  ansible-doc vorlin.flash.$module > "$work/doc.txt" || fail "ansible-doc vorlin.flash.$module"
  grep -q "^> VORLIN.FLASH.${module^^} " "$work/doc.txt" || fail "ansible-doc vorlin.flash.$module: no title"
done
grep -q "keep_rest" <(ansible-doc vorlin.flash.write) || fail "write's documentation lacks keep_rest"

# Images: 300 bytes at 0x20100 (sector 2), and the same with other bytes.
/usr/bin/python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
open(work + "/a.bin", "wb").write(bytes((i * 7 + 0x5B) & 0xFF | 1 for i in range(300)))
open(work + "/b.bin", "wb").write(bytes((i * 13 + 0x21) & 0xFF | 1 for i in range(300)))
PY

echo "== first run: both boards change"
play -e "image=$work/a.bin expect_changed=true" "$here/write-play.yml" > "$work/run1.txt" || {
  cat "$work/run1.txt"
  fail "first run"
}
echo "== second run: nothing changes"
play -e "image=$work/a.bin expect_changed=false" "$here/write-play.yml" > "$work/run2.txt" || {
  cat "$work/run2.txt"
  fail "second run"
}
grep -Eq "changed=0 .*failed=0" "$work/run2.txt" || { cat "$work/run2.txt"; fail "the second run changed something"; }

echo "== check mode with diff on a changed image"
play --check --diff -e "image=$work/b.bin" "$here/check-play.yml" > "$work/check.txt" || {
  cat "$work/check.txt"
  fail "check mode"
}
# The diff is the plan: sector 2 differs and would be erased and put back.
grep -q "^-sector 2 0x20000..0x2FFFF: differs from the image's 300 bytes" "$work/check.txt" ||
  { cat "$work/check.txt"; fail "the diff lacks sector 2 as it is"; }
grep -q "^+sector 2 0x20000..0x2FFFF: erase, program 297 bytes$" "$work/check.txt" ||
  { cat "$work/check.txt"; fail "the diff lacks sector 2's plan"; }
# Nothing was sent: both boards still hold the first image, byte for byte.
"$vorlin_flash" --delay 0 --board all verify "$work/a.bin" --flash-start 0x20100 > /dev/null ||
  fail "check mode changed a board"

echo "== one station cycle"
cat > "$work/line.vfjob" <<JOB
{"version": 1, "name": "line 3", "request": {"image": "a.bin", "flash_start": "0x20100", "delay": "0"},
 "serial": {"address": "0x7FFF0", "bytes": 4, "format": "le", "first": 1000, "last": 1999}}
JOB
play -e "job=$work/line.vfjob" "$here/cycle-play.yml" > "$work/cycle.txt" || {
  cat "$work/cycle.txt"
  fail "cycle"
}

echo "== a board with a stuck bit fails alone"
rm -rf "$ZENDRA_SIM_STATE_DIR"
mkdir -p "$ZENDRA_SIM_STATE_DIR"
ZENDRA_SIM_STUCK_BITS_1=0x20100:0=0x01 play -e "image=$work/a.bin" "$here/stuck-play.yml" > "$work/stuck.txt" || {
  cat "$work/stuck.txt"
  fail "stuck bits"
}
echo "ok"
