#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: cycle
short_description: Run one station cycle of a production job on FPGA boards
description:
  - Runs C(vorlin-flash cycle JOB), the job file's write on each board at once, each board with its own
    serial number from the job's ledger, verified, and the number committed (or void when the board failed).
  - The task is C(changed) when some board's flash was erased or programmed, and fails when a board did not
    pass, with the board, the reason, what its flash holds and the first differing address.
  - A cycle always takes new serial numbers, so check mode does not run it (the task is skipped).
version_added: 1.0.0
author: Vorlin Flash Uploader maintainers
options:
  job:
    description:
      - The job file (C(.vfjob)) on the managed host, a write request and its serial rule.
    type: path
    required: true
  boards:
    description:
      - The boards, as C(vorlin-flash --board) takes them (an index, a list, C(0-3), C(all)). Default every
        board the library lists.
    type: raw
  library:
    description:
      - The board library to load. Default C($ZENDRA_LIBRARY), else C(libzendra.so) from the library path.
    type: path
  wait:
    description:
      - Wait for a board another process holds, instead of failing at once.
    type: bool
    default: false
  metrics_file:
    description:
      - Add the cycle to this node_exporter textfile (C(NAME.prom)) of the line's figures.
    type: path
  executable:
    description:
      - The vorlin-flash program to run.
    type: path
    default: vorlin-flash
attributes:
  check_mode:
    support: none
  diff_mode:
    support: none
requirements:
  - vorlin-flash (the Vorlin Flash Uploader's command line) on the managed host
"""

EXAMPLES = r"""
- name: One cycle of line 3 on every board in the fixture
  vorlin.flash.cycle:
    job: /srv/jobs/line3.vfjob
    metrics_file: /var/lib/prometheus/node-exporter/vorlin.prom
  register: cycle

- name: Print the serial numbers
  ansible.builtin.debug:
    msg: "{{ cycle.serials }}"
"""

RETURN = r"""
changed:
  description: Whether some board's flash was erased or programmed.
  returned: always
  type: bool
cycle:
  description: The cycle's number in the ledger (0 when it was refused before it began).
  returned: always
  type: int
serials:
  description: Per board its serial number (null when none was reserved for it) and whether it was committed.
  returned: always
  type: list
  elements: dict
  sample: [{"board": 0, "device_id": "0x5A7100", "serial": 1000, "result": "done"}]
boards:
  description: Each board's result object as C(vorlin-flash --json) gives it, with C(serial).
  returned: always
  type: list
  elements: dict
failures:
  description:
    - Each board that did not pass, with C(board), C(reason), C(error_kind), C(flash_state), C(sectors) and
      C(first_differing_address).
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
from ansible_collections.vorlin.flash.plugins.module_utils.vorlin_flash import (
    board_choice, board_results, finish, flash_changed, run)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            job=dict(type="path", required=True),
            boards=dict(type="raw"),
            library=dict(type="path"),
            wait=dict(type="bool", default=False),
            metrics_file=dict(type="path"),
            executable=dict(type="path", default="vorlin-flash"),
        ),
        supports_check_mode=False,
    )
    p = module.params
    args = [p["job"]]
    if p["metrics_file"]:
        args += ["--metrics-file", p["metrics_file"]]
    # run() puts --board first; a cycle without boards takes every board
    # its library lists.
    p.setdefault("delay", None)
    p.setdefault("log", None)
    if p["boards"] is None:
        p["boards"] = "all"
    else:
        p["boards"] = board_choice(module, p["boards"])
    rc, obj, err, argv = run(module, "cycle", args)
    boards = board_results(obj)
    serials = [dict(board=b.get("board"), device_id=b.get("device_id"), serial=b.get("serial"),
                    result=b.get("result")) for b in boards]
    finish(module, rc, obj, err, argv, flash_changed(boards), cycle=obj.get("cycle", 0), serials=serials)


if __name__ == "__main__":
    main()
