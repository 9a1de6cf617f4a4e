"""The Python example against the simulator: the script's output as a host
runs it, and its ctypes declarations used from Python directly.

    python_host.py EXAMPLE LIBRARY SIMULATOR
"""

import importlib.util
import subprocess
import sys

from exports import EXPORTS
from simproc import Simulator

# The three blocks of a device-type-251 controller (default image, with
# resting reason 30 set), as the example prints them.
EXPECTED_LINES = (
    b"device type code: 251",
    b"[1] Identity and network",
    b" 0  Device Type/Revision: Quentar 250 TR, (Rev 3 )",
    b" 5  ID Name: QNTR-250",
    b" 7  Modbus Port: 502",
    b"14  Lifetime Amp Hours: 2345678 Ah",
    b"[2] Live status",
    b" 1  Battery Volts: 27.2 Volts",
    b" 4  Aux1 State: Active",
    b" 5  Aux2 State: Not Active",
    b"17  Battery Temperature: 25.1 deg C",
    # the label's last byte is 0x85: it must reach stdout as that one byte
    b"21  Reason Last Resting: 30 PkAmpsOverLimit\x85",
    b"[3] Charger settings",
    b" 6  Mppt Mode: ON - SOLAR",
    b" 7  Aux1 Mode: Auto",
    b"24  Clear Logs 4354: 0",
)
ITEMS_PER_BLOCK = (15, 23, 25)


def check_output(example, library, port, problems):
    run = subprocess.run([sys.executable, "-B", example, library, "127.0.0.1", str(port)],
                         capture_output=True, timeout=60)
    if run.returncode != 0:
        problems.append("example exited with %d: %r" % (run.returncode, run.stderr))
    lines = run.stdout.split(b"\n")
    for want in EXPECTED_LINES:
        if want not in lines:
            problems.append("missing line %r" % want)
    items = [line for line in lines if line[:2].strip().isdigit()]
    if len(items) != sum(ITEMS_PER_BLOCK):
        problems.append("%d item lines, expected %d" % (len(items), sum(ITEMS_PER_BLOCK)))
    if any(b"failed" in line for line in items):
        problems.append("failed items: %r" % [line for line in items if b"failed" in line])
    if b"PkAmpsOverLimit\xc2\x85" in run.stdout or b"\\x85" in run.stdout:
        problems.append("the 0x85 byte was re-encoded")


def check_declarations(example, library, port, problems):
    found = importlib.util.spec_from_file_location("quentar_blocks", example)
    blocks = importlib.util.module_from_spec(found)
    found.loader.exec_module(blocks)
    declared = {name for name, _, _ in blocks.PROTOTYPES}
    if declared != EXPORTS or len(blocks.PROTOTYPES) != len(EXPORTS):
        problems.append("declared %s, missing %s" % (sorted(declared - EXPORTS),
                                                     sorted(EXPORTS - declared)))
        return
    lib = blocks.load(library)
    checks = []
    # A fresh library: no field read yet, so the name is a null pointer.
    checks.append(("name before the first read", lib.GetLastQFieldName(), None))
    # Signed 32-bit results: -1 must not come back as 4294967295.
    checks.append(("register of field 318", lib.GetQFieldModbusReg(318), -1))
    checks.append(("connect", lib.ConnectToQuentar(b"127.0.0.1", port), 251))
    # Field 101's name ends in the byte 0xA0; bytes in, bytes out.
    checks.append(("field 101 value", lib.GetFormatedQuentarFldVal(101) != b"ProgramError", True))
    checks.append(("field 101 name", lib.GetLastQFieldName(), b"Vorrel Cmd Volts\xa0"))
    checks.append(("block 2 item 21", lib.GetQFieldByBlock(2, 21), b"30 PkAmpsOverLimit\x85"))
    checks.append(("block 2 item 21 name", lib.GetLastQFieldName(), b"Reason Last Resting   "))
    checks.append(("register 4275 by number", lib.GetFormatedQuentarFldVal(4275),
                   b"30 PkAmpsOverLimit\x85"))
    checks.append(("raw value", lib.GetLastQrawDat(), 30))
    checks.append(("register number", lib.GetLastQModbus(), 4275))
    checks.append(("disconnect", lib.DisconnectQuentar(), 1))
    checks.append(("disconnect again", lib.DisconnectQuentar(), -1))
    for what, got, want in checks:
        if got != want:
            problems.append("%s: %r, expected %r" % (what, got, want))


def main(example, library, simulator):
    problems = []
    with Simulator(simulator, "--set", "4275=30") as sim:
        check_output(example, library, sim.port, problems)
        check_declarations(example, library, sim.port, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
