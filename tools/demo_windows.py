#!/usr/bin/env python3
"""The main job with the Windows program: ZynMemDump.exe under Wine dumps the first 8 MB of the
adapter instance OrtuZyn3, served by the stand-in kernel driver zynsim.sys in a private Wine
prefix, and the image is checked against the adapter's memory byte for byte.

    demo_windows.py --exe ZynMemDump.exe --driver-dir FOLDER   (run by tools/demo --windows)
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from run_cases import WineDriver, adapter_memory, driver_session  # noqa: E402

SIZE = 8 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--driver-dir", required=True)
    options = parser.parse_args()

    driver = WineDriver(os.path.abspath(options.exe), os.path.abspath(options.driver_dir))
    print("setting up a Wine prefix with zynsim.sys serving OrtuZyn3", flush=True)
    with driver_session(driver), tempfile.TemporaryDirectory(prefix="zyn-demo-") as case_dir:
        work = os.path.join(case_dir, "work")
        os.mkdir(work)
        driver.start(case_dir, ["OrtuZyn3"], [])
        try:
            print("wine ZynMemDump.exe OrtuZyn3 -s:8 -f:OrtuZyn3.img", flush=True)
            started = time.monotonic()
            result = driver.run_tool(work, ["OrtuZyn3", "-s:8", "-f:OrtuZyn3.img"])
            took = time.monotonic() - started
        finally:
            driver.stop()
        sys.stdout.write(result.stdout.decode("latin-1").replace("\r\n", "\n"))
        print("ZynMemDump.exe exited with status %d after %.2f s (the Wine process's start "
              "included)" % (result.returncode, took))
        if result.returncode != 0:
            return 1
        with open(os.path.join(work, "OrtuZyn3.img"), "rb") as f:
            image = f.read()
        if image != adapter_memory(0, SIZE):
            print("MISMATCH: OrtuZyn3.img (%d bytes) differs from the adapter's memory" % len(image))
            return 1
        print("verified: OrtuZyn3.img holds the adapter's first 8 MB exactly (%d bytes), "
              "%.1f MB/s" % (len(image), SIZE / took / (1 << 20)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
