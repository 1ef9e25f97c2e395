#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: boards
short_description: The FPGA boards the board library reports, as facts
description:
  - Runs C(vorlin-flash list) and sets the fact C(vorlin_flash_boards), with each board's index, name, device
    ID and the journals of an interrupted write pending for it (a write or erase of that board is refused
    until C(vorlin-flash recover) puts them back).
  - Reads no flash and takes no board's lock; never C(changed).
version_added: 1.0.0
author: Vorlin Flash Uploader maintainers
options:
  boards:
    description:
      - Only these boards, as C(vorlin-flash --board) takes them (an index, a list, C(0-3), C(all)).
        Default every board the library lists.
    type: raw
  library:
    description:
      - The board library to load. Default C($ZENDRA_LIBRARY), else C(libzendra.so) from the library path.
    type: path
  executable:
    description:
      - The vorlin-flash program to run.
    type: path
    default: vorlin-flash
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
requirements:
  - vorlin-flash (the Vorlin Flash Uploader's command line) on the managed host
"""

EXAMPLES = r"""
- name: Learn the boards of the bench
  vorlin.flash.boards:

- name: Stop when a board has an interrupted write to recover
  ansible.builtin.assert:
    that: vorlin_flash_boards | selectattr('journals_pending') | list | length == 0
    fail_msg: "recover first: {{ vorlin_flash_boards | selectattr('journals_pending') | map(attribute='journals_pending') | list }}"
"""

RETURN = r"""
ansible_facts:
  description: The boards.
  returned: success
  type: dict
  contains:
    vorlin_flash_boards:
      description: One entry per board.
      type: list
      elements: dict
      contains:
        index:
          description: The board's index, as C(boards) takes it.
          type: int
        name:
          description: The name the library gives, null when the board did not answer its name call.
          type: str
        device_id:
          description: The device ID as hex text, C(0x5A7100).
          type: str
        journals_pending:
          description: Paths of journals of an interrupted write pending for the board; empty when none.
          type: list
          elements: str
      sample: [{"index": 0, "name": "Simulated Board 0", "device_id": "0x5A7100", "journals_pending": []}]
"""

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vorlin.flash.plugins.module_utils.vorlin_flash import board_choice


def main():
    module = AnsibleModule(
        argument_spec=dict(
            boards=dict(type="raw"),
            library=dict(type="path"),
            executable=dict(type="path", default="vorlin-flash"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    argv = [p["executable"], "--json"]
    if p["boards"] is not None:
        argv += ["--board", board_choice(module, p["boards"])]
    if p["library"]:
        argv += ["--library", p["library"]]
    argv.append("list")
    rc, out, err = module.run_command(argv)
    try:
        obj = json.loads(out)
    except ValueError:
        module.fail_json(msg="vorlin-flash gave no JSON result (exit status %d): %s" % (rc, err.strip()),
                         rc=rc, stderr=err, cmd=argv)
    if rc != 0 or not obj.get("ok", True):
        module.fail_json(msg=obj.get("error") or err.strip(), rc=rc, stderr=err, cmd=argv)
    boards = []
    for b in obj.get("boards", []):
        boards.append(dict(index=b.get("index"), name=b.get("name"), device_id=b.get("device_id"),
                           journals_pending=b.get("journals_pending", [])))
    module.exit_json(changed=False, ansible_facts=dict(vorlin_flash_boards=boards), rc=rc, cmd=argv)


if __name__ == "__main__":
    main()
