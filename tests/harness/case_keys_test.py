#!/usr/bin/env python3
"""The key check against cases it must refuse: each a sound case with one thing wrong, and the
exact problem lines it must give. A sound case must give none."""
import copy
import signal

from harness import entry
from harness.cases import UnknownInCase, check_table, pause_points
from harness.entry import Report
from harness.facts import fault_table

SOUND = {"name": "sound", "args": ["OrtuZyn3"], "stdout": ["done\n"], "status": 0,
         "files": {"img.bin": {"adapter": [0, 8192]}}}
STALLED = dict(SOUND, stalled_on_stdout={"after_stdout": ["x"], "signal": "SIGTERM"})
STOPPED = dict(SOUND, platforms=["linux"],
               stopped_in_open={"at": "lock", "then": [{"resume_outer": True}]})


def changed(base, path, value):
    """A copy of `base` with the value at `path` (keys) set, or removed when value is ...."""
    case = copy.deepcopy(base)
    target = case
    for key in path[:-1]:
        target = target[key]
    if value is ...:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return case


# (what is wrong, the case, the problems it must give)
REFUSED = [
    ("misspelt key", changed(SOUND, ["file"], {}),
     ["unknown key 'file' (did you mean 'files'?)"]),
    ("a key by its former name", changed(SOUND, ["hold"], STALLED["stalled_on_stdout"]),
     ["unknown key 'hold' (did you mean 'stalled_on_stdout'? it says that now)"]),
    ("a key of a run stopped in the open by its former name",
     changed(STALLED, ["stalled_on_stdout"], {"after_stdout": ["x"], "run": {
         "args": [], "stdout": [], "status": 1, "pause": STOPPED["stopped_in_open"]}}),
     ["stalled_on_stdout > run: unknown key 'pause' (did you mean 'stopped_in_open'? it says that"
      " now)"]),
    ("misspelt key in a file expectation", changed(SOUND, ["files", "img.bin"], {"adaptr": [0, 1]}),
     ["files > 'img.bin': unknown key 'adaptr' (did you mean 'adapter'?)",
      "files > 'img.bin': none of adapter, bytes, absent, adapter_per_mark, want exactly one"]),
    ("two file forms", changed(SOUND, ["files", "img.bin", "absent"], True),
     ["files > 'img.bin': adapter and absent of adapter, bytes, absent, adapter_per_mark,"
      " want exactly one"]),
    ("unknown platform", changed(SOUND, ["platforms"], ["linux", "wine"]),
     ["platforms > [1]: 'wine' is none of 'linux', 'windows'"]),
    ("unknown platform of a status", changed(SOUND, ["status"], {"linux": 0, "win32": 1}),
     ["status: unknown key 'win32' (known: linux, windows)"]),
    ("status missing for a platform", changed(SOUND, ["status"], {"linux": 0}),
     ["status: no status for windows, where the case runs"]),
    ("unknown stdout piece form", changed(SOUND, ["stdout"], [{"repeat": ".", "times": 2}]),
     ["stdout > [0]: unknown key 'times' (known: at_least, count, repeat)",
      "stdout > [0]: none of count, at_least, want exactly one"]),
    ("usage piece without a setting",
     changed(SOUND, ["stdout"], [{"usage": {"output": "x.bin", "address": 0}}]),
     ["stdout > [0] > usage: key 'megabytes' is missing"]),
    ("stdout piece of two forms",
     changed(SOUND, ["stdout"], [{"repeat": ".", "count": 1,
                                  "usage": {"output": "x.bin", "address": 0, "megabytes": 4}}]),
     ["stdout > [0]: repeat and usage of repeat, usage, want exactly one"]),
    ("misspelt stdout piece form", changed(SOUND, ["stdout"], [{"usgae": {}}]),
     ["stdout > [0]: unknown key 'usgae' (did you mean 'usage'?)",
      "stdout > [0]: none of repeat, usage, want exactly one"]),
    ("varying piece where a count is needed",
     changed(STALLED, ["stalled_on_stdout", "after_stdout"], [{"repeat": ".", "at_least": 1}]),
     ["stalled_on_stdout > after_stdout: a piece of at_least, where a fixed count is needed"]),
    ("unknown signal", changed(STALLED, ["stalled_on_stdout", "signal"], "SIGSTOPP"),
     ["stalled_on_stdout > signal: 'SIGSTOPP' is none of "
      + ", ".join(map(repr, signal.Signals.__members__))]),
    ("unknown fault option", changed(SOUND, ["faults"], ["--fail", "3"]),
     ["faults > [0]: '--fail' is no fault option (known: %s)"
      % ", ".join(option for option, _, _ in fault_table())]),
    ("unknown standard descriptor", changed(SOUND, ["closed"], [2]),
     ["closed > [0]: 2 is none of 0, 1"]),
    ("unknown open verdict", changed(SOUND, ["opens"], [["\\\\.\\OrtuZyn3", "ok"]]),
     ["opens > [0] > [1]: 'ok' is none of 'accepted', 'refused'"]),
    ("a count of the wrong kind", changed(SOUND, ["file_size_limit"], "100"),
     ["file_size_limit: '100' is not a count (an integer, 0 or more)"]),
    ("neither args nor at_once", changed(SOUND, ["args"], ...),
     ["none of args, at_once, want exactly one"]),
    ("under_wine without a reason", changed(SOUND, ["under_wine"], {"status": 1}),
     ["under_wine: key 'reason' is missing"]),
    ("under_wine that changes nothing", changed(SOUND, ["under_wine"], {"reason": "none"}),
     ["under_wine: a reason, but no outcome that differs"]),
    ("under_wine of a case that does not run on windows",
     changed(changed(SOUND, ["platforms"], ["linux"]), ["under_wine"], {"reason": "r", "status": 1}),
     ["under_wine: the case does not run on windows"]),
    ("unknown pause point", changed(STOPPED, ["stopped_in_open", "at"], "unlock"),
     ["stopped_in_open > at: 'unlock' is none of " + ", ".join(map(repr, pause_points()))]),
    ("unknown action while stopped",
     changed(STOPPED, ["stopped_in_open", "then"], [{"relink": ["a", "b"], "wait": 1}]),
     ["stopped_in_open > then > [0]: unknown key 'wait' (known: call, go_on_to, relink,"
      " resume_outer, run)"]),
    ("a call of no function while stopped",
     changed(STOPPED, ["stopped_in_open", "then"], [{"call": "f"}]),
     ["stopped_in_open > then > [0] > call: 'f' is not a function"]),
    ("a stop in the open on windows", changed(STOPPED, ["platforms"], ...),
     ["stopped_in_open: the pause library is a Linux one, and the case runs on windows"]),
    ("a stall with no stdout", changed(STALLED, ["closed"], [1]),
     ["closed: [1] and stalled_on_stdout cannot go together: each takes the run's stdout its own"
      " way (closed: [1]: the run has no stdout; stalled_on_stdout: its reader stops mid-dump)"]),
    ("a stall with a reader that quits", changed(STALLED, ["stdout_pipe_read"], 10),
     ["stdout_pipe_read and stalled_on_stdout cannot go together: each takes the run's stdout its"
      " own way (stdout_pipe_read: its reader quits after the first bytes; stalled_on_stdout: its"
      " reader stops mid-dump)"]),
    ("no stdout with a reader that quits", changed(SOUND, ["closed"], [1]) | {
        "stdout_pipe_read": 10},
     ["closed: [1] and stdout_pipe_read cannot go together: each takes the run's stdout its own"
      " way (closed: [1]: the run has no stdout; stdout_pipe_read: its reader quits after the"
      " first bytes)"]),
    ("a dump whose image is not looked at",
     changed(changed(SOUND, ["stdout"], ["\nReading 4MB starting at 0x00000000 from OrtuZyn3",
                                         "done\n"]), ["args"], ["OrtuZyn3", "-f:a", "-f:b"]),
     ["files: the run dumps into 'b', which the case does not look at"]),
    ("at_once with a stall", changed(changed(STALLED, ["args"], ...), ["at_once"], [["a"], ["b"]]),
     ["at_once and stalled_on_stdout cannot go together: stalled_on_stdout is a plan for one run,"
      " and the runs of at_once would share it"]),
    ("at_once with a stop in the open",
     changed(changed(STOPPED, ["args"], ...), ["at_once"], [["a"], ["b"]]),
     ["at_once and stopped_in_open cannot go together: stopped_in_open is a plan for one run, and"
      " the runs of at_once would share it"]),
]


# Keys of how a run starts that go together: each pair a sound case.
TOGETHER = [
    ("a stop in the open with a stall",
     changed(STOPPED, ["stalled_on_stdout"], STALLED["stalled_on_stdout"])),
    ("a stop in the open with no stdout", changed(STOPPED, ["closed"], [0, 1])),
    ("a stop in the open with a reader that quits", changed(STOPPED, ["stdout_pipe_read"], 10)),
    ("a stall with a limit on file sizes", changed(STALLED, ["file_size_limit"], 8192)),
    ("a stall without root's capabilities", changed(STALLED, ["unprivileged"], True)),
]


def problems_of(case):
    try:
        check_table([case], "the table")
    except UnknownInCase as refused:
        prefix = "case %r: " % case["name"]
        return [line.strip()[len(prefix):] for line in str(refused).splitlines()[1:]]
    return []


def main():
    report = Report("the key check")
    report.add("a sound case", ["refused: %s" % p for p in problems_of(SOUND)])
    report.add("a sound stalled case", ["refused: %s" % p for p in problems_of(STALLED)])
    report.add("a sound case stopped in its open",
               ["refused: %s" % p for p in problems_of(STOPPED)])
    for label, case in TOGETHER:
        report.add(label, ["refused: %s" % p for p in problems_of(dict(case, name=label))])
    for label, case, want in REFUSED:
        got = problems_of(dict(case, name=label))
        report.add(label, [] if got == want else ["problems %r, want %r" % (got, want)])
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
