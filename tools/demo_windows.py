#!/usr/bin/env python3
"""The main job with the Windows program: ZynMemDump.exe under Wine dumps the first 8 MB of the
adapter instance OrtuZyn3, served by the stand-in kernel driver zynsim.sys in a private Wine
prefix, and the image is checked against the adapter's memory byte for byte.

    demo_windows.py --exe ZynMemDump.exe --driver-dir FOLDER   (run by tools/demo --windows)

Every step says what it does, and again while it takes long; the program's own output is shown
as it comes.
"""
import os
import sys
import tempfile
import time

from harness import entry
from harness.facts import INSTANCE, MB, adapter_memory
from harness.wine import WineDriver

MEGABYTES = 8
IMAGE = INSTANCE + ".img"


def say(line):
    print(line, flush=True)


def show(piece):
    """The program's output as it comes, with the console's line ends made the terminal's."""
    sys.stdout.write(piece.decode("latin-1").replace("\r\n", "\n").replace("\r", ""))
    sys.stdout.flush()


def main():
    parser = entry.arguments(__doc__, "--exe", "--driver-dir")
    options = parser.parse_args()

    driver = WineDriver(os.path.abspath(options.exe), os.path.abspath(options.driver_dir),
                        progress=say)
    with driver.session(), tempfile.TemporaryDirectory(prefix="zyn-demo-") as case_dir, \
            driver.serving(case_dir, [INSTANCE], []):
        work = os.path.join(case_dir, "work")
        os.mkdir(work)
        args = [INSTANCE, "-s:%d" % MEGABYTES, "-f:" + IMAGE]
        say("running: wine ZynMemDump.exe %s" % " ".join(args))
        started = time.monotonic()
        result = driver.run_tool(work, args, on_output=show)
        took = time.monotonic() - started
        say("ZynMemDump.exe exited with status %d after %.2f s (the Wine process's start "
            "included)" % (result.returncode, took))
        if result.returncode != 0:
            return 1
        with open(os.path.join(work, IMAGE), "rb") as f:
            image = f.read()
        if image != adapter_memory(0, MEGABYTES * MB):
            say("MISMATCH: %s (%d bytes) differs from the adapter's memory" % (IMAGE, len(image)))
            return 1
        say("verified: %s holds the adapter's first %d MB exactly (%d bytes), %.1f MB/s"
            % (IMAGE, MEGABYTES, len(image), MEGABYTES / took))
    return 0


if __name__ == "__main__":
    entry.main(main)
