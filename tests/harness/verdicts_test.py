#!/usr/bin/env python3
"""The harness's verdicts against runs they must flag: each a sound run with one thing wrong,
fed to the check that guards it (a case's check in harness.cases, a runner's end in
harness.entry, a server's start in harness.host_rig, the leftovers check, a stand-in check's
judgement of what zyn-test-peer found, the fault matrix's leaving out what the end-to-end table
runs), and the exact lines it must give. A sound run must give none. No real dump runs: a fake
rig plays the tool and its driver, as each entry says."""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from faults.fault_matrix import group_cases, tables_cases
from harness import entry, folders
from harness.entry import NotAvailable, Report, SetupFailed
from harness.cases import FAILED_CASES, FailedCases, parse_device_opens, parse_driver_log, \
    run_case, run_cases
from harness.facts import CHUNK, DEVICE_PATH, DONE, INSTANCE, adapter_memory, expected_stdout, \
    marks, read_error, reading
from harness.host_rig import Processes
from harness.leftovers import marked_processes
from harness.programs import CTEST_RUN_MARK, RUN, STARTED_MARK, TEST_NAME, ctest_run, environment, \
    run_program
from harness.timeouts import GUEST_START, SELF_TEST_STEP, slowness
from kernel.guest import (SETUP_FAILED, STATUS, EndedBeforeInit, Panicked, boot_emulated,
                          once_more_after_panic, relay, script_status)
from standin.standin_checks import peer_verdict
from zynrun.defines import server_ready_line

BUFFER = 0x10000  # the buffer word of a sound request block
IMAGE = "img.bin"

DUMP = {"name": "a dump of two chunks", "args": [INSTANCE, "-f:" + IMAGE],
        "stdout": [reading(4, 0), marks(2), DONE], "status": 0,
        "files": {IMAGE: {"adapter": [0, 2 * CHUNK]}},
        "opens": [[DEVICE_PATH, "accepted"]], "requests": [[0, CHUNK], [CHUNK, CHUNK]]}
ENDS_EARLY = dict(DUMP, name="a dump whose end varies",
                  stdout=[reading(4, 0), {"repeat": ".", "at_least": 2}],
                  files={IMAGE: {"adapter_per_mark": [0, CHUNK]}})
del ENDS_EARLY["requests"]
NO_IMAGE = dict(DUMP, name="a dump that leaves no file", files={IMAGE: {"absent": True}})
STOPPED = dict(DUMP, name="a dump stopped in its open", platforms=["linux"],
               stopped_in_open={"at": "lock", "then": []})
STALLED = dict(DUMP, name="a dump stalled on its stdout",
               stalled_on_stdout={"after_stdout": [reading(4, 0), marks(1)], "signal": "SIGTERM"})


def without(case, *keys):
    return {key: value for key, value in case.items() if key not in keys}


# A run made meanwhile, while the case's own run is stalled or stopped, and cases that make it.
SECOND_ARGS = (INSTANCE, "-f:second.bin")
SECOND = {"args": list(SECOND_ARGS), "stdout": DUMP["stdout"], "status": 0}
STALLED_SECOND = dict(DUMP, name="a second run while the dump is stalled",
                      stalled_on_stdout={"after_stdout": [reading(4, 0), marks(1)], "run": SECOND})
STOPPED_SECOND = dict(STOPPED, stopped_in_open={"at": "lock", "then": [{"run": SECOND}]})
SECOND_STOPPED = dict(STALLED_SECOND, platforms=["linux"], stalled_on_stdout=dict(
    STALLED_SECOND["stalled_on_stdout"],
    run=dict(SECOND, stopped_in_open={"at": "lock", "then": []})))
# Runs at once: the case's run is the first, the second is that of AT_ONCE_SECOND.
AT_ONCE_SECOND = (INSTANCE, "-f:" + IMAGE, "-s:4")
AT_ONCE = dict(without(DUMP, "args", "opens", "requests"),
               at_once=[[INSTANCE, "-f:" + IMAGE], list(AT_ONCE_SECOND)])
# A case's own checks of what its run left, which the run's end must apply.
FOLLOWED = dict(DUMP, before_run=lambda work_dir: lambda: ["what its own check found"])
CALLED = dict(STOPPED, stopped_in_open={"at": "lock", "then": [
    {"call": lambda work_dir, process: lambda: ["what the call's check found"]}]})


# The table's "driver vanishes mid-dump" as a fault group would make it, and changed in one way
# each: only a case that runs and expects all the same, whatever its name, is left to the table.
TABLES_VANISHING = {"name": "a group's vanishing", "args": [INSTANCE, "-s:1"],
                    "faults": ["--exit-after", "5"],
                    "stdout": [reading(1, 0), marks(5), read_error(5 * CHUNK)], "status": 1,
                    "files": {"ZynMemDump.out": {"adapter": [0, 5 * CHUNK]}}}
TABLE_DOUBLES = [
    ("the table's case, its marks a piece of their own", TABLES_VANISHING,
     "driver vanishes mid-dump"),
    ("other arguments", dict(TABLES_VANISHING, args=[INSTANCE, "-s:1", "-a:0"]), None),
    ("other faults", dict(TABLES_VANISHING, faults=["--exit-after", "5", "--deliver", "8192"]),
     None),
    ("another stdout", dict(TABLES_VANISHING, stdout=[reading(1, 0), marks(4),
                                                      read_error(5 * CHUNK)]), None),
    ("another status", dict(TABLES_VANISHING, status=2), None),
    ("another file", dict(TABLES_VANISHING, files={"ZynMemDump.out": {"adapter": [0, CHUNK]}}),
     None),
    ("one key more", dict(TABLES_VANISHING, stdout_pipe_read=10), None),
]


def left_to_the_table():
    """What differs from the fault matrix leaving to the table just the cases it runs."""
    in_table = tables_cases("linux")
    problems = []
    for label, case, want in TABLE_DOUBLES:
        [(_, got)] = group_cases(lambda platform, case=case: [case], "linux", in_table)
        if got != want:
            problems.append("%s: the table's %r runs it, want %r" % (label, got, want))
    return problems


class FakeProcess:
    """The tool's process as a stalled or stopped run's action sees it."""

    def __init__(self, ended):
        self.ended = ended
        self.signals = []

    def poll(self):
        return 0 if self.ended else None

    def send_signal(self, signum):
        self.signals.append(signum)


class Run:
    """What the fake tool does: prints `stdout` (default: the case's own), exits with `status`,
    leaves `image` (None: none) in its folder; `process_ended`: whether a stalled or stopped run's
    process has ended when its action comes (None: the action never comes); `ends_the_stalled`:
    a run made meanwhile that the stalled or stopped run ends during."""

    def __init__(self, stdout=None, status=0, image=adapter_memory(0, 2 * CHUNK),
                 process_ended=False, raises=None, ends_the_stalled=False):
        self.stdout, self.status, self.image = stdout, status, image
        self.process_ended, self.raises = process_ended, raises
        self.ends_the_stalled = ends_the_stalled


class FakeRig:
    """A rig whose tool and driver are played: run_tool does what `run` says (what `runs` says
    for a run of the arguments it names, as a tuple), driver_log() logs `opens` and `requests`
    as the drivers do;
    `teardown_error` is raised when serving ends."""

    platform = where = "linux"
    line_end = "\n"
    observes_device_opens = False
    tool = os.path.abspath(__file__)

    def __init__(self, run, opens=((DEVICE_PATH, "accepted"),), requests=None,
                 teardown_error=None, runs=None):
        self.run, self.opens, self.teardown_error = run, list(opens), teardown_error
        self.requests = [[0, CHUNK, BUFFER, 0, 0, 0], [CHUNK, CHUNK, BUFFER, 0, 0, 0]] \
            if requests is None else requests
        self.runs = runs or {}
        self.waiting = []  # the processes of the stalled or stopped runs, innermost last

    def session(self):
        return contextlib.nullcontext(self)

    @contextlib.contextmanager
    def serving(self, case_dir, instances, faults, trace_opens=False):
        yield self
        if self.teardown_error is not None:
            raise self.teardown_error

    def run_tool(self, work_dir, args, stalled=None, when_stopped=None, pause_at=None, **start):
        run = self.runs.get(tuple(args), self.run)
        if run.raises is not None:
            raise run.raises
        if run.ends_the_stalled and self.waiting:
            self.waiting[-1].ended = True
        action = when_stopped or (stalled and stalled[1])
        if action and run.process_ended is not None:
            self.waiting.append(FakeProcess(run.process_ended))
            try:
                action(self.waiting[-1])
            finally:
                self.waiting.pop()
        if run.image is not None:
            with open(os.path.join(work_dir, IMAGE), "wb") as f:
                f.write(run.image)
        return subprocess.CompletedProcess(args, run.status, run.stdout)

    def driver_log(self):
        return ["open %s 0 0 0 0 0 0 %s\n" % o for o in self.opens] + \
            ["request %s\n" % " ".join("%08x" % w for w in r) for r in self.requests]


def problems_of(case, run, **rig):
    """The problem lines of one case run on the fake rig, and nothing printed."""
    if run.stdout is None:
        run.stdout = expected_stdout(case["stdout"])
    with tempfile.TemporaryDirectory(prefix="zyn-verdicts-") as kept, quiet():
        os.environ[FAILED_CASES] = kept
        problems, _ = run_case(case, FakeRig(run, **rig), FailedCases(FakeRig(run), "verdicts"))
    return problems


@contextlib.contextmanager
def quiet():
    """What the block prints is not this runner's report."""
    with contextlib.redirect_stdout(io.StringIO()):
        yield


WHOLE = expected_stdout(DUMP["stdout"])
SHORT_BY_ONE = expected_stdout([reading(4, 0), marks(1), DONE])
# (what is wrong, the case, the run, the rig's options, the problem lines it must give)
CASE_VERDICTS = [
    ("a sound dump", DUMP, Run(), {}, []),
    ("one mark too few", DUMP, Run(stdout=SHORT_BY_ONE), {},
     ["stdout differs from line 2, column 50 (byte 50); 1 marks in a row, want 2:\n"
      "  want ...b'00000 from OrtuZyn3..done\\n'\n"
      "  got  ...b'00000 from OrtuZyn3.done\\n'"]),
    ("another message", DUMP, Run(stdout=WHOLE.replace(b"done", b"dome")), {},
     ["stdout differs from line 2, column 53 (byte 53):\n"
      "  want ...b'00 from OrtuZyn3..done\\n'\n"
      "  got  ...b'00 from OrtuZyn3..dome\\n'"]),
    ("another exit status", DUMP, Run(status=1), {}, ["exit status 1, want 0"]),
    ("an image of the right length, one byte wrong", DUMP,
     Run(image=adapter_memory(0, 100) + b"\xff" + adapter_memory(101, 2 * CHUNK - 101)), {},
     ["img.bin: 16384 bytes, want 16384; first difference at byte 100 (adapter address"
      " 0x00000064), from byte 96:\n"
      "  want ... 54 f3 91 2f [cd] 6b 0a a8 46 e4 82 21 bf 5d fb 9a ...\n"
      "  got  ... 54 f3 91 2f [ff] 6b 0a a8 46 e4 82 21 bf 5d fb 9a ..."]
     if adapter_memory(100, 1) != b"\xff" else ["the fixture's byte 100 is 0xff already"]),
    ("an image one byte too long", DUMP, Run(image=adapter_memory(0, 2 * CHUNK + 1)), {},
     ["img.bin: 16385 bytes, want 16384; first difference at byte 16384 (adapter address"
      " 0x00004000), from byte 16380:\n"
      "  want ... 65 03 a1 40 [end]\n"
      "  got  ... 65 03 a1 40 [de]"]),
    ("no image", DUMP, Run(image=None), {}, ["img.bin is missing"]),
    ("an image that should be absent", NO_IMAGE, Run(), {}, ["img.bin exists, want it absent"]),
    ("a sound dump whose end varies", ENDS_EARLY, Run(stdout=expected_stdout(
        [reading(4, 0), marks(3)]), image=adapter_memory(0, 4 * CHUNK)), {}, []),
    ("more than one chunk past its marks", ENDS_EARLY, Run(stdout=expected_stdout(
        [reading(4, 0), marks(3)]), image=adapter_memory(0, 4 * CHUNK + 1)), {},
     ["img.bin: 32769 bytes after 3 marks, want 24576 to 32768"]),
    ("fewer bytes than its marks", ENDS_EARLY, Run(stdout=expected_stdout(
        [reading(4, 0), marks(3)]), image=adapter_memory(0, 3 * CHUNK - 1)), {},
     ["img.bin: 24575 bytes after 3 marks, want 24576 to 32768"]),
    ("fewer marks than at least", ENDS_EARLY, Run(stdout=expected_stdout(
        [reading(4, 0), marks(1)]), image=adapter_memory(0, CHUNK)), {},
     ["stdout b'\\nReading 4MB starting at 0x00000000 from OrtuZyn3.'..., not of the form"
      " '\\\\\\nReading\\\\ 4MB\\\\ starting\\\\ at\\\\ 0x00000000\\\\ from\\\\"
      " OrtuZyn3((?:\\\\.){2,})'",
      "img.bin: the stdout shows no count of marks to hold it to"]),
    ("a request block without a buffer", DUMP, Run(),
     {"requests": [[0, CHUNK, 0, 0, 0, 0], [CHUNK, CHUNK, BUFFER, 0, 0, 0]]},
     ["malformed request block 00000000 00002000 00000000 00000000 00000000 00000000"]),
    ("a request block with a reserved word set", DUMP, Run(),
     {"requests": [[0, CHUNK, BUFFER, 0, 0, 0], [CHUNK, CHUNK, BUFFER, 0, 1, 0]]},
     ["malformed request block 00002000 00002000 00010000 00000000 00000001 00000000"]),
    ("other requests", DUMP, Run(), {"requests": [[0, CHUNK, BUFFER, 0, 0, 0]]},
     ["requests seen [[0, 8192]], want [[0, 8192], [8192, 8192]]"]),
    ("an open refused", DUMP, Run(), {"opens": [(DEVICE_PATH, "refused")]},
     ["opens seen [('\\\\\\\\.\\\\OrtuZyn3', 'refused')],"
      " want [('\\\\\\\\.\\\\OrtuZyn3', 'accepted')]"]),
    ("a sound dump stopped in its open", STOPPED, Run(), {}, []),
    ("a stop never reached", STOPPED, Run(process_ended=None), {},
     ["the run never reached its stop at lock"]),
    ("a sound dump stalled on its stdout", STALLED, Run(), {}, []),
    ("a stall that did not stall", STALLED, Run(process_ended=True), {},
     ["the tool did not stall: it had ended before the stdout it stalls after was taken"]),
    ("a run that raises", DUMP, Run(raises=RuntimeError("the fake tool broke")), {},
     "unexpected error: ... RuntimeError: the fake tool broke"),
    ("a teardown that raises", DUMP, Run(), {"teardown_error": OSError("teardown broke")},
     "unexpected error: ... OSError: teardown broke"),
    ("an image of a dump from 0x100000, one byte wrong",
     dict(DUMP, files={IMAGE: {"adapter": [0x100000, 2 * CHUNK]}}),
     Run(image=adapter_memory(0x100000, 5) + b"\x00" + adapter_memory(0x100006, 2 * CHUNK - 6)),
     {}, ["img.bin: 16384 bytes, want 16384; first difference at byte 5 (adapter address"
          " 0x00100005), from byte 1:\n"
          "  want ... 39 d7 75 13 [b2] 50 ee 8c 2b c9 67 05 a3 42 e0 7e ...\n"
          "  got  ... 39 d7 75 13 [00] 50 ee 8c 2b c9 67 05 a3 42 e0 7e ..."]),
    ("a sound second run while the dump is stalled", STALLED_SECOND, Run(),
     {"runs": {SECOND_ARGS: Run(stdout=WHOLE, image=None)}}, []),
    ("a second run meanwhile that fails", STALLED_SECOND, Run(),
     {"runs": {SECOND_ARGS: Run(stdout=WHOLE, status=1, image=None)}},
     ["meanwhile: exit status 1, want 0"]),
    ("a stalled run that ends while the second runs", STALLED_SECOND, Run(),
     {"runs": {SECOND_ARGS: Run(stdout=WHOLE, image=None, ends_the_stalled=True)}},
     ["the stalled tool ended while the other run ran"]),
    ("a second run that fails while the dump is stopped", STOPPED_SECOND, Run(),
     {"runs": {SECOND_ARGS: Run(stdout=SHORT_BY_ONE, image=None)}},
     ["meanwhile: stdout differs from line 2, column 50 (byte 50); 1 marks in a row, want 2:\n"
      "  want ...b'00000 from OrtuZyn3..done\\n'\n"
      "  got  ...b'00000 from OrtuZyn3.done\\n'"]),
    ("a second run meanwhile that never reaches its own stop", SECOND_STOPPED, Run(),
     {"runs": {SECOND_ARGS: Run(stdout=WHOLE, image=None, process_ended=None)}},
     ["meanwhile: the run never reached its stop at lock"]),
    ("runs at once, all sound", AT_ONCE, Run(), {"runs": {AT_ONCE_SECOND: Run(stdout=WHOLE)}}, []),
    ("runs at once, the first fails", AT_ONCE, Run(status=1),
     {"runs": {AT_ONCE_SECOND: Run(stdout=WHOLE)}}, ["OrtuZyn3 -f:img.bin: exit status 1, want 0"]),
    ("runs at once, the second fails", AT_ONCE, Run(),
     {"runs": {AT_ONCE_SECOND: Run(stdout=WHOLE, status=1)}},
     ["OrtuZyn3 -f:img.bin -s:4: exit status 1, want 0"]),
    ("a case's own check after the run finds a fault", FOLLOWED, Run(), {},
     ["what its own check found"]),
    ("the check of a call while stopped finds a fault", CALLED, Run(), {},
     ["what the call's check found"]),
]


def summary(problems):
    """An unexpected error's lines as their first and last: the traceback between varies."""
    if problems and problems[0] == "unexpected error:":
        return "%s ... %s" % (problems[0], problems[-1])
    return problems


def failed_case_keeps():
    """A failed case's folder holds what came and what was wanted, its status and its files."""
    with tempfile.TemporaryDirectory(prefix="zyn-verdicts-") as root, quiet():
        os.environ[FAILED_CASES] = root
        rig = FakeRig(Run(stdout=SHORT_BY_ONE))
        _, kept = run_case(DUMP, rig, FailedCases(rig, "verdicts"))
        if kept is None:
            return ["the failed case kept no folder"]
        want = {"run-1.stdout": SHORT_BY_ONE, "run-1.stdout.want": WHOLE, "run-1.status": b"0\n",
                os.path.join("work", IMAGE): adapter_memory(0, 2 * CHUNK)}
        problems = []
        for name, contents in want.items():
            path = os.path.join(kept, name)
            if not os.path.isfile(path):
                problems.append("%s: not kept" % name)
                continue
            with open(path, "rb") as f:
                if f.read() != contents:
                    problems.append("%s: not what the run gave" % name)
        return problems


def report_lines(run):
    """What run() prints, as lines, and what it returns (or the status it exits with)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            status = run()
        except SystemExit as ended:
            status = ended.code
    return [line for line in out.getvalue().splitlines() if line], status


def one_error_one_failure():
    """A case whose run raises fails alone; the next still runs, and the runner fails. So does a
    case that fails before its run (one without a name, which the key check refuses), named by
    its place."""
    class Sometimes(FakeRig):
        def run_tool(self, work_dir, args, **start):
            self.run = Run(raises=RuntimeError("boom")) if args[-1] == "first" else Run(
                stdout=WHOLE)
            return FakeRig.run_tool(self, work_dir, args, **start)
    cases = [dict(DUMP, name="first", args=[INSTANCE, "-f:" + IMAGE, "first"]),
             dict(DUMP, name="second"), {k: v for k, v in DUMP.items() if k != "name"}]
    with tempfile.TemporaryDirectory(prefix="zyn-verdicts-") as root:
        os.environ[FAILED_CASES] = root
        lines, status = report_lines(lambda: run_cases(Sometimes(Run()), [("verdicts", cases)]))
    heads = [line.split(" (what it saw")[0].strip() for line in lines
             if line.startswith(("FAIL", "ok", "  RuntimeError"))]
    return lines, status, heads


def set_up_failing(rig):
    """A run of two cases on `rig`, whose first case's set-up fails."""
    cases = [dict(DUMP, name="first"), dict(DUMP, name="second")]

    def run():
        try:
            run_cases(rig, [("verdicts", cases)])
        except SetupFailed:
            return "the set-up failure ended the run"
        return "the run went on"
    return run


def raising(error):
    def run():
        raise error
    return run


def part_skipped():
    report = Report("verdicts")
    report.add("a part", [])
    report.skip("another part", NotAvailable("platform", "not here"))
    return report.finish()


def failed_and_skipped():
    report = Report("verdicts")
    report.add("a part", ["wrong"])
    report.skip("another part", NotAvailable("platform", "not here"))
    return report.finish()


def last(lines_and_status):
    lines, status = lines_and_status
    return lines[-1:], status


# (what the runner meets, what it prints last and its exit status)
ENDINGS = [
    ("a run that passed", lambda: entry.main(lambda: 0), ([], 0)),
    ("a run that failed", lambda: entry.main(lambda: 1), ([], 1)),
    ("a skip", lambda: entry.main(raising(NotAvailable("needs-root", "it needs root"))),
     (["SKIP (needs-root): it needs root"], 77)),
    ("a set-up failure", lambda: entry.main(raising(SetupFailed("no prefix"))),
     (["SET-UP FAILED: no prefix"], 99)),
    ("an unexpected error", lambda: entry.main(raising(KeyError("x"))), (["  KeyError: 'x'"], 1)),
    ("a program not built", lambda: entry.main(lambda: entry.programs_built(__file__, "/no/tool")),
     (["SET-UP FAILED: not built: /no/tool (build that configuration first: cmake --build BUILD"
       " --config CONFIG)"], 99)),
    ("nothing ran", lambda: Report("verdicts").finish(),
     (["0 passed, 0 failed, 0 skipped (verdicts, 0.0 s)"], 1)),
    ("a part skipped", part_skipped, (["SKIP (platform): another part: not here"], 77)),
    ("a part failed, another skipped", failed_and_skipped,
     (["SKIP (platform): another part: not here"], 1)),
    # The package and install checks end through it.
    ("a verdict with problems", lambda: entry.verdict(["one is wrong", "two is wrong"]),
     (["  two is wrong"], 1)),
    ("a verdict without problems", lambda: entry.verdict([]), ([], 0)),
]


def parts_then(error):
    """A group's checks: one that passes, then one that meets `error`."""
    def parts():
        yield "first", []
        raise error
    return parts


def guarded_parts(error):
    """What entry.guarded makes of a group of checks whose second meets `error`: each pair,
    an unexpected error's lines as their first and last."""
    got = [(label, problems if isinstance(problems, NotAvailable) else summary(problems))
           for label, problems in entry.guarded("second", parts_then(error))]
    return [(label, p.line() if isinstance(p, NotAvailable) else p) for label, p in got]


# (what the second check meets, the pairs the group gives)
GROUP_PARTS = [
    ("an unexpected error", ValueError("bad value"),
     [("first", []), ("second", "unexpected error: ... ValueError: bad value")]),
    ("a skip", NotAvailable("kernel", "no such option"),
     [("first", []), ("second", "SKIP (kernel): no such option")]),
]


# What zyn-test-peer's stale mode found, judged against none of its requests completed: (the
# label, its status, its stdout, the problems).
STALE_WANTED = {"completed": 0, "requests": 4, "memory": "untouched"}
STALE_FOUND = b"completed 0\nrequests 4\nmemory untouched\n"
PEER_FACTS = [
    ("the facts wanted", 0, STALE_FOUND, []),
    ("the facts wanted in another order", 0, b"memory untouched\ncompleted 0\nrequests 4\n", []),
    ("a fact that differs", 0, STALE_FOUND.replace(b"untouched", b"written"),
     ["stale: memory written, want untouched"]),
    ("a count that differs", 0, STALE_FOUND.replace(b"completed 0", b"completed 4"),
     ["stale: completed 4, want 0"]),
    ("a status not 0", 3, STALE_FOUND, ["stale: status 3, want 0"]),
    ("a fact missing", 0, b"completed 0\nrequests 4\n", ["stale: memory missing, want untouched"]),
    ("a fact not wanted", 0, STALE_FOUND + b"written 0\n", ["stale: written 0, want no such fact"]),
] + [(label, 0, said, ["stale: status 0, printed %r, which is no list of facts; want 0 and %r"
                       % (said, {name: str(value) for name, value in STALE_WANTED.items()})])
     for label, said in (
         ("nothing", b""),
         ("a fact twice", STALE_FOUND + b"memory untouched\n"),
         ("a last line not ended", STALE_FOUND[:-1]),
         ("a sentence", b"stale requests completed: 0 of 4; the new process's memory: untouched\n"))]


# What the drivers log, in the lines the adapter model writes (tests/standin/model_log_test.cpp),
# read back: (the label, the lines, the opens and the requests they hold).
DRIVER_LOGS = [
    ("an open accepted and one refused, a path with a space",
     ["open \\\\.\\Ortu Zyn?3 c0000000 3 0 2 80 1 accepted\n",
      "open \\\\.\\Ortu Zyn?3 c0000000 3 - - - - refused\r\n"],
     ([("\\\\.\\Ortu Zyn?3", "accepted"), ("\\\\.\\Ortu Zyn?3", "refused")], [])),
    ("every word of a request, a vanish passed over",
     ["request 00100000 00002000 deadbeef 00000000 00000007 ffffffff\n", "vanish\n",
      "request 00000000 00002000 00010000 00000001 00000000 00000000\n"],
     ([], [[0x100000, 0x2000, 0xdeadbeef, 0, 7, 0xffffffff], [0, 0x2000, 0x10000, 1, 0, 0]])),
]


def create_file(thread, path, creation=2, attributes="0x80"):
    """A line of Wine's file channel for a CreateFileW call, as Wine writes it."""
    return ('%s:trace:file:CreateFileW L"%s" GENERIC_READ GENERIC_WRITE FILE_SHARE_READ '
            'FILE_SHARE_WRITE  creation %d attributes %s\n' % (thread, path, creation, attributes))


def nt_create_file(thread, name, access="c0100080", sec="(nil)", sharing="00000003"):
    """The line of the NtCreateFile call that CreateFileW makes, as Wine writes it."""
    return ('%s:trace:file:NtCreateFile handle=0x61fcd8 access=%s name=L"%s" objattr=00000040 '
            'root=(nil) sec=%s io=0x61fce4 alloc_size=(nil) attr=00000080 sharing=%s disp=5 '
            'options=00000060 ea=(nil).0x00000000\n' % (thread, access, name, sec, sharing))


# What a trace of Wine's file channel shows of the tool's device opens, read back: (the label,
# the trace's lines, the opens in CreateFile's terms). A path is escaped there as in C.
DEVICE_TRACES = [
    ("the tool's open, a file's passed over",
     [create_file("0340", "ZynMemDump.out", 2, "0x80"),
      nt_create_file("0340", "\\\\??\\\\Z:\\\\tmp\\\\ZynMemDump.out", "40100080", sharing="00000001"),
      create_file("0340", "\\\\\\\\.\\\\OrtuZyn3"),
      nt_create_file("0340", "\\\\??\\\\OrtuZyn3")],
     ["\\\\.\\OrtuZyn3 c0000000 3 0 2 80"]),
    ("every field other than the tool's",
     [create_file("0340", "\\\\\\\\.\\\\OrtuZyn3", 3, "0x40000000"),
      nt_create_file("0340", "\\\\??\\\\OrtuZyn3", "80100080", "0x61fc00", "00000001")],
     ["\\\\.\\OrtuZyn3 80000000 1 1 3 40000000"]),
    ("an open whose NtCreateFile another thread made, and one with none",
     [create_file("0340", "\\\\\\\\.\\\\OrtuZyn3"),
      nt_create_file("0344", "\\\\??\\\\OrtuZyn3"),
      create_file("0340", "\\\\\\\\.\\\\Zyn2")],
     ["\\\\.\\OrtuZyn3 - - - 2 80", "\\\\.\\Zyn2 - - - 2 80"]),
]


def unready_server():
    """A server that says something else than its ready line is a set-up failure, and is
    ended."""
    with Processes() as servers:
        try:
            servers.start([sys.executable, "-c", "print('not yet')"])
        except SetupFailed as failure:
            # Named, with what it said instead.
            said = str(failure)
            return [] if said.startswith(sys.executable + " did not start: ") and \
                "b'not yet\\n'" in said else ["said %r" % failure]
    return ["a server that never said ready was taken as started"]


def server_waits():
    """A server that works longer than the stall before it says it is ready is waited for; one
    that makes no progress is given up on after the stall."""
    ready = server_ready_line().decode().strip()
    working = ("import time\nend = time.monotonic() + %.2f\nwhile time.monotonic() < end: pass\n"
               "print(%r)" % (3 * QUIET, ready))
    problems = []
    with Processes() as servers:
        try:
            servers.start([sys.executable, "-c", working], stall=QUIET)
        except SetupFailed as failure:
            problems.append("a working server was given up on: %s" % failure)
        started = time.monotonic()
        try:
            servers.start(["sh", "-c", "exec sleep %.2f" % (20 * QUIET)], stall=QUIET)
            problems.append("a server that did nothing was taken as started")
        except SetupFailed as failure:
            took = time.monotonic() - started
            if "made no progress for %d s" % QUIET not in str(failure) or took > 10 * QUIET:
                problems.append("an idle server: %s, after %.1f s" % (failure, took))
    return problems


def marked_server():
    """What a check starts carries the run's mark, by which the leftovers check finds it, and
    under CTest its test's name and its ctest run's mark, by which the ctest run's own check
    finds it (--this-ctest-run) and names the test that left it."""
    test = os.environ.get(TEST_NAME)
    ctest = test and (os.environ.get(CTEST_RUN_MARK) or ctest_run(os.getppid()))
    with Processes() as servers:
        process = servers.start([sys.executable, "-c", "import time; time.sleep(60)"],
                                ready=False)
        found = marked_processes(STARTED_MARK, RUN)
        of_the_ctest_run = marked_processes(CTEST_RUN_MARK, ctest) if test else {}
    problems = [] if process.pid in found else ["pid %d carries no mark of run %r"
                                                % (process.pid, RUN)]
    if test and of_the_ctest_run.get(process.pid, (None, None, None))[2] != test:
        problems.append("pid %d carries no mark of %r, or not test %r: %r"
                        % (process.pid, ctest, test, of_the_ctest_run.get(process.pid)))
    return problems


def without_orphans(output):
    """The leftovers check's lines but those of folders that any ended runner of this user left,
    which other runs on this machine may have left meanwhile."""
    return [line for line in output.splitlines()
            if not (line.startswith("removed ") and line.endswith(", left by a runner that has"
                                                                  " ended"))]


def leftovers_found():
    """The leftovers check fails on a marked process still running, names it, and ends it."""
    run = "verdicts test %d" % os.getpid()
    stray = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                             env=dict(os.environ, **{STARTED_MARK: run}))
    # Reaped as soon as it ends, so that the check sees it gone at once.
    reaper = threading.Thread(target=stray.wait)
    reaper.start()
    try:
        check = subprocess.run([sys.executable, "-m", "harness.leftovers", "--run", run],
                               capture_output=True, text=True, timeout=SELF_TEST_STEP)
        reaper.join(timeout=SELF_TEST_STEP)
        ended = stray.returncode
    finally:
        if stray.poll() is None:
            stray.kill()
            stray.wait()
    lines = without_orphans(check.stdout)
    test = os.environ.get("ZYN_HARNESS_TEST")
    want = ["FAIL still running: pid %d, left by %s: %s -c import time; time.sleep(60)"
            % (stray.pid, "test %r" % test if test else "no test", sys.executable),
            "1 processes of run %r were still running; they have been ended" % run]
    problems = [] if lines == want else ["printed %r, want %r; stderr: %r"
                                         % (lines, want, check.stderr)]
    if check.returncode != 1:
        problems.append("exit status %d, want 1" % check.returncode)
    if ended is None or ended >= 0:
        problems.append("the stray process was not ended by a signal (%r)" % ended)
    return problems


KILLED_RUNNER = """
import os, signal
from harness import folders
print(folders.make("run", "zyn-run-"))
print(folders.make(None, "zyn-case-"), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""
# A runner that lives until its stdin ends: one of the harness's own, which makes its folder, or
# a script such as tools/with-leftovers-check, which makes one its own (harness.folders).
LIVE_RUNNERS = {
    "a runner": [sys.executable, "-c", "import sys\nfrom harness import folders\n"
                 "print(folders.make(None, 'zyn-case-'), flush=True)\nsys.stdin.read()"],
    "a script": ["bash", "-c", 'folder=$(mktemp -d "$TMPDIR/zyn-script-XXXXXXXX") && '
                 'exec {held}<"$folder" && "$0" -m harness.folders own "$folder" "$held" && '
                 'echo "$folder" && cat >/dev/null', sys.executable],
}
# Pid namespaces of its own, as a container has them or a guest that sees this machine's /tmp.
OWN_PID_NAMESPACE = (["unshare", "--pid", "--fork", "--mount-proc"] if os.geteuid() == 0 else
                     ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"])
# (who runs, in which pid namespace: the live runner, the leftovers check)
RUNNER_PLACES = [
    ("a runner", False, False),
    ("a runner", True, False),
    ("a runner", False, True),
    ("a script", False, True),
]


def killed_runners_folders(live, live_apart, check_apart):
    """The folders of a runner ended by SIGKILL are removed by the leftovers check that outlives
    it; those of a runner still running (`live`, in a pid namespace of its own when
    `live_apart`) stay, wherever the check runs (`check_apart`). In a temporary folder of this
    check's own (in /tmp, its name short enough that the rig's tree and its sockets fit below
    it), which the checks of other runs meanwhile do not look in."""
    apart = [OWN_PID_NAMESPACE, []]
    with tempfile.TemporaryDirectory(prefix="zyn-v-", dir=folders.SYSTEM_TMP) as private:
        # Marked as what the harness starts: a check whose parent is outside its pid namespace
        # takes the ctest run's mark from there.
        env = environment(TMPDIR=private)
        killed = subprocess.run([sys.executable, "-c", KILLED_RUNNER], capture_output=True,
                                text=True, env=env, timeout=SELF_TEST_STEP)
        left = killed.stdout.split()
        if killed.returncode != -9 or len(left) != 2 or not all(
                os.path.dirname(f) == private and os.path.isdir(f) for f in left):
            return ["the runner to be killed gave %r, %r" % (killed.returncode, killed.stdout)]
        runner = subprocess.Popen([*apart[not live_apart], *LIVE_RUNNERS[live]], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ours = runner.stdout.readline().strip()
            if os.path.dirname(ours) != private:
                return ["the live runner made no folder: %r" % ours]
            check = subprocess.run([*apart[not check_apart], sys.executable, "-m",
                                    "harness.leftovers", "--run",
                                    "verdicts test %d, killed runner" % os.getpid()],
                                   capture_output=True, text=True, env=env, timeout=SELF_TEST_STEP)
            still_there = os.path.isdir(ours)
        finally:
            runner.stdin.close()
            runner.wait(timeout=SELF_TEST_STEP)
        problems = [] if check.returncode == 0 else [
            "the check ended with status %d: %r, %r" % (check.returncode, check.stdout,
                                                        check.stderr)]
        problems += ["%s is still there" % f for f in left if os.path.lexists(f)]
        lines = check.stdout.splitlines()
        problems += ["no line says %s was removed" % f for f in left
                     if "removed %s, left by a runner that has ended" % f not in lines]
        if not still_there:
            problems.append("the folder of a runner still running was removed")
    return problems


def leftovers_clean():
    run = "verdicts test %d, nothing left" % os.getpid()
    check = subprocess.run([sys.executable, "-m", "harness.leftovers", "--run", run],
                           capture_output=True, text=True, timeout=SELF_TEST_STEP)
    got = (without_orphans(check.stdout), check.returncode)
    want = (["no process of run %r is still running" % run], 0)
    return [] if got == want else ["gave %r, want %r" % (got, want)]


def orphan_gone_meanwhile():
    """A folder that its owner removes, letting go of its lock, just as the leftovers check takes
    that lock is left alone, and the check goes on to the rest."""
    folder = tempfile.mkdtemp(prefix=folders.OWNED_PREFIX + "gone-")
    with open(os.path.join(folder, folders.OWNED_MARK), "x"):
        pass
    made, real_flock = os.stat(folder), folders.fcntl.flock

    def owner_ends_first(descriptor, operation):
        if os.path.samestat(os.fstat(descriptor), made):
            shutil.rmtree(folder)
        return real_flock(descriptor, operation)
    folders.fcntl.flock = owner_ends_first
    try:
        removed = folders.remove_orphans()
    except OSError as error:
        return ["the check failed on it: %r" % error]
    finally:
        folders.fcntl.flock = real_flock
        shutil.rmtree(folder, ignore_errors=True)
    return ["%s was given as removed by the check" % folder] if folder in removed else []


def emulated_boot(*outcomes):
    """boot_emulated against a boot that gives `outcomes` in turn (an exception is raised): what
    it returned or raised, how many boots it made and what it said."""
    left, said = list(outcomes), []

    def boot(*_):
        outcome = left.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome
    try:
        got = boot_emulated("vmlinuz", "initrd", "results", 1, said.append, boot=boot)
    except SetupFailed as failed:
        got = "SetupFailed: %s" % failed
    return got, len(outcomes) - len(left), said


PANIC = EndedBeforeInit(["Kernel panic - not syncing: Fatal exception in interrupt"])
NOTE = ("note: under TCG the guest ended before its init started; booting it once more. Its"
        " console:")
# (what the emulated guest's boots give in turn, what boot_emulated gives, boots made, said)
GUEST_BOOTS = [
    ("a guest that boots", ("console",), ("console", 1, [])),
    ("a kernel that ends before its init once", (PANIC, "console"),
     ("console", 2, [NOTE, "  Kernel panic - not syncing: Fatal exception in interrupt"])),
    ("a kernel that ends before its init twice", (PANIC, PANIC),
     ("SetupFailed: twice under TCG: QEMU ended before the guest's init started: Kernel panic -"
      " not syncing: Fatal exception in interrupt", 2,
      [NOTE, "  Kernel panic - not syncing: Fatal exception in interrupt"])),
    ("an init that does not start in time", (None,),
     ("SetupFailed: the guest's init did not start within %d s under TCG" % GUEST_START, 1, [])),
]


PANIC_LINE = "[  112.648941] Kernel panic - not syncing: Fatal exception in interrupt"
MISSING = "the guest of Linux 6.12 ended without its script's status ([Errno 2] No such file or directory: "
# (what the guest left as its status, None for no file; its console's panic line; what
# script_status gives, or what it raises, in which RESULTS stands for the results folder)
GUEST_STATUSES = [
    ("a status", "0\n", None, 0),
    ("a status, and a panic as the guest powered off", "1\n", PANIC_LINE, 1),
    ("no status after a panic", None, PANIC_LINE, "Panicked: " + PANIC_LINE),
    ("no status, no panic", None, None, "SetupFailed: " + MISSING + "'RESULTS/status')"),
    ("a status that is no number", "done\n", None,
     "SetupFailed: the guest of Linux 6.12 ended without its script's status (invalid literal"
     " for int() with base 10: 'done\\n')"),
]


def guest_status(left, panic):
    """script_status on a results folder that holds `left` as the status (None: no file), the
    console's panic line `panic`."""
    with tempfile.TemporaryDirectory(prefix="zyn-verdicts-") as results:
        if left is not None:
            with open(os.path.join(results, STATUS), "w") as out:
                out.write(left)
        try:
            return script_status(results, "6.12", panic)
        except (Panicked, SetupFailed) as error:
            return ("%s: %s" % (type(error).__name__, error)).replace(results, "RESULTS")


RUN_NOTE = ("note: the guest's kernel panicked before its script ended (%s); running the guest"
            " once more from the start" % PANIC_LINE)
# (what the guest's runs give in turn, what once_more_after_panic gives, runs made, said)
GUEST_RUNS = [
    ("a guest that runs", (("6.12", 0),), (("6.12", 0), 1, [])),
    ("a kernel that panics once", (Panicked(PANIC_LINE), ("6.12", 1)), (("6.12", 1), 2, [RUN_NOTE])),
    ("a kernel that panics twice", (Panicked(PANIC_LINE), Panicked(PANIC_LINE)),
     ("SetupFailed: the guest's kernel panicked twice before its script ended: " + PANIC_LINE, 2,
      [RUN_NOTE])),
    ("a set-up failure is not run again", (SetupFailed("no 9p"), ("6.12", 0)),
     ("SetupFailed: no 9p", 1, [])),
]


def guest_runs(*outcomes):
    """once_more_after_panic over runs that give `outcomes` in turn (an exception is raised):
    what it returned or raised, how many runs it made and what it said."""
    left, said = list(outcomes), []

    def attempt():
        outcome = left.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome
    try:
        got = once_more_after_panic(attempt, said.append)
    except SetupFailed as failed:
        got = "SetupFailed: %s" % failed
    return got, len(outcomes) - len(left), said


class ScriptedConsole:
    """A started guest's console that says each (seconds after the one before, line) of `script`
    in turn (None: its end), on a clock of its own."""

    def __init__(self, script):
        self.script, self.now = list(script), 0.0

    def clock(self):
        return self.now

    def next_line(self, deadline):
        wait, line = self.script[0]
        if self.now + wait > deadline:
            self.now = deadline
            raise TimeoutError
        self.script.pop(0)
        self.now += wait
        return line


def relayed(script):
    """relay over a ScriptedConsole, with a silence of 100 s and a limit of 1000 s: what went
    wrong and the lines it said."""
    console, said = ScriptedConsole(script), []
    return relay(console, said.append, silence=100, limit=1000, clock=console.clock), said


TICKS = [(90, "test %d" % n) for n in range(20)]
# (what the guest's console does, its lines, what relay gives)
GUEST_CONSOLES = [
    ("a slow guest that says a line within each silence is waited for", TICKS[:10] + [(90, None)],
     (None, [line for _, line in TICKS[:10]])),
    ("a guest silent for longer than the silence is taken for a hung one",
     [(50, "booted"), (150, "late"), (1, None)],
     ("the guest's console said nothing for 100 s", ["booted"])),
    ("a guest that talks on past the limit", TICKS,
     ("the guest did not end within 1000 s", [line for _, line in TICKS[:11]])),
    ("a set-up failure that a line reports", [(1, SETUP_FAILED + "no 9p"),
                                              (1, None)],
     ("no 9p", [SETUP_FAILED + "no 9p"])),
]


# How long a program whose stdout is read whole may say nothing here: a few times this
# machine's slowness now, as the Wine waits' stall is.
QUIET = 2 * slowness()
# (what the program does, in sh; whether it is killed as hung)
TOOL_WAITS = [
    ("a program that says a line within each silence is waited for beyond it",
     "for i in 1 2 3 4 5 6; do echo .; sleep %.2f; done" % (QUIET / 3), False),
    ("a program that says nothing for longer is killed", "echo .; exec sleep %.2f" % (10 * QUIET),
     True),
]


def tool_wait(script):
    """Whether run_program killed `script` as hung, and the problems of what it gave."""
    with tempfile.TemporaryDirectory(prefix="zyn-verdicts-") as folder:
        started = time.monotonic()
        try:
            done = run_program(["sh", "-c", script], folder, None, seconds=QUIET)
        except subprocess.TimeoutExpired:
            took = time.monotonic() - started
            return True, [] if took < 5 * QUIET else ["killed only after %.1f s" % took]
    return False, [] if done.returncode == 0 and done.stdout.strip(b".\n") == b"" else \
        ["ended %d with %r" % (done.returncode, done.stdout)]


class Tally:
    """This test's own report, which counts its failures apart from the Report it passes them
    to: the Report's count and status are among the verdicts held here, and a broken one must
    not pass this test as well."""

    def __init__(self, report):
        self.report, self.failed = report, 0

    def add(self, name, problems, kept=None):
        self.failed += bool(problems)
        self.report.add(name, problems, kept)

    def finish(self):
        status = self.report.finish()
        return 1 if self.failed else status


def main():
    report = Tally(Report("the verdicts"))
    for label, outcomes, want in GUEST_BOOTS:
        got = emulated_boot(*outcomes)
        report.add("guest: " + label, [] if got == want else ["gave %r, want %r" % (got, want)])
    for label, left, panic, want in GUEST_STATUSES:
        got = guest_status(left, panic)
        report.add("guest: " + label, [] if got == want else ["gave %r, want %r" % (got, want)])
    for label, outcomes, want in GUEST_RUNS:
        got = guest_runs(*outcomes)
        report.add("guest: " + label, [] if got == want else ["gave %r, want %r" % (got, want)])
    for label, script, killed in TOOL_WAITS:
        got, problems = tool_wait(script)
        report.add("program: " + label, problems + ([] if got == killed else [
            "killed" if got else "not killed"]))
    for label, script, want in GUEST_CONSOLES:
        got = relayed(script)
        report.add("guest: " + label, [] if got == want else ["gave %r, want %r" % (got, want)])
    for label, case, run, rig, want in CASE_VERDICTS:
        got = summary(problems_of(dict(case, name=label), run, **rig))
        report.add("case: " + label, [] if got == want else ["problems %r, want %r" % (got, want)])
    report.add("case: a failed case keeps its folder", failed_case_keeps())
    lines, status, heads = one_error_one_failure()
    want = (["FAIL first", "RuntimeError: boom", "ok   second", "FAIL case 2"], 1)
    report.add("runner: one unexpected error fails one case, the rest run",
               [] if (heads, status) == want else ["gave %r, want %r (all: %r)"
                                                   % ((heads, status), want, lines)])
    with tempfile.TemporaryDirectory(prefix="zyn-verdicts-") as root:
        os.environ[FAILED_CASES] = root
        got = report_lines(set_up_failing(FakeRig(Run(raises=SetupFailed("no driver")))))
    got = ([line for line in got[0] if line.startswith("not run")], got[1])
    want = (["not run second: no driver"], "the set-up failure ended the run")
    report.add("runner: a set-up failure ends the run, naming the cases that did not run",
               [] if got == want else ["gave %r, want %r" % (got, want)])
    for label, run, want in ENDINGS:
        got = last(report_lines(run))
        if label == "nothing ran":
            got = ([line.replace(line[line.rindex(",") + 2:], "0.0 s)") for line in got[0]], got[1])
        report.add("end: " + label, [] if got == want else ["gave %r, want %r" % (got, want)])
    for label, error, want in GROUP_PARTS:
        got = guarded_parts(error)
        report.add("group: a check that meets %s" % label,
                   [] if got == want else ["gave %r, want %r" % (got, want)])
    for label, lines, want in DRIVER_LOGS:
        got = parse_driver_log(lines)
        report.add("driver log: " + label, [] if got == want else ["read %r, want %r"
                                                                   % (got, want)])
    for label, trace, want in DEVICE_TRACES:
        got = parse_device_opens(trace)
        report.add("device trace: " + label, [] if got == want else ["read %r, want %r"
                                                                      % (got, want)])
    for label, status, said, want in PEER_FACTS:
        got = peer_verdict("stale", status, said, STALE_WANTED)
        report.add("peer: " + label, [] if got == want else ["gave %r, want %r" % (got, want)])
    report.add("matrix: a case the table runs as it stands, and only such a case, is left to"
               " the table", left_to_the_table())
    report.add("server: one that is not ready fails the set-up", unready_server())
    report.add("server: what a check starts carries the run's mark, and its test's and ctest"
               " run's under CTest", marked_server())
    report.add("server: one that works is waited for, one that makes no progress is not",
               server_waits())
    report.add("leftovers: a marked process still running fails, named, and is ended",
               leftovers_found())
    report.add("leftovers: nothing left passes", leftovers_clean())
    report.add("leftovers: a folder its owner removes while the check takes its lock is left",
               orphan_gone_meanwhile())
    for live, live_apart, check_apart in RUNNER_PLACES:
        report.add("leftovers: the folders of a runner ended by SIGKILL are removed, those of %s"
                   " still running%s stay, the check%s" % (
                       live, " in a pid namespace of its own" if live_apart else "",
                       " in a pid namespace of its own" if check_apart else " beside it"),
                   killed_runners_folders(live, live_apart, check_apart))
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
