#!/usr/bin/env python3
"""The main job, run by tools/demo: ZynMemDump dumps the first 8 MB of the adapter instance
OrtuZyn3 and the image is checked against the adapter's memory byte for byte.

    demo_dump.py --tool build/demo/app/ZynMemDump --sim build/demo/standin/zyn-adapter-sim \\
        --images build/demo-image
    demo_dump.py --platform windows --tool build/win32/app/ZynMemDump.exe \\
        --driver-dir build/win32/standin/wine-driver --images build/demo-image-windows

On Linux the simulated adapter serves 16 MB of random memory. Under Wine, ZynMemDump.exe runs
against the stand-in kernel driver zynsim.sys and its built-in memory in a private Wine prefix.
Either way the image and the adapter's memory stay in the --images folder to look at. Every
step says what it does, and again while it takes long; the program's own output is shown as it
comes.
"""
import os
import shutil
import sys
import tempfile
import time

from harness import entry
from harness.cli import add_rig_arguments, rig_from_arguments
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


def fresh_folder(images):
    shutil.rmtree(images, ignore_errors=True)
    os.makedirs(images)


def linux_memory(images):
    """16 MB of random adapter memory in the images folder: the simulator's options, and the
    bytes the image must hold."""
    memory = os.path.join(images, MEMORY)
    with open(memory, "wb") as f:
        f.write(os.urandom(MEMORY_BYTES))
    say("starting the simulated adapter %s with 16 MB of random memory" % INSTANCE)
    with open(memory, "rb") as f:
        return ["--image", memory], f.read(MEGABYTES * MB)


def windows_memory(images):
    """The stand-in driver's built-in memory, which takes no options: the part the dump reads,
    written to the images folder to compare the image with."""
    want = adapter_memory(0, MEGABYTES * MB)
    with open(os.path.join(images, MEMORY), "wb") as f:
        f.write(want)
    return [], want


def how_to_look(images, memory_is):
    say("\nThe image and the adapter's memory are in %s:\n"
        "  %-19s the dump\n"
        "  %-19s %s\n"
        "To look at them:\n"
        "  cmp -n %d %s %s && echo same\n"
        "  od -A x -t x1z %s | head"
        % (images, IMAGE, MEMORY, memory_is, MEGABYTES * MB, os.path.join(images, MEMORY),
           os.path.join(images, IMAGE), os.path.join(images, IMAGE)))


def main():
    parser = entry.arguments(__doc__)
    add_rig_arguments(parser)
    parser.add_argument("--images", required=True,
                        help="the folder that keeps the image and the adapter's memory")
    options = parser.parse_args()
    linux = options.platform == "linux"

    rig = rig_from_arguments(parser, options, progress=say)
    work = os.path.abspath(options.images)
    with rig.session(), tempfile.TemporaryDirectory(prefix="zyn-demo-") as case_dir:
        fresh_folder(work)
        faults, want = linux_memory(work) if linux else windows_memory(work)
        with rig.serving(case_dir, [INSTANCE], faults):
            args = [INSTANCE, "-s:%d" % MEGABYTES, "-f:" + IMAGE]
            say("running: %s %s   (in %s)" % (os.path.basename(options.tool), " ".join(args), work))
            started = time.monotonic()
            result = rig.run_tool(work, args, on_output=show)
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
    how_to_look(work, "the simulated adapter's 16 MB" if linux
                else "the stand-in driver's first %d MB" % MEGABYTES)
    return 0


if __name__ == "__main__":
    entry.main(main)
