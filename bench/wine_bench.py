#!/usr/bin/env python3
"""wine_bench.py [--build DIR] [-r REPETITIONS] [--arch win32|win64]...: the Windows program's
8 MB dump under Wine, against the stand-in driver, as ratios to a bare request loop.

In each prefix (a 32-bit one with the 32-bit driver; a 64-bit one, where the 32-bit programs run
under WoW64 beside the 64-bit driver) it runs, per repetition and each as a fresh Wine process
with standard output into a new file:

  * ZynMemDump.exe dumping 8 MB (1024 requests of 8192 bytes),
  * zyn-bare-loop.exe sending the same 1024 requests to the same driver and writing the same
    bytes, with no console output,
  * zyn-bare-loop.exe --marks, the same printing and flushing one "." per request,
  * zyn-bare-loop.exe with nothing to read: what starting a program under Wine costs,

and prints the medians as `name: value` lines, each name prefixed with the prefix's
architecture. Run by hand; nothing here is a test or has a pass mark. The driver keeps no log
while it is measured.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The run module, beside the demos in tools/: the Wine session and the stand-in driver's service.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zynrun.errors import Missing, leave_on_signals  # noqa: E402
from zynrun.limits import TOOL_RUN  # noqa: E402
from zynrun.memory import adapter_memory  # noqa: E402
from zynrun.wine import ARCHES, WineSession  # noqa: E402
from zynrun.zynsim import Zynsim, driver_folder  # noqa: E402

INSTANCE = "ZynBench0"
CHUNK = 8192  # the most one request of the tool asks for
DUMP_BYTES = 8 << 20
REQUESTS = DUMP_BYTES // CHUNK


class Runs:
    """Runs programs in one Wine session and times them."""

    def __init__(self, wine, scratch):
        self.wine = wine
        self.scratch = scratch
        self.work = os.path.join(scratch, "work")
        os.mkdir(self.work)

    def run(self, program, *args, output=None):
        """(wall seconds, CPU seconds of the program's own process); its output file is made
        anew each time."""
        if output is not None and os.path.exists(os.path.join(self.work, output)):
            os.remove(os.path.join(self.work, output))
        # A blocking wait, timed out by a timer: subprocess's own timeout polls the child at
        # intervals of up to 50 ms, which would round every time up to the next interval.
        with open(os.path.join(self.scratch, "stdout"), "wb") as out:
            started = time.perf_counter()
            child = subprocess.Popen([self.wine.wine, program, *args], cwd=self.work,
                                     env=self.wine.env, stdout=out, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
            timer = threading.Timer(TOOL_RUN, child.kill)
            timer.start()
            _, wait_status, usage = os.wait4(child.pid, 0)
            seconds = time.perf_counter() - started
            timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(wait_status)
        if child.returncode != 0:
            raise RuntimeError("%s %s exited with %d" % (program, " ".join(args), child.returncode))
        return seconds, usage.ru_utime + usage.ru_stime

    def stdout(self):
        with open(os.path.join(self.scratch, "stdout"), "rb") as out:
            return out.read()

    def file(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()


def measure(build, arch, repetitions):
    tool = os.path.join(build, "app", "ZynMemDump.exe")
    loop = os.path.join(build, "bench", "zyn-bare-loop.exe")
    with WineSession(arch) as wine, tempfile.TemporaryDirectory(prefix="zyn-bench-") as scratch:
        # The driver keeps no log while it is measured.
        Zynsim(wine, driver_folder(build, arch), note=print).start(scratch, [INSTANCE])
        runs = Runs(wine, scratch)
        programs = {
            "tool": (tool, INSTANCE, "-s:8", "-f:tool.out"),
            "bare_loop": (loop, INSTANCE, "loop.out", str(DUMP_BYTES)),
            "bare_loop_with_marks": (loop, "--marks", INSTANCE, "loop.out", str(DUMP_BYTES)),
            "start": (loop, INSTANCE, "loop.out", "0"),
        }
        outputs = {"tool": "tool.out", "bare_loop": "loop.out", "bare_loop_with_marks": "loop.out",
                   "start": "loop.out"}

        # Once each first, to warm the caches and check that they do the same work.
        want = adapter_memory(0, DUMP_BYTES)
        runs.run(*programs["tool"], output="tool.out")
        tool_marks = runs.stdout().count(b".")
        runs.run(*programs["bare_loop_with_marks"], output="loop.out")
        loop_marks = runs.stdout().count(b".")
        if runs.file("tool.out") != want or runs.file("loop.out") != want:
            raise RuntimeError("the tool and the bare loop did not both write the 8 MB")
        if tool_marks != REQUESTS or loop_marks != REQUESTS:
            raise RuntimeError("marks: tool %d, loop %d, want %d" % (tool_marks, loop_marks,
                                                                     REQUESTS))

        # Each repetition runs all four, starting with another one each time, so that no
        # program always follows the same other.
        names = list(programs)
        times = {name: [] for name in names}
        for repetition in range(repetitions):
            for name in names[repetition % 4:] + names[:repetition % 4]:
                times[name].append(runs.run(*programs[name], output=outputs[name]))
    return times


# Figures compare runs of one repetition, which ran moments apart: the machine's load moves
# all of them alike.
def ratios(numerators, denominators):
    return statistics.median(a / b for a, b in zip(numerators, denominators))


def per_request(longer, shorter):
    """Median difference in µs per request."""
    return statistics.median((a - b) * 1e6 / REQUESTS for a, b in zip(longer, shorter))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                        "win32"),
                        help="the win32 build (default build/win32)")
    parser.add_argument("-r", "--repetitions", type=int, default=31)
    parser.add_argument("--arch", action="append", choices=ARCHES,
                        help="a prefix's architecture (default: both)")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                        help="the one CPU that every Wine process of the sessions runs on "
                             "(default: the last one this process may use)")
    parser.add_argument("--no-pin", action="store_true", help="let them run on any CPU")
    options = parser.parse_args()
    if options.repetitions < 1:
        parser.error("at least one repetition")
    build = os.path.abspath(options.build)
    # Every Wine process of a session (wineserver, winedevice.exe with the driver, the
    # programs) inherits this affinity. On one CPU a request's hand-offs between them are
    # plain switches; spread over several, each waits for another CPU to wake up, which makes
    # the round trip longer and its time vary far more than anything the programs do.
    if not options.no_pin:
        os.sched_setaffinity(0, {options.cpu})

    print("repetitions: %d" % options.repetitions)
    print("pinned_cpu: %s" % ("none" if options.no_pin else options.cpu))
    for arch in options.arch or ARCHES:
        times = measure(build, arch, options.repetitions)
        wall = {name: [t[0] for t in values] for name, values in times.items()}
        cpu = {name: [t[1] for t in values] for name, values in times.items()}
        m = {name: statistics.median(values) for name, values in wall.items()}
        figures = [
            ("dump_8mb_tool_ms", m["tool"] * 1e3),
            ("dump_8mb_bare_loop_ms", m["bare_loop"] * 1e3),
            ("dump_8mb_bare_loop_with_marks_ms", m["bare_loop_with_marks"] * 1e3),
            ("program_start_ms", m["start"] * 1e3),
            ("dump_8mb_time_ratio_tool_to_bare_loop", ratios(wall["tool"], wall["bare_loop"])),
            ("dump_8mb_time_ratio_tool_to_bare_loop_with_marks",
             ratios(wall["tool"], wall["bare_loop_with_marks"])),
            ("dump_8mb_cpu_ratio_tool_to_bare_loop_with_marks",
             ratios(cpu["tool"], cpu["bare_loop_with_marks"])),
            ("bare_loop_us_per_request", per_request(wall["bare_loop"], wall["start"])),
            ("mark_us_per_request", per_request(wall["bare_loop_with_marks"], wall["bare_loop"])),
            ("tool_extra_us_per_request", per_request(wall["tool"], wall["bare_loop_with_marks"])),
        ]
        for name, value in figures:
            print("%s_%s: %.3f" % (arch, name, value), flush=True)
    return 0


if __name__ == "__main__":
    leave_on_signals()
    try:
        sys.exit(main())
    except Missing as missing:
        sys.exit("wine_bench.py cannot run here: %s" % missing)
