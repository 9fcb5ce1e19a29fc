#!/usr/bin/env python3
"""The fault matrix: the real ZynMemDump against its driver under many faults, on either platform.

Every run must end with exactly the right one message and exit status, and the output file
must hold exactly the adapter bytes delivered before the fault. The runs go through the same
drivers, checks and report as the end-to-end table (run_cases.py): on "linux" the host build
against zyn-adapter-sim, on "windows" ZynMemDump.exe under Wine against zynsim.sys.
"""
import argparse
import fcntl
import os
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import run_cases  # noqa: E402
from run_cases import (Report, adapter_memory, case_folder, check_case, check_run,  # noqa: E402
                       driver_session, expected_stdout)

MB = 1 << 20
CHUNK = 8192
OUT = "ZynMemDump.out"

# Under Wine every vanishing costs a service start and stop: the first requests, the middle and
# the end of a 1 MB dump. The simulator exits in no time, so Linux takes every request.
VANISH_AFTER = {"linux": range(1, MB // CHUNK + 1), "windows": (1, 2, 64, 127, 128)}
# A path that is the full device: Linux names it; Wine maps drive Z: to the root folder.
DEV_FULL = {"linux": "/dev/full", "windows": r"Z:\dev\full"}
# The device that takes every byte, as each platform names it.
DEV_NULL = {"linux": "/dev/null", "windows": "NUL"}
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def reading(megabytes, start):
    return "\nReading %dMB starting at 0x%08x from OrtuZyn3" % (megabytes, start)


def marks(count):
    return {"repeat": ".", "count": count}


def read_error(address):
    return "ERROR: Unable to read 8192 bytes at 0x%08x from adapter OrtuZyn3!\n" % address


def write_error(name):
    return "ERROR: Writing to file %s!\n" % name


def open_error(name):
    return "ERROR: Unable to open file %s for writing!\n" % name


class HeldRun:
    """The tool started with its stdout in a pipe of one page that the test reads only when it
    chooses. Once the pipe is full the tool waits in its next message, with its output file
    open: whatever the test does meanwhile happens in the middle of the dump, with no timing."""

    def __init__(self, driver, case_dir, work, args):
        self.reader, writer = os.pipe()
        self.page = fcntl.fcntl(writer, F_SETPIPE_SZ, 4096)
        with open(os.path.join(case_dir, "held.err"), "wb") as err:
            self.process = subprocess.Popen(driver.tool_command(args), cwd=work, env=driver.env,
                                            stdin=subprocess.DEVNULL, stdout=writer, stderr=err)
        os.close(writer)
        self.taken = b""

    def take(self, count):
        """Reads until `count` bytes of stdout have been taken in all, or stdout ends."""
        while len(self.taken) < count:
            piece = os.read(self.reader, count - len(self.taken))
            if not piece:
                break
            self.taken += piece
        return self.taken

    def finish(self):
        """Reads stdout to its end and waits for the tool: its CompletedProcess."""
        try:
            while True:
                piece = os.read(self.reader, 65536)
                if not piece:
                    break
                self.taken += piece
            status = self.process.wait(timeout=run_cases.TOOL_SECONDS)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            os.close(self.reader)
        return subprocess.CompletedProcess(self.process.args, status, self.taken)


def run(driver, case):
    with case_folder() as case_dir:
        return case["name"], check_case(case, driver, case_dir)


def driver_vanishing(driver):
    """The driver goes away right after answering request n of a 1 MB dump."""
    for n in VANISH_AFTER[driver.platform]:
        end = "done\n" if n == MB // CHUNK else read_error(n * CHUNK)  # the last answer completes it
        yield run(driver, {
            "name": "driver vanishes after request %d" % n,
            "args": ["OrtuZyn3", "-s:1"], "driver": ["--exit-after", str(n)],
            "stdout": [reading(1, 0), marks(n), end], "status": 0 if n == MB // CHUNK else 1,
            "files": {OUT: {"adapter": [0, n * CHUNK]}}})


def short_deliveries(driver):
    """Every request delivers at most `limit` bytes; the next asks for the rest."""
    for limit in (4095, 4096, 8191):
        yield run(driver, {
            "name": "deliveries of %d bytes" % limit,
            "args": ["OrtuZyn3", "-a:0x200000", "-s:1"], "driver": ["--deliver", str(limit)],
            "stdout": [reading(1, 0x200000), marks(-(-MB // limit)), "done\n"], "status": 0,
            "files": {OUT: {"adapter": [0x200000, MB]}}})
    # One byte at a time would take a million requests; the first 5000 show the arithmetic.
    yield run(driver, {
        "name": "deliveries of 1 byte",
        "args": ["OrtuZyn3", "-a:0x123", "-s:1"], "driver": ["--deliver", "1", "--fail-at", "5001"],
        "stdout": [reading(1, 0x123), marks(5000), read_error(0x123 + 5000)], "status": 1,
        "files": {OUT: {"adapter": [0x123, 5000]}},
        "requests": [[0x123 + i, min(CHUNK, MB - i)] for i in range(5001)]})


def full_disk(driver):
    """The output file may grow only to `limit` bytes; writing past it fails. Then a file that
    is the full device, which takes no byte at all."""
    for limit in (0, 1, CHUNK, 100000, MB - 1, MB):
        if limit >= MB:
            stdout, status = [reading(1, 0), marks(MB // CHUNK), "done\n"], 0
        else:
            stdout, status = [reading(1, 0), marks(limit // CHUNK), write_error(OUT)], 1
        yield run(driver, {
            "name": "disk full at byte %d" % limit,
            "args": ["OrtuZyn3", "-s:1"], "start": {"file_size_limit": limit},
            "stdout": stdout, "status": status, "files": {OUT: {"adapter": [0, min(limit, MB)]}}})
    full = DEV_FULL[driver.platform]
    yield run(driver, {
        "name": "output to %s" % full, "args": ["OrtuZyn3", "-f:" + full],
        "stdout": [reading(4, 0), write_error(full)], "status": 1})


def whole_dump_despite(label, start):
    """A 1 MB dump whose messages may not reach stdout: the image and the status stay exact."""
    return {"name": label, "args": ["OrtuZyn3", "-s:1", "-f:img.bin"], "start": start,
            "stdout": [] if 1 in start.get("closed", ()) else
            [reading(1, 0), marks(MB // CHUNK), "done\n"],
            "status": 0, "files": {"img.bin": {"adapter": [0, MB]}}}


def standard_streams(driver):
    """The tool started without stdout, and with a stdout pipe whose reader quits after 10
    bytes: messages that cannot be shown are lost, the image and the exit status are exact."""
    yield run(driver, whole_dump_despite("stdout closed", {"closed": [1]}))
    yield run(driver, whole_dump_despite("stdout a pipe closed after 10 bytes", {"pipe_read": 10}))


def host_streams(driver):
    """Standard streams as only a Linux process meets them: started without stdin and stdout,
    and an output FIFO whose reader quits."""
    yield run(driver, whole_dump_despite("stdin and stdout closed", {"closed": [0, 1]}))

    # The reader takes two chunks and 100 bytes, then quits. With the pipe holding one page,
    # the third chunk cannot be all written before the reader is gone.
    wanted = 2 * CHUNK + 100
    with case_folder() as case_dir:
        work = os.path.join(case_dir, "work")
        os.mkdir(work)
        fifo = os.path.join(work, "out.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        keeper = os.open(fifo, os.O_WRONLY)  # so that reads wait for the tool's bytes
        os.set_blocking(reader, True)
        page = fcntl.fcntl(reader, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        assert wanted % CHUNK + page < CHUNK, "pipe of %d bytes" % page
        received = bytearray()

        def take():
            try:
                while len(received) < wanted:
                    piece = os.read(reader, wanted - len(received))
                    if not piece:
                        break
                    received.extend(piece)
            finally:
                os.close(reader)
        driver.start(case_dir, ["OrtuZyn3"], [])
        taker = threading.Thread(target=take)
        taker.start()
        try:
            result = driver.run_tool(work, ["OrtuZyn3", "-s:1", "-f:out.fifo"])
        finally:
            os.close(keeper)  # the tool is gone: a reader still waiting sees the end
            taker.join()
            driver.stop()
        problems = check_run({"stdout": [reading(1, 0), marks(2), write_error("out.fifo")],
                              "status": 1}, driver, work, result)
        if bytes(received) != adapter_memory(0, wanted):
            problems.append("the reader got %d bytes, want the adapter's first %d"
                            % (len(received), wanted))
        yield "output FIFO whose reader quits", problems


def unwritable_folder(driver):
    """A folder the tool may not write in: the file is not created and no adapter is opened."""
    yield run(driver, {
        "name": "output folder not writable",
        "prepare": lambda work: os.mkdir(os.path.join(work, "locked"), 0o555),
        "args": ["OrtuZyn3", "-f:locked/img.bin"], "start": {"unprivileged": True},
        "stdout": ["ERROR: Unable to open file locked/img.bin for writing!\n"], "status": 1,
        "files": {"locked/img.bin": {"absent": True}}, "opens": []})


def concurrent_dumps(driver):
    """Two dumps of one adapter at once; each handle counts its own requests."""
    for label, options, size, good in (
            ("two dumps at once", [], 8, None),
            ("two dumps at once, each failing at its request 100", ["--fail-at", "100"], 4, 99)):
        names = ("one.bin", "two.bin")
        if good is None:
            stdout, status, kept = [reading(8, 0), marks(1024), "done\n"], 0, 8 * MB
        else:
            stdout, status, kept = [reading(4, 0), marks(good), read_error(good * CHUNK)], 1, good * CHUNK
        with case_folder() as case_dir:
            work = os.path.join(case_dir, "work")
            os.mkdir(work)
            results = {}

            def dump(name):
                results[name] = driver.run_tool(work, ["OrtuZyn3", "-f:" + name, "-s:%d" % size])
            driver.start(case_dir, ["OrtuZyn3"], options)
            try:
                threads = [threading.Thread(target=dump, args=(name,)) for name in names]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
            finally:
                driver.stop()
            problems = []
            for name in names:
                case = {"stdout": stdout, "status": status, "files": {name: {"adapter": [0, kept]}}}
                problems += ["%s: %s" % (name, p) for p in check_run(case, driver, work, results[name])]
            yield label, problems


def run_held(driver, case_dir, work, delivery, args, meanwhile):
    """Serves OrtuZyn3 delivering at most `delivery` bytes a request, starts the tool with `args`
    as a HeldRun and calls meanwhile(held) while it is held mid-dump; then lets the tool finish.
    Returns the HeldRun, the tool's CompletedProcess and what `meanwhile` returned."""
    driver.start(case_dir, ["OrtuZyn3"], ["--deliver", str(delivery)])
    try:
        held = HeldRun(driver, case_dir, work, args)
        try:
            during = meanwhile(held)
        finally:
            result = held.finish()
    finally:
        driver.stop()
    return held, result, during


# A first dump of 1 MB in deliveries of 128 bytes prints 8192 marks: far more than the one page
# its stdout pipe holds, so it is still mid-dump, holding its file, while a second one runs.
# The second dumps another stretch, so that any byte of it in the first's file shows.
HELD_DELIVERY = 128
HELD_MARKS = MB // HELD_DELIVERY
SECOND_START = 0x400000

# Two dumps at once: (name, the first's file, the second's, whether the second is refused); a
# file named per platform is a dict. The platform's share rule refuses a second writer of a
# file, but not of a device.
SECOND_WRITER = (
    ("two dumps into one file", OUT, OUT, True),
    ("two dumps into two files", "one.bin", "two.bin", False),
    ("two dumps to the null device", DEV_NULL, DEV_NULL, False),
)


def whole_dump(driver, start, name):
    """The case of a complete 1 MB dump from `start` into file `name`, in deliveries of
    HELD_DELIVERY bytes."""
    files = {} if name == DEV_NULL[driver.platform] else {name: {"adapter": [start, MB]}}
    return {"stdout": [reading(1, start), marks(HELD_MARKS), "done\n"], "status": 0,
            "files": files}


def second_writer(driver):
    """A second dump while a first one holds its output file: refused with the open-file message
    before it touches the file or the adapter when both name one file, and exact otherwise."""
    header = expected_stdout([reading(1, 0)], driver.line_end)
    for label, first_file, second_file, refused in SECOND_WRITER:
        first_file, second_file = (name[driver.platform] if isinstance(name, dict) else name
                                   for name in (first_file, second_file))

        def second_run(first):
            first.take(len(header))  # the Reading line comes after the file is open
            return driver.run_tool(work, ["OrtuZyn3", "-a:%#x" % SECOND_START, "-s:1",
                                          "-f:" + second_file])
        with case_folder() as case_dir:
            work = os.path.join(case_dir, "work")
            os.mkdir(work)
            first, first_result, second = run_held(
                driver, case_dir, work, HELD_DELIVERY, ["OrtuZyn3", "-s:1", "-f:" + first_file],
                second_run)
            problems = ["first: " + p for p in check_run(whole_dump(driver, 0, first_file),
                                                         driver, work, first_result)]
            problems += ["second: " + p for p in check_run(
                {"stdout": [open_error(second_file)], "status": 1} if refused else
                whole_dump(driver, SECOND_START, second_file), driver, work, second)]
            opens, _ = driver.seen()
            if len(opens) != (1 if refused else 2):
                problems.append("adapter opens %r" % opens)
            if first.page >= len(header) + HELD_MARKS:
                problems.append("a stdout pipe of %d bytes cannot hold the first dump" % first.page)
            yield label, problems


# Signals that cut a dump short: Ctrl+C, an ending session, a kill. Under Wine too, the tool's
# process is the one that `wine` starts, and each of them reaches it.
INTERRUPTIONS = (signal.SIGINT, signal.SIGTERM, signal.SIGKILL)
CUT_DELIVERY = 1000
CUT_AFTER_MARKS = 300


def interrupted_dumps(driver):
    """A dump with short deliveries killed in the middle: the file holds the bytes of every mark
    shown, or one chunk more (written, its mark not yet shown), and each of them is the
    adapter's."""
    header = expected_stdout([reading(8, 0)], driver.line_end)
    for signum in INTERRUPTIONS:
        def interrupt(run):
            run.take(len(header) + CUT_AFTER_MARKS)
            run.process.send_signal(signum)
        with case_folder() as case_dir:
            work = os.path.join(case_dir, "work")
            os.mkdir(work)
            _, result, _ = run_held(driver, case_dir, work, CUT_DELIVERY, ["OrtuZyn3", "-s:8"],
                                    interrupt)
            problems = []
            shown = result.stdout[len(header):]
            if not result.stdout.startswith(header) or shown.strip(b".") \
                    or len(shown) < CUT_AFTER_MARKS:
                problems.append("stdout %r..., want the Reading line and marks"
                                % result.stdout[:100])
            # Under Wine the status is Wine's own (0 after SIGINT), never the tool's.
            if driver.platform == "linux" and result.returncode != -signum:
                problems.append("exit status %d, want the end by %s"
                                % (result.returncode, signum.name))
            with open(os.path.join(work, OUT), "rb") as image:
                got = image.read()
            allowed = (len(shown) * CUT_DELIVERY, (len(shown) + 1) * CUT_DELIVERY)
            if len(got) not in allowed:
                problems.append("%d bytes after %d marks, want %d or %d"
                                % (len(got), len(shown), *allowed))
            if got != adapter_memory(0, len(got)):
                problems.append("bytes that are not the adapter's")
            yield "%s in the middle of a dump" % signum.name, problems


# Every group of faults and the platforms it runs on. Linux only:
# - host_streams: in a process started without descriptors 0 and 1, Wine's loader opens the
#   current folder on 0 and its server connection on 1 and takes them for the standard handles
#   (the first message goes to the server, the run ends early with an empty image), and Windows
#   starts no process that way; a FIFO is a Linux file;
# - the locked folder: a folder's mode holds only for a user without root's capabilities, which
#   HostDriver drops;
# - two dumps at once: WineDriver keeps one tool output per case.
BOTH = ("linux", "windows")
SCENARIOS = {
    "driver_vanishing": (driver_vanishing, BOTH),
    "short_deliveries": (short_deliveries, BOTH),
    "full_disk": (full_disk, BOTH),
    "standard_streams": (standard_streams, BOTH),
    "host_streams": (host_streams, ("linux",)),
    "unwritable_folder": (unwritable_folder, ("linux",)),
    "concurrent_dumps": (concurrent_dumps, ("linux",)),
    "second_writer": (second_writer, BOTH),
    "interrupted_dumps": (interrupted_dumps, BOTH),
}
# The groups that also run in the 64-bit prefix (--wine-arch win64), where the same program runs
# under WoW64: the share rule and the ends of a process are the platform's own there as well.
IN_64_BIT_PREFIX = ("second_writer", "interrupted_dumps")


def runs_here(name, platforms, options):
    """Whether group `name` runs on the platform and in the prefix that the options name."""
    if options.platform not in platforms:
        return False
    return (options.platform != "windows" or options.wine_arch == "win32"
            or name in IN_64_BIT_PREFIX)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    run_cases.add_driver_arguments(parser)
    parser.add_argument("--only", choices=sorted(SCENARIOS), help="run just this group of faults")
    parser.add_argument("--list", action="store_true",
                        help="print the groups that run on the platform, one a line, and stop")
    options = parser.parse_args()
    chosen = [name for name, (_, platforms) in SCENARIOS.items()
              if runs_here(name, platforms, options) and options.only in (None, name)]
    if options.list:
        print("\n".join(chosen))
        return 0
    if not chosen:
        print("%s does not run on %s" % (options.only, options.platform))
        return 2

    driver = run_cases.driver_from_arguments(parser, options)
    if driver is None:
        return 1
    report = Report(driver)
    with driver_session(driver):
        for name in chosen:
            for case_name, problems in SCENARIOS[name][0](driver):
                report.add(case_name, problems)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
