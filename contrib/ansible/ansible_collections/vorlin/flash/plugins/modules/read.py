#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: read
short_description: Read a flash range of FPGA boards into files
description:
  - Runs C(vorlin-flash read) on the boards and writes each board's bytes into its file on the managed host.
  - Nothing is erased or programmed, so the task is never C(changed). It runs the same in check mode.
  - A board that fails (unstable reads with C(double_read), in use, no answer) fails the task with the board
    and the reason in vorlin-flash's words.
version_added: 1.0.0
author: Vorlin Flash Uploader maintainers
extends_documentation_fragment:
  - vorlin.flash.common
options:
  output:
    description:
      - The file to write; with several boards it must name each board's file with C({board}) (index) or
        C({id}) (device ID). A name ending in C(.hex), C(.mcs) or C(.ihex) gets Intel HEX, C(.srec), C(.s19),
        C(.s28), C(.s37) or C(.mot) S-records, any other raw bytes.
    type: path
    required: true
  start:
    description:
      - First flash address (C(0x20000)). Default 0.
    type: str
  end:
    description:
      - Last flash address, inclusive. Default C(0x7FFFF).
    type: str
  format:
    description:
      - The file's format, in place of the extension's.
    type: str
    choices: [raw, ihex, srec]
  double_read:
    description:
      - Read each address twice; any difference fails the board and writes no file.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: Reads as without check mode; a read changes no flash.
  diff_mode:
    support: none
"""

EXAMPLES = r"""
- name: Keep what every board holds before the line starts
  vorlin.flash.read:
    boards: all
    output: /var/lib/vorlin/before-{id}.bin

- name: Read the configuration sector as Intel HEX
  vorlin.flash.read:
    boards: 1
    start: "0x70000"
    end: "0x7FFFF"
    output: /tmp/config.hex
"""

RETURN = r"""
changed:
  description: Always C(false).
  returned: always
  type: bool
boards:
  description: Each board's result object as C(vorlin-flash --json) gives it, with C(file), C(start), C(end), C(bytes).
  returned: always
  type: list
  elements: dict
failures:
  description: Each board that did not end done, with C(board), C(reason), C(error_kind), C(flash_state).
  returned: failure
  type: list
  elements: dict
reason:
  description: Why it failed, in vorlin-flash's words.
  returned: failure
  type: str
rc:
  description: vorlin-flash's exit status.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorlin.flash.plugins.module_utils.vorlin_flash import COMMON_ARGUMENTS, finish, run


def main():
    argument_spec = dict(
        output=dict(type="path", required=True),
        start=dict(type="str"),
        end=dict(type="str"),
        format=dict(type="str", choices=["raw", "ihex", "srec"]),
        double_read=dict(type="bool", default=False),
    )
    argument_spec.update(COMMON_ARGUMENTS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    args = ["-o", p["output"]]
    for key in ("start", "end", "format"):
        if p[key] is not None:
            args += ["--" + key, p[key]]
    if p["double_read"]:
        args.append("--double-read")
    rc, obj, err, argv = run(module, "read", args)
    finish(module, rc, obj, err, argv, False)


if __name__ == "__main__":
    main()
