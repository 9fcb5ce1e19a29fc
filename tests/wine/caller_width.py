#!/usr/bin/env python3
"""Whose block the 64-bit zynsim.sys serves: in a 64-bit prefix, a 32-bit caller's (under WoW64),
whose 32-bit `buffer` word is its buffer's whole address, and no 64-bit caller's, whose addresses
the word cannot carry (even when its buffer happens to lie below 4 GB).

    caller_width.py --probe32 EXE --probe64 EXE --driver-dir DIR64

Runs zyn-width-probe.exe of each width in one Wine session and compares each one's whole
standard output and exit status; prints what differed.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import run_cases  # noqa: E402  (WineDriver)

INSTANCE = "OrtuZyn3"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--probe32", required=True)
    parser.add_argument("--probe64", required=True)
    parser.add_argument("--driver-dir", required=True, help="the 64-bit zynsim.sys and zynxfer.dll")
    options = parser.parse_args()
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        print("wine is not installed (tools/install-windows-deps installs it)")
        return 1

    expected = [(options.probe32, b"answered 8192 bytes\r\n", 0), (options.probe64, b"refused\r\n", 1)]
    driver = run_cases.WineDriver(os.path.abspath(options.probe32),
                                  os.path.abspath(options.driver_dir), arch="win64")
    problems = []
    driver.open_session()
    try:
        for probe, want_stdout, want_status in expected:
            case_dir = tempfile.mkdtemp(prefix="zyn-width-")
            try:
                driver.tool = os.path.abspath(probe)
                driver.start(case_dir, [INSTANCE], [])
                try:
                    result = driver.run_tool(case_dir, [INSTANCE])
                finally:
                    driver.stop()
            finally:
                shutil.rmtree(case_dir, ignore_errors=True)
            if (result.stdout, result.returncode) != (want_stdout, want_status):
                problems.append("%s: %r, status %d; want %r, status %d"
                                % (probe, result.stdout, result.returncode, want_stdout,
                                   want_status))
            else:
                print("ok   %s: %r, status %d" % (probe, result.stdout, result.returncode))
    finally:
        driver.close_session()
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
