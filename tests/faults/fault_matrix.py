#!/usr/bin/env python3
"""The fault matrix: the real ZynMemDump against zyn-adapter-sim under many faults.

Every run must end with exactly the right one message and exit status, and the output file
must hold exactly the adapter bytes delivered before the fault.
"""
import argparse
import fcntl
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_cases import HostDriver, adapter_memory  # noqa: E402

MB = 1 << 20
CHUNK = 8192


def reading(megabytes, start):
    return b"\nReading %dMB starting at 0x%08x from OrtuZyn3" % (megabytes, start)


def read_error(address):
    return b"ERROR: Unable to read 8192 bytes at 0x%08x from adapter OrtuZyn3!\n" % address


def write_error(name):
    return b"ERROR: Writing to file %s!\n" % name.encode()


class Run:
    """One simulator and the tool runs against it, in a folder of their own."""

    def __init__(self, tool, sim, driver_options=()):
        self.dir = tempfile.mkdtemp(prefix="zyn-faults-")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        self.driver = HostDriver(tool, sim)
        self.driver.start(self.dir, ["OrtuZyn3"], list(driver_options))

    def tool(self, args, preexec=None, wrapper=()):
        return subprocess.run([*wrapper, self.driver.tool, *args], cwd=self.work, env=self.driver.env,
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300,
                              preexec_fn=preexec)

    def file(self, name):
        path = os.path.join(self.work, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        self.driver.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def expect(problems, label, got, want):
    if got != want:
        if isinstance(got, bytes) and len(got) > 300:
            got, want = got[:120] + b"...(%d bytes)" % len(got), want[:120] + b"...(%d bytes)" % len(want)
        problems.append("%s: got %r, want %r" % (label, got, want))


def check(run, result, stdout, status, name, contents):
    problems = []
    expect(problems, "stdout", result.stdout, stdout)
    expect(problems, "status", result.returncode, status)
    got = run.file(name)
    if contents is None:
        expect(problems, name + " exists", got is not None, False)
    elif got != contents:
        problems.append("%s: %s bytes, want %d" % (name, None if got is None else len(got), len(contents)))
    return problems


def driver_vanishing(tool, sim):
    """The driver exits right after answering request n, for every n of a 1 MB dump."""
    for n in range(1, MB // CHUNK + 1):
        run = Run(tool, sim, ["--exit-after", str(n)])
        try:
            result = run.tool(["OrtuZyn3", "-s:1"])
            if n == MB // CHUNK:  # the last answer completes the dump
                stdout, status = reading(1, 0) + b"." * n + b"done\n", 0
            else:
                stdout, status = reading(1, 0) + b"." * n + read_error(n * CHUNK), 1
            yield "driver vanishes after request %d" % n, check(
                run, result, stdout, status, "ZynMemDump.out", adapter_memory(0, n * CHUNK))
        finally:
            run.close()


def short_deliveries(tool, sim):
    """Every request delivers at most `limit` bytes; the next asks for the rest."""
    for limit in (4095, 4096, 8191):
        run = Run(tool, sim, ["--deliver", str(limit)])
        try:
            result = run.tool(["OrtuZyn3", "-a:0x200000", "-s:1"])
            requests = -(-MB // limit)
            yield "deliveries of %d bytes" % limit, check(
                run, result, reading(1, 0x200000) + b"." * requests + b"done\n", 0, "ZynMemDump.out",
                adapter_memory(0x200000, MB))
        finally:
            run.close()
    # One byte at a time would take a million requests; the first 5000 show the arithmetic.
    run = Run(tool, sim, ["--deliver", "1", "--fail-at", "5001"])
    try:
        result = run.tool(["OrtuZyn3", "-a:0x123", "-s:1"])
        yield "deliveries of 1 byte", check(
            run, result, reading(1, 0x123) + b"." * 5000 + read_error(0x123 + 5000), 1,
            "ZynMemDump.out", adapter_memory(0x123, 5000))
    finally:
        run.close()


def full_disk(tool, sim):
    """The output file may grow only to `limit` bytes; writing past it fails."""
    for limit in (0, 1, CHUNK, 100000, MB - 1, MB):
        def limit_file_size(limit=limit):
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        run = Run(tool, sim)
        try:
            result = run.tool(["OrtuZyn3", "-s:1"], preexec=limit_file_size)
            written = limit // CHUNK
            if limit >= MB:
                stdout, status = reading(1, 0) + b"." * (MB // CHUNK) + b"done\n", 0
            else:
                stdout, status = reading(1, 0) + b"." * written + write_error("ZynMemDump.out"), 1
            yield "disk full at byte %d" % limit, check(
                run, result, stdout, status, "ZynMemDump.out", adapter_memory(0, min(limit, MB)))
        finally:
            run.close()
    run = Run(tool, sim)
    try:
        result = run.tool(["OrtuZyn3", "-f:/dev/full"])
        problems = []
        expect(problems, "stdout", result.stdout, reading(4, 0) + write_error("/dev/full"))
        expect(problems, "status", result.returncode, 1)
        yield "output to /dev/full", problems
    finally:
        run.close()


def unwritable_folder(tool, sim):
    """A folder the tool may not write in: the file is not created and no adapter is opened."""
    run = Run(tool, sim)
    try:
        locked = os.path.join(run.work, "locked")
        os.mkdir(locked, 0o555)
        # Root ignores folder permissions; without its capabilities it is held to them.
        wrapper = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"] if os.geteuid() == 0 else []
        result = run.tool(["OrtuZyn3", "-f:locked/img.bin"], wrapper=wrapper)
        problems = check(run, result, b"ERROR: Unable to open file locked/img.bin for writing!\n", 1,
                         "locked/img.bin", None)
        opens, _ = run.driver.seen()
        expect(problems, "opens", opens, [])
        yield "output folder not writable", problems
    finally:
        run.close()


def concurrent_dumps(tool, sim):
    """Two dumps of one adapter at once; each handle counts its own requests."""
    for label, options, size_args, want in (
            ("two dumps at once", [], ["-s:8"], None),
            ("two dumps at once, each failing at its request 100", ["--fail-at", "100"], ["-s:4"], 99)):
        run = Run(tool, sim, options)
        try:
            results = {}
            def dump(name):
                results[name] = run.tool(["OrtuZyn3", "-f:" + name, *size_args])
            threads = [threading.Thread(target=dump, args=(n,)) for n in ("one.bin", "two.bin")]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            problems = []
            for name, result in results.items():
                if want is None:
                    problems += check(run, result, reading(8, 0) + b"." * 1024 + b"done\n", 0, name,
                                      adapter_memory(0, 8 * MB))
                else:
                    problems += check(run, result, reading(4, 0) + b"." * want + read_error(want * CHUNK),
                                      1, name, adapter_memory(0, want * CHUNK))
            yield label, problems
        finally:
            run.close()


def closed_outputs(tool, sim):
    """Standard output closed, closed early, or an output FIFO whose reader quits.

    Whatever stdout cannot take is lost; the image and the status are the tool's results.
    """
    image = adapter_memory(0, MB)
    done = reading(1, 0) + b"." * (MB // CHUNK) + b"done\n"
    for label, closed in (("stdout closed", (1,)), ("stdin and stdout closed", (0, 1))):
        run = Run(tool, sim)
        try:
            def close_descriptors(closed=closed):
                for fd in closed:
                    os.close(fd)
            result = run.tool(["OrtuZyn3", "-s:1", "-f:img.bin"], preexec=close_descriptors)
            yield label, check(run, result, b"", 0, "img.bin", image)
        finally:
            run.close()

    # Like `| head -c 10`: the reader takes 10 bytes and goes away.
    run = Run(tool, sim)
    try:
        child = subprocess.Popen([run.driver.tool, "OrtuZyn3", "-s:1"], cwd=run.work,
                                 env=run.driver.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        head = child.stdout.read(10)
        child.stdout.close()
        result = subprocess.CompletedProcess(child.args, child.wait(timeout=300), head)
        yield "stdout pipe closed after 10 bytes", check(
            run, result, done[:10], 0, "ZynMemDump.out", image)
    finally:
        run.close()

    # An output FIFO whose reader takes two chunks and 100 bytes, then quits. With the pipe
    # holding one page, the third chunk cannot be all written before the reader is gone.
    run = Run(tool, sim)
    try:
        fifo = os.path.join(run.work, "out.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        keeper = os.open(fifo, os.O_WRONLY)  # so that reads wait for the tool's bytes
        os.set_blocking(reader, True)
        page = fcntl.fcntl(reader, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        wanted = 2 * CHUNK + 100
        assert wanted % CHUNK + page < CHUNK, "pipe of %d bytes" % page
        child = subprocess.Popen([run.driver.tool, "OrtuZyn3", "-s:1", "-f:out.fifo"], cwd=run.work,
                                 env=run.driver.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        received = b""
        while len(received) < wanted:
            piece = os.read(reader, wanted - len(received))
            if not piece:
                break
            received += piece
        os.close(reader)
        os.close(keeper)
        stdout = child.stdout.read()
        child.stdout.close()
        result = subprocess.CompletedProcess(child.args, child.wait(timeout=300), stdout)
        problems = []
        expect(problems, "stdout", result.stdout, reading(1, 0) + b".." + write_error("out.fifo"))
        expect(problems, "status", result.returncode, 1)
        expect(problems, "bytes the reader got", received, adapter_memory(0, wanted))
        yield "output FIFO whose reader quits", problems
    finally:
        run.close()


SCENARIOS = [driver_vanishing, short_deliveries, full_disk, unwritable_folder, concurrent_dumps,
             closed_outputs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--only", choices=[s.__name__ for s in SCENARIOS])
    options = parser.parse_args()
    tool, sim = os.path.abspath(options.tool), os.path.abspath(options.sim)

    passed = failed = 0
    for scenario in SCENARIOS:
        if options.only not in (None, scenario.__name__):
            continue
        for name, problems in scenario(tool, sim):
            if problems:
                failed += 1
                print("FAIL %s\n  %s" % (name, "\n  ".join(problems)))
            else:
                passed += 1
                print("ok   %s" % name)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
