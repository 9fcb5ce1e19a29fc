#!/usr/bin/env python3
"""Runs the end-to-end case table against the real ZynMemDump and a simulated adapter.

Each case gets a folder of its own: the tool runs there with the case's arguments while the
case's adapter instances are served, and then its whole standard output, its exit status and
every file the case names are compared byte for byte.

The host platform ("linux") runs the host build against zyn-adapter-sim. Other platforms plug
in a driver class with the same three methods (see HostDriver).
"""
import argparse
import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

DRIVER_START_SECONDS = 10
TOOL_SECONDS = 120


WINDOW_END = 0x800000


@functools.lru_cache(maxsize=None)
def _memory_range(start, end):
    return bytes(((a * 2654435761) & 0xFFFFFFFF) >> 24 for a in range(start, end))


def adapter_memory(start, size):
    """The simulated adapter's built-in memory: byte a is (a * 2654435761 mod 2^32) >> 24."""
    if start + size <= WINDOW_END:
        return _memory_range(0, WINDOW_END)[start:start + size]
    return _memory_range(start, start + size)


def expected_stdout(pieces, line_end):
    text = "".join(p if isinstance(p, str) else p["repeat"] * p["count"] for p in pieces)
    return text.replace("\n", line_end).encode("latin-1")


class HostDriver:
    """Serves the case's instances with zyn-adapter-sim in a private device folder."""

    platform = "linux"
    line_end = "\n"

    def __init__(self, tool, sim):
        self.tool = tool
        self.sim = sim
        self.process = None

    def start(self, case_dir, instances, options):
        runtime = os.path.join(case_dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.request_log = os.path.join(case_dir, "requests.log")
        self.open_log = os.path.join(case_dir, "opens.log")
        for log in (self.request_log, self.open_log):
            open(log, "w").close()
        if not instances:
            return
        command = [self.sim, *options, "--log", self.request_log, "--open-log", self.open_log,
                   *instances]
        self.process = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if ready != "ready\n":
            raise RuntimeError("simulator did not start: " + ready + self.process.stderr.read())

    def run_tool(self, work_dir, args):
        return subprocess.run([self.tool, *args], cwd=work_dir, env=self.env,
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=TOOL_SECONDS)

    def seen(self):
        """The opens and requests the driver saw: ([(path, verdict)], [[six words]])."""
        opens = []
        with open(self.open_log) as log:
            for line in log:
                fields = line.split()
                opens.append((fields[0], fields[-1]))
        with open(self.request_log) as log:
            requests = [[int(word, 16) for word in line.split()] for line in log]
        return opens, requests

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=DRIVER_START_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.process = None


def applies(case, platform):
    return platform in case.get("platforms", [platform])


def check_case(case, driver, case_dir):
    """Runs one case; returns a list of what differed."""
    work_dir = os.path.join(case_dir, "work")
    os.mkdir(work_dir)
    for name, contents in case.get("before", {}).items():
        with open(os.path.join(work_dir, name), "wb") as f:
            f.write(contents.encode("latin-1"))

    driver.start(case_dir, case.get("instances", ["OrtuZyn3"]), case.get("driver", []))
    try:
        result = driver.run_tool(work_dir, case["args"])
    finally:
        driver.stop()

    problems = []
    want_stdout = expected_stdout(case["stdout"], driver.line_end)
    if result.stdout != want_stdout:
        problems.append("stdout differs:\n  want %r\n  got  %r" % (want_stdout[:400], result.stdout[:400]))
    if result.returncode != case["status"]:
        problems.append("exit status %d, want %d" % (result.returncode, case["status"]))

    for name, want in case.get("files", {}).items():
        path = os.path.join(work_dir, name)
        if want.get("absent"):
            if os.path.lexists(path):
                problems.append("%s exists, want it absent" % name)
            continue
        if not os.path.isfile(path):
            problems.append("%s is missing" % name)
            continue
        with open(path, "rb") as f:
            got = f.read()
        expected = (adapter_memory(*want["adapter"]) if "adapter" in want
                    else want["bytes"].encode("latin-1"))
        if got != expected:
            first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                         min(len(got), len(expected)))
            problems.append("%s: %d bytes, want %d; first difference at byte %d"
                            % (name, len(got), len(expected), first))

    opens, requests = driver.seen()
    if "opens" in case:
        want_opens = [tuple(o) for o in case["opens"]]
        if opens != want_opens:
            problems.append("opens seen %r, want %r" % (opens, want_opens))
    if "requests" in case:
        got_requests = [[r[0], r[1]] for r in requests]
        if got_requests != case["requests"]:
            problems.append("requests seen %r, want %r" % (got_requests, case["requests"]))
    for words in requests:
        if words[2] == 0 or words[3:] != [0, 0, 0]:
            problems.append("malformed request block %s" % " ".join("%08x" % w for w in words))
            break
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the ZynMemDump binary")
    parser.add_argument("--sim", required=True, help="the zyn-adapter-sim binary")
    parser.add_argument("--cases", default=os.path.join(os.path.dirname(__file__), "cases.json"))
    parser.add_argument("--only", help="run just the case of this name")
    parser.add_argument("--list", action="store_true", help="print the case names and stop")
    options = parser.parse_args()

    driver = HostDriver(os.path.abspath(options.tool), os.path.abspath(options.sim))
    with open(options.cases) as f:
        cases = [c for c in json.load(f)["cases"] if applies(c, driver.platform)]
    if options.list:
        print("\n".join(c["name"] for c in cases))
        return 0
    if options.only is not None:
        cases = [c for c in cases if c["name"] == options.only]
        if not cases:
            print("no case named %r" % options.only)
            return 2

    passed = failed = 0
    for case in cases:
        case_dir = tempfile.mkdtemp(prefix="zyn-e2e-")
        try:
            problems = check_case(case, driver, case_dir)
        finally:
            shutil.rmtree(case_dir, ignore_errors=True)
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (case["name"], "\n  ".join(problems)))
        else:
            passed += 1
            print("ok   %s" % case["name"])
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
