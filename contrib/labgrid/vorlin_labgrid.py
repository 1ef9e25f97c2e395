# -*- coding: utf-8 -*-
"""labgrid support for the Vorlin Flash Uploader: the board resource
`VorlinBoard` and the driver `VorlinFlashDriver`, loaded through an
environment file's `imports:`.

The driver runs `vorlin-flash ... --json` and reads only its JSON result: the
board's result object (see the JSON schema page). A board that did not end
done raises labgrid's ExecutionError with vorlin-flash's own message and
what the flash then holds; the error also carries `result` (the whole
object), `flash_state` and `first_differing_address`.

With an exported place the board sits at the bench PC that runs the
exporter: the driver then runs vorlin-flash there over ssh and moves the
image and read files itself.
"""

import json
import os
import shlex
import subprocess

import attr
from labgrid.driver import Driver, ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.resource import Resource
from labgrid.step import step

__all__ = ["VorlinBoard", "VorlinFlashDriver"]

_optional_str = attr.validators.optional(attr.validators.instance_of(str))


def _device_id(value):
    """A device ID as given (0x5A7101, "0x5A7101", "5A7101") as a number."""
    if value is None or isinstance(value, int):
        return value
    text = str(value).strip()
    return int(text, 16)


@target_factory.reg_resource
@attr.s(eq=False)
class VorlinBoard(Resource):
    """A board of the board library.

    Args:
        library (str): the board library's path (default: vorlin-flash's own
            choice, $ZENDRA_LIBRARY or libzendra.so)
        index (int): the board's index as `vorlin-flash list` shows it
        device_id (int or str): the board's device ID (0x5A7101); with it the
            board is found by ID wherever it sits, and with both, the board
            at the index must have this ID
        executable (str): the vorlin-flash program
        host (str): the bench PC the board is attached to, when not this one
            (an exported place sets it from its exporter)
    """

    library = attr.ib(default=None, validator=_optional_str)
    index = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(int)))
    device_id = attr.ib(default=None, converter=_device_id)
    executable = attr.ib(default="vorlin-flash", validator=attr.validators.instance_of(str))
    host = attr.ib(default=None, validator=_optional_str)
    # What an exporter adds to a resource it passes on as it is.
    extra = attr.ib(default=None)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        if self.index is None and self.device_id is None:
            raise ValueError("VorlinBoard needs an index or a device_id")

    @property
    def remote_host(self):
        """The host vorlin-flash runs on, None for this one."""
        if self.host:
            return self.host
        if isinstance(self.extra, dict):
            return self.extra.get("proxy")
        return None


@target_factory.reg_driver
@attr.s(eq=False)
class VorlinFlashDriver(Driver, BootstrapProtocol):
    """Writes, reads and verifies the flash of a VorlinBoard.

    Args:
        delay (str): wait after each address write in microseconds, or
            "auto" (the board's calibration); default vorlin-flash's 16
        wait (bool): wait for a board another process holds
        log (str): vorlin-flash's run log (--log)
        metrics_file (str): node_exporter textfile the writes add to
    """

    bindings = {"board": "VorlinBoard"}

    delay = attr.ib(default=None, validator=_optional_str)
    wait = attr.ib(default=False, validator=attr.validators.instance_of(bool))
    log = attr.ib(default=None, validator=_optional_str)
    metrics_file = attr.ib(default=None, validator=_optional_str)

    # Options of write and verify, as keyword arguments.
    _VALUE_OPTIONS = ("format", "file_start", "file_end", "flash_start", "flash_offset", "erase", "backup")
    _FLAG_OPTIONS = ("full", "dry_run")

    @Driver.check_active
    @step(args=["filename"])
    def load(self, filename):
        """Writes the image and reads back every sector it changed
        (bootstrap protocol). Returns the board's result."""
        return self._write(filename, {})

    @Driver.check_active
    @step(args=["filename"])
    def write(self, filename, **options):
        """Writes the image; options as vorlin-flash write's long options
        (flash_start="0x20000", format="ihex", erase="chip", full=True,
        keep_rest=False, dry_run=True, backup=...). Returns the board's
        result object."""
        return self._write(filename, options)

    @Driver.check_active
    @step(args=["filename", "start", "end"])
    def read(self, filename, start=0, end=0x7FFFF):
        """Reads start..end (inclusive) into filename (its extension picks
        raw, Intel HEX or S-records). Returns the board's result object."""
        with self._files([], filename) as (_, output):
            return self._run("read", ["-o", output, "--start", _number(start), "--end", _number(end)])

    @Driver.check_active
    @step(args=["filename"])
    def verify(self, filename, **options):
        """Compares the image with the flash; raises when bytes differ.
        Returns the board's result object."""
        args = self._image_options(options, allowed=("format", "file_start", "file_end", "flash_start",
                                                      "flash_offset"))
        with self._files([filename], None) as (images, _):
            return self._run("verify", [images[0]] + args)

    def _write(self, filename, options):
        options = dict(options)
        keep_rest = options.pop("keep_rest", True)
        args = self._image_options(options, allowed=self._VALUE_OPTIONS + self._FLAG_OPTIONS)
        if not keep_rest:
            args.append("--discard-rest")
        if self.metrics_file:
            args += ["--metrics-file", self.metrics_file]
        with self._files([filename], None) as (images, _):
            return self._run("write", [images[0]] + args)

    def _image_options(self, options, allowed):
        args = []
        for key, value in options.items():
            if key not in allowed:
                raise TypeError(f"unknown option {key!r}: the options are {', '.join(allowed)}")
            flag = "--" + key.replace("_", "-")
            if key in self._FLAG_OPTIONS:
                if value:
                    args.append(flag)
            elif value is not None:
                args += [flag, _number(value)]
        return args

    def _board_index(self):
        """The board's index: the resource's, or the one whose device ID it
        names (checked against the index when both are given)."""
        board = self.board
        if board.device_id is None:
            return board.index
        listed = self._json(self._command(["list"]))
        for entry in listed.get("boards", []):
            if _device_id(entry.get("device_id")) == board.device_id:
                if board.index is not None and entry.get("index") != board.index:
                    raise ExecutionError(
                        f"board {board.index} is not the board 0x{board.device_id:X}: that one is board "
                        f"{entry.get('index')}")
                return entry.get("index")
        raise ExecutionError(f"no board with device ID 0x{board.device_id:X}: the library lists "
                             f"{[e.get('device_id') for e in listed.get('boards', [])]}")

    def _command(self, args, board_index=None):
        board = self.board
        argv = [board.executable, "--json"]
        if board.library:
            argv += ["--library", board.library]
        if board_index is not None:
            argv += ["--board", str(board_index)]
        if self.delay is not None:
            argv += ["--delay", str(self.delay)]
        if self.wait:
            argv.append("--wait")
        if self.log:
            argv += ["--log", self.log]
        return argv + args

    def _json(self, argv):
        proc = subprocess.run(self._on_host(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        out = proc.stdout.decode("utf-8", "replace")
        err = proc.stderr.decode("utf-8", "replace")
        try:
            obj = json.loads(out)
        except ValueError:
            raise ExecutionError(f"vorlin-flash gave no JSON result (exit status {proc.returncode}): "
                                 f"{(err or out).strip()}", stdout=out.splitlines(), stderr=err.splitlines())
        obj.setdefault("exit_code", proc.returncode)
        if proc.returncode != 0 or not obj.get("ok", False):
            message = obj.get("error")
            if isinstance(message, dict):
                message = message.get("message")
            message = message or err.strip() or f"vorlin-flash ended with exit status {proc.returncode}"
            state = obj.get("flash_state")
            if state:
                message = f"{message} (flash {state}{_sectors_text(obj.get('sectors'))})"
            error = ExecutionError(message, stdout=out.splitlines(), stderr=err.splitlines())
            error.result = obj
            error.flash_state = state
            error.first_differing_address = _first_differing(obj)
            raise error
        return obj

    def _run(self, command, args):
        return self._json(self._command([command] + args, self._board_index()))

    def _on_host(self, argv):
        host = self.board.remote_host
        if not host:
            return argv
        return ["ssh", "-x", "-o", "BatchMode=yes", host, "--", shlex.join(argv)]

    def _files(self, inputs, output):
        return _HostFiles(self, inputs, output)


class _HostFiles:
    """Local paths as they are; on a remote host the inputs copied to
    temporary files there and the output copied back, all removed after."""

    def __init__(self, driver, inputs, output):
        self.driver = driver
        self.inputs = inputs
        self.output = output
        self.remote = []

    def __enter__(self):
        host = self.driver.board.remote_host
        if not host:
            return self.inputs, self.output
        images = [self._put(host, path) for path in self.inputs]
        output = self._temporary(host, self.output) if self.output else None
        return images, output

    def __exit__(self, kind, value, trace):
        host = self.driver.board.remote_host
        try:
            if host and self.output and kind is None:
                with open(self.output, "wb") as local:
                    self._ssh(host, ["cat", self.remote[-1]], stdout=local)
        finally:
            if host and self.remote:
                self._ssh(host, ["rm", "-f"] + self.remote, check=False)
        return False

    def _temporary(self, host, like):
        suffix = os.path.splitext(like)[1]
        out = self._ssh(host, ["mktemp", "--suffix=" + suffix, "/tmp/vorlin-flash-XXXXXX"],
                        stdout=subprocess.PIPE).stdout
        path = out.decode().strip()
        self.remote.append(path)
        return path

    def _put(self, host, path):
        remote = self._temporary(host, path)
        with open(path, "rb") as local:
            self._ssh(host, ["sh", "-c", 'cat > "$1"', "sh", remote], stdin=local)
        return remote

    @staticmethod
    def _ssh(host, argv, check=True, **kwargs):
        kwargs.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.run(["ssh", "-x", "-o", "BatchMode=yes", host, "--", shlex.join(argv)],
                              check=False, **kwargs)
        if check and proc.returncode != 0:
            raise ExecutionError(f"{shlex.join(argv)} on {host} failed (exit status {proc.returncode}): "
                                 f"{(proc.stderr or b'').decode('utf-8', 'replace').strip()}")
        return proc


def _number(value):
    return hex(value) if isinstance(value, int) and not isinstance(value, bool) else str(value)


def _sectors_text(sectors):
    if not sectors:
        return ""
    parts = []
    for s in sectors:
        text = f"sector {s.get('sector')} {s.get('state')}"
        if s.get("address"):
            text += f" {s['address']}"
        parts.append(text)
    return ": " + ", ".join(parts)


def _first_differing(obj):
    for key, field in (("first_mismatch", "address"), ("unstable", "first_address"),
                       ("first_non_blank", "address")):
        found = obj.get(key)
        if isinstance(found, dict) and found.get(field) is not None:
            return found[field]
    return None

