# -*- coding: utf-8 -*-
# The options every vorlin.flash module that works on boards takes.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  boards:
    description:
      - The boards, as C(vorlin-flash --board) takes them.
      - An index (C(0)), a list of indices (C([0, 2])), or text such as C(0-3), C(1,4-6) or C(all) (every
        board the library lists). Several boards run at once, each with its own result.
    type: raw
    default: 0
  library:
    description:
      - The board library to load. Default C($ZENDRA_LIBRARY), else C(libzendra.so) from the library path.
    type: path
  delay:
    description:
      - Wait after each address write, in microseconds (0..100000), or C(auto) for the board's calibrated
        delay. Default 16.
    type: str
  wait:
    description:
      - Wait for a board another process holds, instead of failing at once.
    type: bool
    default: false
  log:
    description:
      - Append one JSON line per board to this run log (the production record).
    type: path
  executable:
    description:
      - The vorlin-flash program to run.
    type: path
    default: vorlin-flash
notes:
  - The module runs C(vorlin-flash --json) on the managed host and reads only its JSON result.
requirements:
  - vorlin-flash (the Vorlin Flash Uploader's command line) on the managed host
"""
