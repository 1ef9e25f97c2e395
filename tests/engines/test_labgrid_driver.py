# The labgrid driver through labgrid's own pytest plugin (pytest --lg-env):
# the environment file imports contrib/labgrid/vorlin_labgrid.py and binds a
# VorlinFlashDriver to simulated board 1 by its device ID.
import os

import pytest
from labgrid.driver import ExecutionError
from labgrid.protocol import BootstrapProtocol


@pytest.fixture
def flash(target):
    driver = target.get_driver("VorlinFlashDriver")
    target.activate(driver)
    return driver


def image(tmp_path, name, seed):
    path = tmp_path / name
    path.write_bytes(bytes((i * seed + 0x31) & 0xFF | 1 for i in range(4096)))
    return str(path)


def test_load_writes_and_verifies(target, flash, tmp_path):
    assert isinstance(flash, BootstrapProtocol)
    assert target.get_driver(BootstrapProtocol) is flash
    top = image(tmp_path, "top.bin", 5)
    result = flash.load(top)
    assert result["board"] == 1 and result["device_id"] == "0x5A7101"
    assert result["result"] == "done"
    assert result["flash_state"] == "verified"
    assert flash.verify(top)["result"] == "done"
    dump = tmp_path / "dump.bin"
    assert flash.read(str(dump), 0, 4095)["bytes"] == 4096
    assert dump.read_bytes() == open(top, "rb").read()
    # A second load finds the flash holding it already.
    assert flash.load(top)["result"] == "unchanged"
    moved = flash.write(top, flash_start=0x30000, keep_rest=False)
    assert moved["flash_start"] == 0x30000 and moved["discard_rest"] is True


def test_a_failure_raises_with_the_core_message(flash, tmp_path):
    top = image(tmp_path, "top.bin", 5)
    flash.load(top)
    other = image(tmp_path, "other.bin", 11)
    with pytest.raises(ExecutionError) as raised:
        flash.verify(other)
    error = raised.value
    assert error.result["error"].startswith("Verify failed: ")
    assert error.msg == error.result["error"] + " (flash untouched)"
    assert error.flash_state == "untouched"
    assert error.first_differing_address == error.result["first_mismatch"]["address"]

    # Stuck bits in the image's range: the write fails after changing the
    # flash, and says what it holds.
    os.environ["ZENDRA_SIM_STUCK_BITS_1"] = "0x0:0=0x01"
    try:
        with pytest.raises(ExecutionError) as raised:
            flash.load(other)
    finally:
        del os.environ["ZENDRA_SIM_STUCK_BITS_1"]
    error = raised.value
    assert error.msg.startswith(error.result["error"] + " (flash partial: sector 0 ")
    assert error.flash_state == "partial"
