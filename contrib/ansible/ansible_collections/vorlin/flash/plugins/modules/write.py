#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: write
short_description: Write an image into the flash of FPGA boards, touching only what differs
description:
  - Runs C(vorlin-flash write) on the boards. Each sector the image touches is read first and left
    unchanged, programmed, or erased, programmed and the bytes outside the image put back; every changed
    sector is read back.
  - The task is C(changed) exactly when some board's flash was erased or programmed. Run it again and every
    sector is found unchanged, so the task reports C(changed=false).
  - In check mode it runs the write's dry run (C(--dry-run)), which reads and plans only, so no erase or
    program command reaches any board; C(changed) then says whether the write would change a flash, and
    C(changes) lists per board and sector what it would do.
  - In diff mode the per-sector plan of each board is the diff.
  - A board that fails (its bytes differ, it is in use, a journal of an interrupted write is pending for it,
    it does not answer) fails the task with the board, the reason in vorlin-flash's words, what its flash
    holds and the first differing address.
version_added: 1.0.0
author: Vorlin Flash Uploader maintainers
extends_documentation_fragment:
  - vorlin.flash.common
options:
  image:
    description:
      - The image file on the managed host, raw bytes, Intel HEX, S-records or a bitstream.
    type: path
    required: true
  format:
    description:
      - The image's format; by default its extension, else its content, says.
    type: str
    choices: [raw, ihex, srec, bit]
  file_start:
    description:
      - First byte of a raw file's range to write. Default the file's start.
    type: str
  file_end:
    description:
      - Last byte of a raw file's range, inclusive. Default the file's end.
    type: str
  flash_start:
    description:
      - Where a raw range or a bitstream's data goes in the flash (C(0x20000)). Default 0.
    type: str
  flash_offset:
    description:
      - Moves a HEX or S-record image by this many bytes.
    type: str
  erase:
    description:
      - C(sector) erases only the sectors that need it. C(chip) sends one chip erase where that loses nothing
        kept (with C(keep_rest=false), or an image that fills the flash); otherwise the sector erases.
    type: str
    choices: [sector, chip]
    default: sector
  keep_rest:
    description:
      - Put back the bytes outside the image of each erased sector (read twice before the erase, kept in a
        journal until the sector verifies). C(false) leaves them erased (C(--discard-rest)).
    type: bool
    default: true
  full:
    description:
      - Erase and program every sector the image touches, whatever the flash holds. The task is then changed
        on every run.
    type: bool
    default: false
  verify:
    description:
      - Accepted for playbooks that set it. A write always reads back every sector it changed; C(false)
        changes nothing.
    type: bool
    default: true
  backup:
    description:
      - Save what the erases clear to this file before the first erase; C({board}) or C({id}) in the name
        for several boards. An existing file is never replaced.
    type: path
  metrics_file:
    description:
      - Add the boards to this node_exporter textfile (C(NAME.prom)) of the line's figures.
    type: path
attributes:
  check_mode:
    support: full
    description: The write's dry run; nothing is erased or programmed.
  diff_mode:
    support: full
    description: The per-sector plan of each board.
"""

EXAMPLES = r"""
- name: Program the bitstream into every board of the bench
  vorlin.flash.write:
    image: /srv/images/top.hex
    boards: all

- name: A raw image at 0x20000 on boards 0 and 2, with a calibrated delay
  vorlin.flash.write:
    image: /srv/images/app.bin
    flash_start: "0x20000"
    boards: [0, 2]
    delay: auto
    log: /var/log/vorlin/line3.jsonl
  register: written

- name: What would change (nothing is sent to the boards)
  vorlin.flash.write:
    image: /srv/images/top.hex
    boards: all
  check_mode: true
  diff: true
"""

RETURN = r"""
changed:
  description: Whether some board's flash was erased or programmed (in check mode, would be).
  returned: always
  type: bool
boards:
  description:
    - Each board's result object as C(vorlin-flash --json) gives it (see the JSON schema page), among them
      C(board), C(name), C(device_id), C(result) (C(done), C(unchanged), C(planned), C(stopped), C(failed)),
      C(flash_state) (C(untouched), C(verified), C(unverified), C(partial)), C(sectors) when partial,
      C(plan) (per sector C(action) and C(state)), C(programmed), C(seconds), C(error) and C(error_kind).
  returned: always
  type: list
  elements: dict
changes:
  description: Per board that changes (or would), its sectors whose action is not C(unchanged).
  returned: always
  type: list
  elements: dict
  sample: [{"board": 0, "device_id": "0x5A7100", "sectors": [{"sector": 2, "action": "erase", "program": 299, "restore": 65237}]}]
failures:
  description:
    - Each board that did not end done, with C(board), C(name), C(device_id), C(result), C(reason),
      C(error_kind), C(flash_state), C(sectors), C(first_differing_address) and C(journals_pending).
  returned: failure
  type: list
  elements: dict
board:
  description: The first failed board's index.
  returned: failure, when a board failed
  type: int
reason:
  description: Why it failed, in vorlin-flash's words.
  returned: failure
  type: str
flash_state:
  description: What the first failed board's flash holds (C(untouched), C(verified), C(unverified), C(partial)).
  returned: failure, when a board failed
  type: str
first_differing_address:
  description: The first flash address that read back other than the image, as C(0x50006).
  returned: failure, when bytes differ
  type: str
rc:
  description: vorlin-flash's exit status.
  returned: always
  type: int
cmd:
  description: The command run.
  returned: always
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorlin.flash.plugins.module_utils.vorlin_flash import (
    COMMON_ARGUMENTS, board_results, finish, flash_changed, plan_diff, planned_changes, run)


def main():
    argument_spec = dict(
        image=dict(type="path", required=True),
        format=dict(type="str", choices=["raw", "ihex", "srec", "bit"]),
        file_start=dict(type="str"),
        file_end=dict(type="str"),
        flash_start=dict(type="str"),
        flash_offset=dict(type="str"),
        erase=dict(type="str", choices=["sector", "chip"], default="sector"),
        keep_rest=dict(type="bool", default=True),
        full=dict(type="bool", default=False),
        verify=dict(type="bool", default=True),
        backup=dict(type="path"),
        metrics_file=dict(type="path"),
    )
    argument_spec.update(COMMON_ARGUMENTS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params

    args = [p["image"]]
    for key in ("format", "file_start", "file_end", "flash_start", "flash_offset"):
        if p[key] is not None:
            args += ["--" + key.replace("_", "-"), p[key]]
    args += ["--erase", p["erase"]]
    if not p["keep_rest"]:
        args.append("--discard-rest")
    if p["full"]:
        args.append("--full")
    if module.check_mode:
        args.append("--dry-run")
    else:
        if p["backup"]:
            args += ["--backup", p["backup"]]
        if p["metrics_file"]:
            args += ["--metrics-file", p["metrics_file"]]

    rc, obj, err, argv = run(module, "write", args)
    boards = board_results(obj)
    changes = planned_changes(boards)
    changed = bool(changes) if module.check_mode else flash_changed(boards)
    result = dict(changes=changes)
    if module._diff:
        result["diff"] = plan_diff(boards, p["image"])
    finish(module, rc, obj, err, argv, changed, **result)


if __name__ == "__main__":
    main()
