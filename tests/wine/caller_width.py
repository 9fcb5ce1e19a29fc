#!/usr/bin/env python3
"""Whose block the 64-bit zynsim.sys serves: in a 64-bit prefix, a 32-bit caller's (under WoW64),
whose 32-bit `buffer` word is its buffer's whole address, and no 64-bit caller's, whose addresses
the word cannot carry (even when its buffer happens to lie below 4 GB).

    caller_width.py --probe32 EXE --probe64 EXE --driver-dir DIR64

Runs zyn-width-probe.exe of each width in one Wine session and compares each one's whole
standard output and exit status.
"""
import os
import tempfile

from harness import entry
from harness.entry import Report
from harness.cases import check_output
from harness.facts import INSTANCE
from harness.wine_rig import WineRig


def main():
    parser = entry.arguments(__doc__, "--probe32", "--probe64",
                             ("--driver-dir", "the 64-bit zynsim.sys and zynxfer.dll"))
    options = parser.parse_args()

    expected = [
        ("32-bit caller", options.probe32, {"stdout": ["answered 8192 bytes\n"], "status": 0}),
        ("64-bit caller", options.probe64, {"stdout": ["refused\n"], "status": 1})]
    rig = WineRig(None, os.path.abspath(options.driver_dir), arch="win64")
    report = Report(rig.where)
    with rig.session():
        for label, probe, want in expected:
            with tempfile.TemporaryDirectory(prefix="zyn-width-") as case_dir, \
                    rig.serving(case_dir, [INSTANCE], []):
                result = rig.run_tool(case_dir, [INSTANCE], program=os.path.abspath(probe))
            report.add(label, check_output(want, result, rig.line_end))
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
