#!/usr/bin/env python3
"""The main job, run by tools/demo: ZynMemDump dumps the first 8 MB of the adapter instance
OrtuZyn3 and the image is checked against the adapter's memory byte for byte.

    demo_dump.py --tool build/demo/app/ZynMemDump --sim build/demo/standin/zyn-adapter-sim \\
        --images build/demo-image
    demo_dump.py --windows --tool build/win32/app/ZynMemDump.exe \\
        --driver-dir build/win32/standin/wine-driver --images build/demo-image-windows

On Linux the simulated adapter serves 16 MB of random memory. Under Wine, ZynMemDump.exe runs
against the stand-in kernel driver zynsim.sys and its built-in memory in a private Wine prefix.
Either way the image and the adapter's memory stay in the --images folder to look at. Every
step says what it does, and again while it takes long; the program's own output is shown as it
comes. The exit statuses are tools/demo's (its header lists them).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from zynrun.errors import Missing, SetupFailed, leave_on_signals
from zynrun.host import simulator
from zynrun.memory import adapter_memory
from zynrun.tool import run_shown
from zynrun.wine import WineSession
from zynrun.zynsim import Zynsim

INSTANCE = "OrtuZyn3"
MB = 1 << 20
MEGABYTES = 8
IMAGE = INSTANCE + ".img"
MEMORY = "adapter-memory.bin"
MEMORY_BYTES = 16 * MB  # all the simulated adapter has
# The exit statuses, as tools/demo's header and the README name them.
VERIFIED, FAILED, USAGE, MISSING, NOT_SET_UP = 0, 1, 2, 3, 4


def say(line):
    print(line, flush=True)


def show(piece):
    """The program's output as it comes, with a console's line ends made the terminal's."""
    sys.stdout.write(piece.decode("latin-1").replace("\r\n", "\n").replace("\r", ""))
    sys.stdout.flush()


def linux_dump(options, work, args):
    """The dump against zyn-adapter-sim serving 16 MB of random memory, kept in `work`: (the
    tool's status, the bytes the image must hold)."""
    memory = os.path.join(work, MEMORY)
    with open(memory, "wb") as f:
        f.write(os.urandom(MEMORY_BYTES))
    with open(memory, "rb") as f:
        want = f.read(MEGABYTES * MB)
    say("starting the simulated adapter %s with 16 MB of random memory" % INSTANCE)
    with simulator(options.sim, ["--image", memory], [INSTANCE]) as env:
        return run_dump(options, work, [options.tool, *args], env), want


def windows_dump(options, work, args):
    """The dump under Wine against zynsim.sys and its built-in memory, whose part the dump reads
    is written to `work` to compare the image with: (the tool's status, that part)."""
    want = adapter_memory(0, MEGABYTES * MB)
    with open(os.path.join(work, MEMORY), "wb") as f:
        f.write(want)
    with WineSession("win32", progress=say) as wine, \
            tempfile.TemporaryDirectory(prefix="zyn-demo-") as scratch:
        zynsim = Zynsim(wine, options.driver_dir, note=say)
        zynsim.start(scratch, [INSTANCE])
        status = run_dump(options, work, [wine.wine, options.tool, *args], wine.env)
        zynsim.stop()
    return status, want


def run_dump(options, work, command, env):
    say("running: %s %s   (in %s)" % (os.path.basename(options.tool), " ".join(command[-3:]),
                                      work))
    started = time.monotonic()
    status = run_shown(command, work, env, show)
    options.took = time.monotonic() - started
    say("%s exited with status %d after %.2f s%s"
        % (os.path.basename(options.tool), status, options.took,
           " (the Wine process's start included)" if options.windows else ""))
    return status


def how_to_look(images, memory_is):
    say("\nThe image and the adapter's memory are in %s:\n"
        "  %-19s the dump\n"
        "  %-19s %s\n"
        "To look at them:\n"
        "  cmp -n %d %s %s && echo same\n"
        "  od -A x -t x1z %s | head"
        % (images, IMAGE, MEMORY, memory_is, MEGABYTES * MB, os.path.join(images, MEMORY),
           os.path.join(images, IMAGE), os.path.join(images, IMAGE)))


def dump_and_check(options):
    work = os.path.abspath(options.images)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    args = [INSTANCE, "-s:%d" % MEGABYTES, "-f:" + IMAGE]
    status, want = (windows_dump if options.windows else linux_dump)(options, work, args)
    if status != 0:
        say("FAILED: ZynMemDump did not complete the dump (status %d, its message above)" % status)
        return FAILED
    with open(os.path.join(work, IMAGE), "rb") as f:
        image = f.read()
    if image != want:
        say("FAILED: %s (%d bytes) differs from the adapter's memory" % (IMAGE, len(image)))
        return FAILED
    say("verified: %s holds the adapter's first %d MB exactly (%d bytes), %.1f MB/s"
        % (IMAGE, MEGABYTES, len(image), MEGABYTES / options.took))
    how_to_look(work, "the stand-in driver's first %d MB" % MEGABYTES if options.windows
                else "the simulated adapter's 16 MB")
    return VERIFIED


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows", action="store_true",
                        help="ZynMemDump.exe under Wine against zynsim.sys")
    parser.add_argument("--tool", required=True, help="ZynMemDump (ZynMemDump.exe with --windows)")
    parser.add_argument("--sim", help="the zyn-adapter-sim program")
    parser.add_argument("--driver-dir", help="with --windows: the folder of zynsim.sys")
    parser.add_argument("--images", required=True,
                        help="the folder that keeps the image and the adapter's memory")
    options = parser.parse_args()
    if (options.driver_dir if options.windows else options.sim) is None:
        parser.error("--driver-dir is needed with --windows" if options.windows
                     else "--sim is needed")
    leave_on_signals()
    try:
        return dump_and_check(options)
    except Missing as missing:
        say("The demo cannot run here: %s.\nTo install it, run as root: %s"
            % (missing.what, missing.mend))
        return MISSING
    except SetupFailed as failure:
        say("The demo could not set up the adapter's stand-in: %s" % failure)
        return NOT_SET_UP


if __name__ == "__main__":
    sys.exit(main())
