#!/usr/bin/env python3
"""The main job, run by tools/demo: ZynMemDump dumps the first 8 MB of the adapter instance
OrtuZyn3 and the image is checked against the adapter's memory byte for byte.

    demo_dump.py --tool build/demo/app/ZynMemDump --sim build/demo/standin/zyn-adapter-sim \\
        --images build/demo-image
    demo_dump.py --platform windows --exe build/win32/app/ZynMemDump.exe \\
        --driver-dir build/win32/standin/wine-driver

On Linux the simulated adapter serves 16 MB of random memory, and the image and that memory stay
in the --images folder to look at. Under Wine, ZynMemDump.exe runs against the stand-in kernel
driver zynsim.sys and its built-in memory in a private Wine prefix. Every step says what it does,
and again while it takes long; the program's own output is shown as it comes.
"""
import os
import shutil
import sys
import tempfile
import time

from harness import entry
from harness.cli import add_driver_arguments, driver_from_arguments
from harness.facts import INSTANCE, MB, adapter_memory

MEGABYTES = 8
IMAGE = INSTANCE + ".img"
MEMORY = "adapter-memory.bin"
MEMORY_BYTES = 16 * MB  # all the simulated adapter has


def say(line):
    print(line, flush=True)


def show(piece):
    """The program's output as it comes, with a console's line ends made the terminal's."""
    sys.stdout.write(piece.decode("latin-1").replace("\r\n", "\n").replace("\r", ""))
    sys.stdout.flush()


def linux_memory(images):
    """16 MB of random adapter memory in the images folder: the simulator's options, and the
    bytes the image must hold."""
    shutil.rmtree(images, ignore_errors=True)
    os.makedirs(images)
    memory = os.path.join(images, MEMORY)
    with open(memory, "wb") as f:
        f.write(os.urandom(MEMORY_BYTES))
    say("starting the simulated adapter %s with 16 MB of random memory" % INSTANCE)
    with open(memory, "rb") as f:
        return ["--image", memory], f.read(MEGABYTES * MB)


def how_to_look(images):
    say("\nThe image and the adapter's memory are in %s:\n"
        "  %-19s the dump\n"
        "  %-19s the simulated adapter's 16 MB\n"
        "To look at them:\n"
        "  cmp -n %d %s %s && echo same\n"
        "  xxd %s | head"
        % (images, IMAGE, MEMORY, MEGABYTES * MB, os.path.join(images, MEMORY),
           os.path.join(images, IMAGE), os.path.join(images, IMAGE)))


def main():
    parser = entry.arguments(__doc__)
    add_driver_arguments(parser)
    parser.add_argument("--images", help="linux: the folder that keeps the image and the memory")
    options = parser.parse_args()
    linux = options.platform == "linux"
    if linux and options.images is None:
        parser.error("--images is needed for linux")

    driver = driver_from_arguments(parser, options, progress=say)
    with driver.session(), tempfile.TemporaryDirectory(prefix="zyn-demo-") as case_dir:
        if linux:
            work = os.path.abspath(options.images)
            faults, want = linux_memory(work)
        else:
            work = os.path.join(case_dir, "work")
            os.mkdir(work)
            faults, want = [], adapter_memory(0, MEGABYTES * MB)
        with driver.serving(case_dir, [INSTANCE], faults):
            args = [INSTANCE, "-s:%d" % MEGABYTES, "-f:" + IMAGE]
            say("running: %s %s   (in %s)" % (os.path.basename(options.tool), " ".join(args), work))
            started = time.monotonic()
            result = driver.run_tool(work, args, on_output=show)
            took = time.monotonic() - started
        say("%s exited with status %d after %.2f s%s"
            % (os.path.basename(options.tool), result.returncode, took,
               "" if linux else " (the Wine process's start included)"))
        if result.returncode != 0:
            return 1
        with open(os.path.join(work, IMAGE), "rb") as f:
            image = f.read()
        if image != want:
            say("MISMATCH: %s (%d bytes) differs from the adapter's memory" % (IMAGE, len(image)))
            return 1
        say("verified: %s holds the adapter's first %d MB exactly (%d bytes), %.1f MB/s"
            % (IMAGE, MEGABYTES, len(image), MEGABYTES / took))
    if linux:
        how_to_look(work)
    return 0


if __name__ == "__main__":
    entry.main(main)
