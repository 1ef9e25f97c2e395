#!/usr/bin/env python3
"""Writes an image to every board through a running `vorlin-flash serve`,
printing each board's progress and result. Standard library only.

    python3 examples/serve_write_all.py top.bin 0x10000 [SOCKET]
"""
import json, os, socket, sys

image = os.path.abspath(sys.argv[1])  # the server cannot see our folder
flash_start = sys.argv[2] if len(sys.argv) > 2 else "0"
path = sys.argv[3] if len(sys.argv) > 3 else os.path.join(
    os.environ["XDG_RUNTIME_DIR"], "vorlin-flash", "socket")

conn = socket.socket(socket.AF_UNIX)
conn.connect(path)
lines = conn.makefile("rwb")

def call(id, method, params=None):
    lines.write((json.dumps({"jsonrpc": "2.0", "id": id, "method": method,
                             "params": params or {}}) + "\n").encode())
    lines.flush()

call(1, "start", {"op": "write", "boards": "all", "image": image, "flash_start": flash_start})
job, shown = None, {}
for line in lines:
    message = json.loads(line)
    if "error" in message:
        sys.exit("refused: %s (%s)" % (message["error"]["message"],
                 message["error"].get("data", {}).get("kind")))
    if message.get("id") == 1:
        job = message["result"]["job"]
        continue
    params = message.get("params", {})
    if message.get("method") == "event" and params.get("event") == "progress":
        percent = 100 * params["done"] // max(params["total"], 1)
        if shown.get(params["board"]) != (params["phase"], percent // 10):
            shown[params["board"]] = (params["phase"], percent // 10)
            print("board %d: %s %d %%" % (params["board"], params["phase"], percent), flush=True)
    elif message.get("method") == "result" and params.get("job") == job:
        for board in params["boards"]:
            print("board %d: %s, flash %s%s" % (board["board"], board["result"], board["flash_state"],
                  ": " + board["error"] if "error" in board else ""))
        sys.exit(0 if "error" not in params else 1)
