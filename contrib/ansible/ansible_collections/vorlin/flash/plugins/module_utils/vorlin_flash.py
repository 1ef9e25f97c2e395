# -*- coding: utf-8 -*-
# Shared by the vorlin.flash modules: every module runs `vorlin-flash ... --json`
# and reads its one JSON object; nothing here reads the program's human text.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

SECTOR_SIZE = 0x10000

# The options every module that works on boards takes (documented in the
# vorlin.flash.common documentation fragment).
COMMON_ARGUMENTS = dict(
    boards=dict(type="raw", default=0),
    library=dict(type="path"),
    delay=dict(type="str"),
    wait=dict(type="bool", default=False),
    log=dict(type="path"),
    executable=dict(type="path", default="vorlin-flash"),
)


def board_choice(module, value):
    """--board's text for an index, a list of indices, or text ('0-3', 'all')."""
    if isinstance(value, bool):
        module.fail_json(msg="boards: an index, a list of indices or text such as '0-3' or 'all' is expected")
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (list, tuple)):
        if not value:
            module.fail_json(msg="boards: the list is empty")
        return ",".join(str(v) for v in value)
    return str(value)


def global_arguments(module):
    p = module.params
    args = ["--json", "--board", board_choice(module, p["boards"])]
    if p.get("library"):
        args += ["--library", p["library"]]
    if p.get("delay") is not None:
        args += ["--delay", p["delay"]]
    if p.get("wait"):
        args.append("--wait")
    if p.get("log"):
        args += ["--log", p["log"]]
    return args


def run(module, command, arguments):
    """Runs the command; returns (rc, the JSON object, stderr, argv). Fails the
    task when the program printed no JSON object (it could not start)."""
    argv = [module.params["executable"]] + global_arguments(module) + [command] + arguments
    rc, out, err = module.run_command(argv)
    try:
        obj = json.loads(out)
        if not isinstance(obj, dict):
            raise ValueError("not an object")
    except ValueError:
        module.fail_json(
            msg="vorlin-flash gave no JSON result (exit status %d): %s" % (rc, (err or out).strip()),
            rc=rc, stdout=out, stderr=err, cmd=argv)
    for line in err.splitlines():
        if "warning" in line:
            module.warn(line.strip())
    return rc, obj, err, argv


def board_results(obj):
    """Each board's result object: `boards` of a list, or the command's own
    object for a board named alone."""
    if isinstance(obj.get("boards"), list):
        return obj["boards"]
    if "result" in obj:
        return [obj]
    return []


def hex_address(value):
    return None if value is None else "0x%05X" % value


def first_differing_address(board):
    for key, field in (("first_mismatch", "address"), ("unstable", "first_address"),
                       ("first_non_blank", "address"), ("first_not_erased", "address")):
        found = board.get(key)
        if isinstance(found, dict) and found.get(field) is not None:
            return hex_address(found[field])
    return None


def failure_of(board):
    """What a failed board's task result says about it."""
    return dict(
        board=board.get("board"),
        name=board.get("name"),
        device_id=board.get("device_id"),
        result=board.get("result"),
        reason=board.get("error"),
        error_kind=board.get("error_kind"),
        flash_state=board.get("flash_state"),
        sectors=board.get("sectors", []),
        first_differing_address=first_differing_address(board),
        journals_pending=board.get("journals_pending", []),
    )


def flash_changed(boards):
    """Whether any board's flash was erased or programmed."""
    return any(b.get("flash_state", "untouched") != "untouched" for b in boards)


def planned_changes(boards):
    """Per board, the sectors a write (or its dry run) changes or would."""
    changes = []
    for b in boards:
        plan = b.get("plan")
        if not isinstance(plan, list):
            continue
        sectors = [s for s in plan if s.get("action") != "unchanged"]
        if sectors:
            changes.append(dict(board=b.get("board"), device_id=b.get("device_id"), sectors=sectors))
    return changes


def _sector_range(sector):
    first = sector * SECTOR_SIZE
    return "0x%05X..0x%05X" % (first, first + SECTOR_SIZE - 1)


def plan_diff(boards, image):
    """The per-sector plan as Ansible's diff, one entry per board: the
    sectors as they are, and as the write leaves them."""
    diffs = []
    for b in boards:
        plan = b.get("plan")
        if not isinstance(plan, list):
            continue
        before, after = [], []
        for s in plan:
            where = "sector %d %s" % (s["sector"], _sector_range(s["sector"]))
            if s.get("action") == "unchanged":
                line = "%s: holds the image's %d bytes" % (where, s.get("image_bytes", 0))
                before.append(line)
                after.append(line)
                continue
            before.append("%s: differs from the image's %d bytes" % (where, s.get("image_bytes", 0)))
            if s.get("action") == "erase":
                kept = s.get("restore", 0)
                after.append("%s: erase, program %d bytes%s" % (
                    where, s.get("program", 0), ", put back %d bytes" % kept if kept else ""))
            else:
                after.append("%s: program %d bytes" % (where, s.get("program", 0)))
        who = "board %s (%s, %s)" % (b.get("board"), b.get("name"), b.get("device_id"))
        diffs.append(dict(
            before_header="%s flash" % who,
            after_header="%s flash with %s" % (who, image),
            before="\n".join(before) + "\n",
            after="\n".join(after) + "\n",
        ))
    return diffs


def finish(module, rc, obj, err, argv, changed, **result):
    """Ends the task: failed (with each failed board's reason, flash state
    and first differing address) when the command did not end done."""
    boards = board_results(obj)
    result.update(changed=changed, rc=rc, boards=boards, cmd=argv)
    if rc == 0 and obj.get("ok", True):
        module.exit_json(**result)
    failures = [failure_of(b) for b in boards if not b.get("ok", False)]
    if failures:
        msg = "; ".join(
            "board %s: %s (flash %s%s)" % (
                f["board"], f["reason"], f["flash_state"],
                ", first differing address %s" % f["first_differing_address"]
                if f["first_differing_address"] else "")
            for f in failures)
        first = failures[0]
        result.update(board=first["board"], reason=first["reason"], flash_state=first["flash_state"],
                      first_differing_address=first["first_differing_address"])
    else:
        error = obj.get("error")
        if isinstance(error, dict):
            error = error.get("message")
        msg = error or (err.strip() or "vorlin-flash ended with exit status %d" % rc)
        result.update(reason=msg)
    module.fail_json(msg=msg, failures=failures, stderr=err, **result)
