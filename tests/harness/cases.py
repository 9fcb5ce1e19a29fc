"""One case run and checked, and the report of many.

A case is data, whether it comes from a table such as tests/e2e/cases.json or is made by a runner
such as the fault matrix: its keys are those of harness.case_keys, which refuses any other.
A case that fails keeps what it saw (its folder, and the Wine session's logs) under the build
tree; see FailedCases.
"""
import contextlib
import json
import os
import re
import shutil
import signal
import stat
import threading

from harness.case_keys import (START_KEYS, UnknownInCase, check_outcome, check_table, unknown_key,
                               varying_pieces)
from harness.entry import NotAvailable, SetupFailed, unexpected
from harness.facts import INSTANCE, adapter_memory, expected_stdout
from harness import folders
from harness.programs import until_stopped
from harness.timeouts import TOOL_RUN

# What a table file holds besides its cases: a line that says what it is.
TABLE_KEYS = {"about": "what the table is", "cases": "its cases"}
# Where failed cases keep what they saw; without it, beside the program under test.
FAILED_CASES = "ZYN_FAILED_CASES"
# In a kernel guest, where they keep it instead: the guest's results folder, at the path the
# host has it too. ctest names the build folder's for each test, which in a guest is a copy in
# the guest's memory that holds the host's older failures.
GUEST_FAILED_CASES = "ZYN_GUEST_FAILED_CASES"


def load_cases(path, platform):
    """The cases of a table that apply on `platform`, once every case of it (on every platform)
    has been found known and sound: UnknownInCase otherwise."""
    with open(path, encoding="utf-8") as f:
        table = json.load(f)
    unknown = [unknown_key(key, TABLE_KEYS, [path]) for key in table if key not in TABLE_KEYS]
    if unknown or not isinstance(table.get("cases"), list):
        raise UnknownInCase("\n  ".join(unknown or ["%s: no list of cases" % path]))
    check_table(table["cases"], path)
    return [c for c in table["cases"] if applies(c, platform)]


def applies(case, platform):
    return platform in case.get("platforms", [platform])


def expected_bytes(want):
    """The contents a file expectation ({"adapter": [START, SIZE]} or {"bytes": TEXT}) names."""
    if "adapter" in want:
        return adapter_memory(*want["adapter"])
    return want["bytes"].encode("latin-1")


# How many bytes of each side a file's difference shows before where it starts, and from there.
BYTES_BEFORE, BYTES_FROM = 4, 12


def differs(label, got, want, adapter_start=None):
    """A problem when `got` is not the bytes `want`, None when they are the same: where the two
    part (the byte, and the adapter address it holds when `want` is the adapter's memory from
    `adapter_start`) and a few bytes of each side from just before there, in hex, the first
    that differs in brackets ("[end]" where a side has ended)."""
    if got == want:
        return None
    first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    where = "byte %d" % first
    if adapter_start is not None:
        where += " (adapter address 0x%08x)" % (adapter_start + first)
    begin, end = max(0, first - BYTES_BEFORE), first + BYTES_FROM

    def window(data):
        shown = ["%02x" % b for b in data[begin:end]]
        if first < len(data):
            shown[first - begin] = "[%s]" % shown[first - begin]
        else:
            shown.append("[end]")
        return "%s%s%s" % ("... " if begin else "", " ".join(shown), " ..." if end < len(data) else "")
    return "%s: %d bytes, want %d; first difference at %s, from byte %d:\n  want %s\n  got  %s" % (
        label, len(got), len(want), where, begin, window(want), window(got))


# How many bytes of each side a stdout difference shows around where it starts.
STDOUT_WINDOW = 40
MARK = b"."


def _run_of(text, at, byte):
    """How many `byte`s follow one another in `text` from `at`."""
    end = at
    while end < len(text) and text[end:end + 1] == byte:
        end += 1
    return end - at


def stdout_differs(got, want):
    """A problem line when stdout `got` is not `want`, None when it is: where the two part (line
    and column of `want`; for a run of progress marks, how many marks each has) and a short
    window of each from there."""
    if got == want:
        return None
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    line = want.count(b"\n", 0, at) + 1
    column = at - (want.rfind(b"\n", 0, at) + 1) + 1
    where = "line %d, column %d (byte %d)" % (line, column, at)
    start = at
    while start > 0 and want[start - 1:start] == MARK:
        start -= 1
    if got[at:at + 1] == MARK or want[at:at + 1] == MARK:
        where += "; %d marks in a row, want %d" % (_run_of(got, start, MARK),
                                                   _run_of(want, start, MARK))
        at = start + min(_run_of(got, start, MARK), _run_of(want, start, MARK))
    begin, end = max(0, at - STDOUT_WINDOW // 2), at + STDOUT_WINDOW

    def window(text):
        return "%s%r%s" % ("..." if begin else "", text[begin:end], "..." if end < len(text) else "")
    return "stdout differs from %s:\n  want %s\n  got  %s" % (where, window(want), window(got))


def stdout_pattern(pieces, line_end):
    """The stdout pieces as a regular expression over its bytes (as latin-1 text): a piece
    {"repeat": TEXT, "at_least": N} is TEXT N times or more, and its group 1."""
    parts = []
    for piece in pieces:
        if not (isinstance(piece, dict) and "repeat" in piece):
            parts.append(re.escape(expected_stdout([piece], line_end).decode("latin-1")))
        else:
            repeated = expected_stdout([piece["repeat"]], line_end).decode("latin-1")
            text = "(?:%s)" % re.escape(repeated)
            parts.append("(%s{%d,})" % (text, piece["at_least"]) if "at_least" in piece
                         else "%s{%d}" % (text, piece["count"]))
    return re.compile("".join(parts), re.DOTALL)


def varying_piece(pieces):
    """The stdout piece whose count may vary, or None."""
    return next(iter(varying_pieces(pieces)), None)


def repeats_shown(case, stdout, line_end="\n"):
    """How often `stdout` shows the case's varying piece; None when it has not the case's form."""
    m = stdout_pattern(case["stdout"], line_end).fullmatch(stdout.decode("latin-1"))
    return len(m.group(1)) // len(varying_piece(case["stdout"])["repeat"]) if m else None


def wanted_stdout(case, line_end):
    """The stdout a case wants, as bytes: the whole of it, or for a stdout whose count of a
    piece varies, the regular expression it must match."""
    if varying_piece(case["stdout"]) is not None:
        return stdout_pattern(case["stdout"], line_end).pattern.encode("latin-1")
    return expected_stdout(case["stdout"], line_end)[:case.get("stdout_pipe_read")]


def check_output(case, result, line_end="\n", platform=None):
    """What differs between one run's whole stdout and exit status and the case's, on a
    platform whose lines end with line_end."""
    check_outcome(case)
    problems = []
    if varying_piece(case["stdout"]) is not None:
        if repeats_shown(case, result.stdout, line_end) is None:
            problems.append("stdout %r..., not of the form %r"
                            % (result.stdout[:120], stdout_pattern(case["stdout"], line_end).pattern))
    else:
        # A reader that closes its pipe early has taken only the beginning.
        problems += filter(None, [stdout_differs(result.stdout, wanted_stdout(case, line_end))])
    status = case["status"]
    if isinstance(status, dict):  # one for every platform the case runs on (case_keys)
        status = status[platform]
    if result.returncode != status:
        problems.append("exit status %d, want %d" % (result.returncode, status))
    return problems


def per_mark_differs(name, got, start_and_bytes, shown):
    """A problem line unless `got` is the adapter's memory from START, BYTES for each of the
    `shown` marks, and at most the whole of the next chunk (written, its mark not yet shown).
    Part of that chunk is allowed: a write that a fatal signal stops is cut at a page's end."""
    start, per_mark = start_and_bytes
    if shown is None:
        return "%s: the stdout shows no count of marks to hold it to" % name
    least, most = shown * per_mark, (shown + 1) * per_mark
    if not least <= len(got) <= most:
        return "%s: %d bytes after %d marks, want %d to %d" % (name, len(got), shown, least, most)
    return differs(name, got, adapter_memory(start, len(got)), start)


def read_owned(path):
    """The bytes of a file the case made; one its owner may not read (a case's write-only file,
    seen by a harness without root's capabilities) is made readable to its owner first."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except PermissionError:
        if os.stat(path).st_uid != os.geteuid():
            raise
    os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) | stat.S_IRUSR)
    with open(path, "rb") as f:
        return f.read()


def check_files(case, work_dir, shown=None):
    """What differs between the files in work_dir and those the case names (`shown`: how many
    marks the stdout showed, for a file held to them)."""
    problems = []
    for name, want in case.get("files", {}).items():
        path = os.path.join(work_dir, name)
        if want.get("absent"):
            if os.path.lexists(path):
                problems.append("%s exists, want it absent" % name)
        elif not os.path.isfile(path):
            problems.append("%s is missing" % name)
        else:
            got = read_owned(path)
            if "adapter_per_mark" in want:
                problems.append(per_mark_differs(name, got, want["adapter_per_mark"], shown))
            else:
                problems.append(differs(name, got, expected_bytes(want),
                                        want["adapter"][0] if "adapter" in want else None))
    return [p for p in problems if p]


def check_seen(case, rig):
    """What differs between the opens and requests the rig's stand-in saw and the case's."""
    problems = []
    opens, requests = rig.seen()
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


def prepare_work(case, work_dir):
    """The case's work folder as it is before the run: its files and links."""
    os.mkdir(work_dir)
    for name, contents in case.get("before", {}).items():
        with open(os.path.join(work_dir, name), "wb") as f:
            f.write(contents.encode("latin-1"))
    for name, target in case.get("links", {}).items():
        os.symlink(target, os.path.join(work_dir, name))


@contextlib.contextmanager
def written_by_another_program(case, work_dir):
    """Keeps the case's "written_by_another_program" files open for writing, as a program that
    takes no lock has them, while the block runs."""
    with contextlib.ExitStack() as files:
        for name in case.get("written_by_another_program", []):
            files.enter_context(open(os.path.join(work_dir, name), "ab"))
        yield


def relink(work_dir, name, target):
    """Points the link `name` at `target` in one step: the link is never missing meanwhile."""
    link = os.path.join(work_dir, name)
    new = link + ".new"
    os.symlink(target, new)
    os.replace(new, link)


class StopInOpen:
    """A run's "stopped_in_open", its plan: the point where the pause library stops it, and the
    actions of its "then", done while it waits. `outer`: the process of the run stopped around this
    one."""

    def __init__(self, run, rig, work_dir, outer=None):
        self.plan = run.get("stopped_in_open")
        self.rig, self.work_dir, self.outer = rig, work_dir, outer
        self.reached = False
        self.problems = []
        self.after_run = []  # what the actions' functions leave to do once the run has ended

    def options(self):
        """run_tool's options for the run: none for a run that does not stop."""
        if not self.plan:
            return {}
        points = [self.plan["at"]] + [a["go_on_to"] for a in self.plan["then"] if "go_on_to" in a]
        return {"pause_at": ",".join(points), "when_stopped": self._meanwhile}

    def _meanwhile(self, process):
        self.reached = True
        for action in self.plan["then"]:
            if "go_on_to" in action:
                process.send_signal(signal.SIGCONT)
                if not until_stopped(process, TOOL_RUN):
                    return  # it ended first: what it would meet there is not done
            elif "call" in action:
                finish = action["call"](self.work_dir, process)
                if finish is not None:
                    self.after_run.append(finish)
            elif "relink" in action:
                relink(self.work_dir, *action["relink"])
            elif "run" in action:
                self.problems += checked_run(action["run"], self.rig, self.work_dir,
                                             outer=process)
            elif action == {"resume_outer": True} and self.outer is not None:
                self.outer.send_signal(signal.SIGCONT)
                self.outer.wait(timeout=TOOL_RUN)
            else:
                raise ValueError("no such action while stopped: %r" % action)

    def outcome(self):
        """What differed in what was done meanwhile, and whether the run reached its stop."""
        problems = self.problems + [p for finish in self.after_run for p in finish()]
        if self.plan and not self.reached:
            return problems + ["the run never reached its stop at %s" % self.plan["at"]]
        return problems


def checked_run(run, rig, work_dir, outer=None):
    """Runs the tool beside the case's own run, as `run` says (its args, and a stop in its open
    if any); what differed from its stdout and status."""
    stop = StopInOpen(run, rig, work_dir, outer)
    other = rig.run_tool(work_dir, run["args"], **stop.options())
    problems = check_output(run, other, rig.line_end, rig.platform) + stop.outcome()
    return ["meanwhile: " + p for p in problems]


def run_at_once(rig, work_dir, arg_lists, start):
    """Runs the tool once per argument list, all at the same time; the results in their order."""
    results = [None] * len(arg_lists)

    def run(index):
        try:
            results[index] = rig.run_tool(work_dir, arg_lists[index], **start)
        except BaseException as error:  # raised again below, in the caller's thread
            results[index] = error
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(arg_lists))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        if isinstance(result, BaseException):
            raise result
    return results


def stall_on_stdout(case, rig, work_dir, problems):
    """run_tool's options for the case's stall on stdout (none without one): what it does
    meanwhile adds what differed to `problems`."""
    stall = case.get("stalled_on_stdout")
    if stall is None:
        return {}
    return {"stalled": (len(expected_stdout(stall["after_stdout"], rig.line_end)),
                        lambda process: problems.extend(meanwhile(stall, rig, work_dir, process)))}


def meanwhile(stall, rig, work_dir, process):
    """What a stalled run's case does while the tool is stalled mid-dump: a signal to its
    process, or another run of the tool, checked. Returns what differed."""
    if process.poll() is not None:
        return ["the tool did not stall: it had ended before the stdout it stalls after was taken"]
    if "signal" in stall:
        process.send_signal(getattr(signal, stall["signal"]))
        return []
    problems = checked_run(stall["run"], rig, work_dir)
    if process.poll() is not None:
        problems.append("the stalled tool ended while the other run ran")
    return problems


def check_case(case, rig, case_dir):
    """Runs one case in case_dir (an empty folder); returns a list of what differed."""
    work_dir = os.path.join(case_dir, "work")
    prepare_work(case, work_dir)
    problems = []
    trace_opens = "device_opens" in case and rig.observes_device_opens
    if "device_opens" in case and not trace_opens:
        problems.append("the %s rig cannot observe device_opens" % rig.platform)
    # How the run starts, from parts that each go with any other: the start keys, a stall on
    # stdout, a stop in the open.
    start = {key: case[key] for key in START_KEYS if key in case}
    start.update(stall_on_stdout(case, rig, work_dir, problems))
    stop = StopInOpen(case, rig, work_dir)
    start.update(stop.options())
    after_run = case["before_run"](work_dir) if "before_run" in case else None
    with rig.serving(case_dir, case.get("instances", [INSTANCE]), case.get("faults", []),
                        trace_opens=trace_opens), written_by_another_program(case, work_dir):
        arg_lists = case.get("at_once", [case.get("args")])
        results = run_at_once(rig, work_dir, arg_lists, start)
    for number, (args, result) in enumerate(zip(arg_lists, results), 1):
        # As the harness got them, and the stdout wanted beside it, for a failed case's folder.
        with open(os.path.join(case_dir, "run-%d.stdout" % number), "wb") as kept:
            kept.write(result.stdout)
        with open(os.path.join(case_dir, "run-%d.stdout.want" % number), "wb") as kept:
            kept.write(wanted_stdout(case, rig.line_end))
        with open(os.path.join(case_dir, "run-%d.status" % number), "w") as kept:
            kept.write("%d\n" % result.returncode)
        label = "" if len(arg_lists) == 1 else "%s: " % " ".join(args)
        problems += [label + p for p in check_output(case, result, rig.line_end,
                                                    rig.platform)]
    problems += check_files(case, work_dir, repeats_shown(case, results[0].stdout, rig.line_end)
                            if varying_piece(case["stdout"]) else None)
    if after_run is not None:
        problems += after_run()
    if trace_opens:
        got = rig.device_opens()
        if got != case["device_opens"]:
            problems.append("device opens below the tool %r, want %r" % (got, case["device_opens"]))
    return problems + stop.outcome() + check_seen(case, rig)


def as_run_here(case, rig):
    """The case as it holds for the rig: the Windows build runs here only under Wine, where
    the case's under_wine outcome stands in for the one Windows gives."""
    wine = case.get("under_wine")
    if rig.platform != "windows" or wine is None:
        return case
    outcome = {key: value for key, value in wine.items() if key != "reason"}
    outcome["files"] = dict(case.get("files", {}), **wine.get("files", {}))
    return dict(case, **outcome)


def folder_name(name):
    """A case's or a test's name as a folder name of plain characters."""
    return re.sub(r"[^A-Za-z0-9_.+-]+", "-", name).strip("-")


def _copy_kept(source, target):
    """Copies a regular file; a socket or FIFO the case made holds nothing to keep."""
    if stat.S_ISREG(os.lstat(source).st_mode):
        with open(target, "wb") as kept:
            kept.write(read_owned(source))
        shutil.copystat(source, target)


class FailedCases:
    """Where the failed cases of one test keep what they saw: FOLDER/WHERE-TEST/CASE/, FOLDER
    being $ZYN_GUEST_FAILED_CASES in a kernel guest, else $ZYN_FAILED_CASES, else failed-cases
    beside the program under test (in its build tree), and WHERE the rig's platform (and
    prefix). Making it clears what this test's last run kept, and only that: tests that run at
    the same time are other tests."""

    def __init__(self, rig, test):
        root = os.environ.get(GUEST_FAILED_CASES) or os.environ.get(FAILED_CASES) or \
            os.path.join(os.path.dirname(rig.tool), "failed-cases")
        self.folder = os.path.join(os.path.abspath(root), folder_name(rig.where + " " + test))
        if os.path.lexists(self.folder):
            shutil.rmtree(self.folder)

    def keep(self, case_dir, name):
        """Copies a failed case's folder into the test's; returns where it is."""
        kept = os.path.join(self.folder, folder_name(name))
        shutil.copytree(case_dir, kept, symlinks=True, copy_function=_copy_kept,
                        ignore=shutil.ignore_patterns(folders.OWNED_MARK))
        return kept


def run_case(case, rig, failed):
    """check_case in a fresh folder of its own, which a passing case deletes and a failing one
    leaves a copy of with `failed` (FailedCases). Returns (what differed, where it is kept)."""
    case = as_run_here(case, rig)
    check_table([case], "case %r" % case.get("name"), rig.platform)
    with folders.temporary("zyn-case-") as case_dir:
        try:
            problems = check_case(case, rig, case_dir)
        except (NotAvailable, SetupFailed, KeyboardInterrupt, SystemExit):
            # What the case saw up to its end (a driver that would not start) is evidence.
            print("  %s: what it saw is kept in %s" % (case["name"], failed.keep(case_dir,
                                                                                  case["name"])))
            raise
        except Exception:  # a fault in the case's run or its teardown: this case failed
            problems = unexpected()
        return problems, failed.keep(case_dir, case["name"]) if problems else None

