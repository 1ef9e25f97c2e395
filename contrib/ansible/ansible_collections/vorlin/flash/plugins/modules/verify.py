#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: verify
short_description: Compare an image with the flash of FPGA boards
description:
  - Runs C(vorlin-flash verify) on the boards. Nothing is erased or programmed, so the task is never
    C(changed). It runs the same in check mode.
  - The task fails when a board's bytes differ from the image, with the board, the reason, the count and the
    first differing address, or when a board is in use or does not answer.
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
      - First byte of a raw file's range. Default the file's start.
    type: str
  file_end:
    description:
      - Last byte of a raw file's range, inclusive. Default the file's end.
    type: str
  flash_start:
    description:
      - Where a raw range or a bitstream's data lies in the flash. Default 0.
    type: str
  flash_offset:
    description:
      - Moves a HEX or S-record image by this many bytes.
    type: str
attributes:
  check_mode:
    support: full
    description: Compares as without check mode; a compare changes no flash.
  diff_mode:
    support: none
"""

EXAMPLES = r"""
- name: Every board holds the released image
  vorlin.flash.verify:
    image: /srv/images/top.hex
    boards: all
"""

RETURN = r"""
changed:
  description: Always C(false).
  returned: always
  type: bool
boards:
  description: Each board's result object as C(vorlin-flash --json) gives it, with C(mismatches) and C(first_mismatch).
  returned: always
  type: list
  elements: dict
failures:
  description:
    - Each board that did not end done, with C(board), C(reason), C(error_kind), C(flash_state) and
      C(first_differing_address).
  returned: failure
  type: list
  elements: dict
first_differing_address:
  description: The first failed board's first differing flash address, as C(0x20100).
  returned: failure, when bytes differ
  type: str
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
        image=dict(type="path", required=True),
        format=dict(type="str", choices=["raw", "ihex", "srec", "bit"]),
        file_start=dict(type="str"),
        file_end=dict(type="str"),
        flash_start=dict(type="str"),
        flash_offset=dict(type="str"),
    )
    argument_spec.update(COMMON_ARGUMENTS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    args = [p["image"]]
    for key in ("format", "file_start", "file_end", "flash_start", "flash_offset"):
        if p[key] is not None:
            args += ["--" + key.replace("_", "-"), p[key]]
    rc, obj, err, argv = run(module, "verify", args)
    finish(module, rc, obj, err, argv, False)


if __name__ == "__main__":
    main()
