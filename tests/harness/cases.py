"""A case: the keys it may have, each with what it means and the form of its value, its run on
the rig that a runner's arguments name, and its check. A case is data, whether it comes from a
table such as tests/e2e/cases.json or is made by a runner such as the fault matrix; this is the
one list of keys that every table and every runner's cases are held to, and the one place that
runs a case and judges what it saw: its whole stdout, its status, its files, and the opens and
requests the platform logged (the rig hands over the log's lines; parse_driver_log and
parse_device_opens read them).

A case is refused before anything runs when it has a key this list does not know (at any
depth), a value of the wrong form, or a value of a closed kind (a platform, a signal, a fault
option) that is none of the known ones. `python3 -m harness.cases` prints the list. A case that
fails keeps what it saw (its folder, and the Wine session's logs) under the build tree; see
FailedCases.
"""
import argparse
import contextlib
import difflib
import json
import os
import re
import shutil
import signal
import stat
import threading

from harness.entry import NotAvailable, Report, SetupFailed, failing_on_unexpected, programs_built
from harness.facts import DEFAULT_OUTPUT, INSTANCE, adapter_memory, expected_stdout, fault_table, \
    reading
from harness import folders
from harness.host_rig import HostRig
from harness.programs import until_stopped
from harness.timeouts import TOOL_RUN
from harness.wine_rig import WineRig
from zynrun.wine import ARCHES

READING = reading(0, 0).split(" ")[0]  # how a dump's stdout starts, whatever it reads
# Output paths that are devices on either platform, which keep no image to look at.
DEVICE_PREFIXES = ("/dev/", "Z:\\dev\\", "NUL")

PLATFORMS = (HostRig.platform, WineRig.platform)
OPEN_VERDICTS = ("accepted", "refused")  # the last word of an open line, as the model writes it
# The points where the tests' pause library stops a run: each is a pause_here("POINT") there.
PAUSE_LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "preload",
                             "pause_at.cpp")


def pause_points():
    with open(PAUSE_LIBRARY) as f:
        return tuple(re.findall(r'pause_here\("([^"]+)"\)', f.read()))

STANDARD_DESCRIPTORS = (0, 1)  # the ones a case may start the tool without


class UnknownInCase(ValueError):
    """A table holds what the harness cannot check; the message names each case and key."""


# ----- forms: each checks a value at `path` and returns what is wrong with it

def _at(path):
    """Where in a case a problem is, as the start of its line ("" at the case itself)."""
    return " > ".join(path) + ": " if path else ""


def _is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _simple(test, what):
    def check(value, path):
        return [] if test(value) else ["%s%r is not %s" % (_at(path), value, what)]
    check.what = what
    return check


TEXT = _simple(lambda v: isinstance(v, str), "text")
INTEGER = _simple(_is_integer, "an integer")
COUNT = _simple(lambda v: _is_integer(v) and v >= 0, "a count (an integer, 0 or more)")
TRUE = _simple(lambda v: v is True, "true")
FUNCTION = _simple(callable, "a function")
FLAG = _simple(lambda v: isinstance(v, bool), "true or false")


def one_of(*values):
    """A closed kind: the value is one of `values`."""
    def check(value, path):
        if any(value == v and type(value) is type(v) for v in values):
            return []
        return ["%s%r is none of %s" % (_at(path), value, ", ".join(map(repr, values)))]
    check.what = "one of " + ", ".join(map(repr, values))
    return check


def list_of(form, length=None):
    """A list of values of `form` (of exactly `length` of them, when given)."""
    def check(value, path):
        if not isinstance(value, list) or (length is not None and len(value) != length):
            return ["%s%r is not a list of %s%s" % (_at(path), value,
                                                     "" if length is None else "%d: " % length,
                                                     form.what)]
        return [p for i, item in enumerate(value) for p in form(item, path + ["[%d]" % i])]
    check.what = "a list of " + form.what
    check.entry = form
    return check


def pair(first, second):
    """[FIRST, SECOND]."""
    def check(value, path):
        if not isinstance(value, list) or len(value) != 2:
            return ["%s%r is not a pair [%s, %s]" % (_at(path), value, first.what, second.what)]
        return first(value[0], path + ["[0]"]) + second(value[1], path + ["[1]"])
    check.what = "[%s, %s]" % (first.what, second.what)
    return check


def names_to(form):
    """A dictionary of any names (files, folders) to values of `form`."""
    def check(value, path):
        if not isinstance(value, dict):
            return ["%s%r is not a dictionary of names" % (_at(path), value)]
        return [p for name, item in value.items() for p in form(item, path + [repr(name)])]
    check.what = "names to " + form.what
    check.entry = form
    return check


def record(fields, required=(), one_of_keys=()):
    """A dictionary whose keys are those of `fields` ({key: (meaning, form)}) and no others,
    with every key in `required` and exactly one of `one_of_keys` (when given)."""
    def check(value, path):
        if not isinstance(value, dict):
            return ["%s%r is not a dictionary" % (_at(path), value)]
        problems = [unknown_key(key, fields, path) for key in value if key not in fields]
        problems += ["%skey %r is missing" % (_at(path), key)
                     for key in required if key not in value]
        given = [key for key in one_of_keys if key in value]
        if one_of_keys and len(given) != 1:
            problems.append("%s%s of %s, want exactly one" % (
                _at(path), "none" if not given else " and ".join(given), ", ".join(one_of_keys)))
        for key, item in value.items():
            if key in fields:
                problems += fields[key][1](item, path + [key])
        return problems
    check.what = "a dictionary"
    check.fields = fields
    return check


def by_type(**forms):
    """A value whose form depends on its type: text=FORM, integer=FORM, dictionary=FORM."""
    tests = {"text": lambda v: isinstance(v, str), "integer": _is_integer,
             "dictionary": lambda v: isinstance(v, dict)}

    def check(value, path):
        for kind, form in forms.items():
            if tests[kind](value):
                return form(value, path)
        return ["%s%r is neither %s" % (_at(path), value, " nor ".join(forms))]
    check.what = " or ".join(forms)
    check.alternatives = forms
    return check


def by_key(**forms):
    """A dictionary whose form depends on which one of the keys of `forms` it holds."""
    def check(value, path):
        if not isinstance(value, dict):
            return ["%s%r is not a dictionary" % (_at(path), value)]
        given = [key for key in forms if key in value]
        if len(given) == 1:
            return forms[given[0]](value, path)
        known = {key: None for form in forms.values() for key in form.fields}
        return [unknown_key(key, known, path) for key in value if key not in known] + [
            "%s%s of %s, want exactly one" % (_at(path), " and ".join(given) or "none",
                                              ", ".join(forms))]
    check.what = "a dictionary with one of " + ", ".join(forms)
    check.alternatives = forms
    return check


# Keys by the names they had, each with the key that says the same now: the hint for a case
# written the former way.
FORMER_KEYS = {"hold": "stalled_on_stdout", "pause": "stopped_in_open",
               "held_for_writing": "written_by_another_program", "fifo": "before_run",
               "folders": "before_run"}


def unknown_key(key, fields, path):
    close = difflib.get_close_matches(str(key), list(fields), n=1)
    hint = "did you mean %r?" % close[0] if close else "known: %s" % ", ".join(sorted(fields))
    if FORMER_KEYS.get(key) in fields:
        hint = "did you mean %r? it says that now" % FORMER_KEYS[key]
    return "%sunknown key %r (%s)" % (_at(path), key, hint)


# ----- the keys

def fault_options(value, path):
    """Pairs of a fault option of the simulated adapter and its number, as the simulator takes
    them: an option that zynsim.sys knows too, so that a case means the same on every platform."""
    known = [option for option, _, _ in fault_table()]
    if not isinstance(value, list) or len(value) % 2 or not all(isinstance(v, str) for v in value):
        return ["%s%r is not a list of options and their values" % (_at(path), value)]
    problems = []
    for i in range(0, len(value), 2):
        option, number = value[i], value[i + 1]
        if option not in known:
            problems.append("%s%r is no fault option (known: %s)"
                            % (_at(path + ["[%d]" % i]), option, ", ".join(known)))
        if not number.lstrip("-").isdigit():
            problems.append("%s%r is not a number" % (_at(path + ["[%d]" % (i + 1)]), number))
    return problems


fault_options.what = "fault options and their values"

ADAPTER_STRETCH = pair(COUNT, COUNT)
FILE_EXPECTATION = record({
    "adapter": ("the adapter's memory [START, START + SIZE), as [START, SIZE]", ADAPTER_STRETCH),
    "bytes": ("exactly this text (each character one byte, latin-1)", TEXT),
    "absent": ("true: there is no such file", TRUE),
    "adapter_per_mark": ("[START, BYTES]: the adapter's memory from START, BYTES for each mark the"
                         " stdout's varying piece shows, and at most one chunk more (written, its"
                         " mark not yet shown; a killed write may leave part of it)",
                         ADAPTER_STRETCH),
}, one_of_keys=("adapter", "bytes", "absent", "adapter_per_mark"))
STDOUT_PIECE = by_type(text=TEXT, dictionary=by_key(
    repeat=record({
        "repeat": ("the text repeated", TEXT),
        "count": ("exactly N times", COUNT),
        "at_least": ("N times or more: the piece of a run whose end varies (at most one a"
                     " stdout)", COUNT),
    }, required=("repeat",), one_of_keys=("count", "at_least")),
    usage=record({
        "usage": ("the tool's usage text, showing these settings", record({
            "output": ("the output file's name it shows", TEXT),
            "address": ("the start address it shows", INTEGER),
            "megabytes": ("the size in MB it shows", INTEGER),
        }, required=("output", "address", "megabytes"))),
    }, required=("usage",))))
STDOUT = list_of(STDOUT_PIECE)
STATUS = by_type(integer=INTEGER, dictionary=record(
    {platform: ("the status on %s" % platform, INTEGER) for platform in PLATFORMS}))
FILES = names_to(FILE_EXPECTATION)
ARGS = list_of(TEXT)

def _stop_in_open(value, path):
    return STOP_IN_OPEN(value, path)  # its actions may hold a run that stops in its own open


_stop_in_open.what = "a stop in the open"
SECOND_RUN = record({
    "args": ("its arguments", ARGS),
    "stdout": ("its whole stdout, as pieces", STDOUT),
    "status": ("its exit status", STATUS),
    "stopped_in_open": ("(linux) where it stops itself, and what is done meanwhile, as the"
                        " case's", _stop_in_open),
}, required=("args", "stdout", "status"))
STOP_IN_OPEN = record({
    "at": ("the point of its output file's open where the run stops itself (the tests' pause"
           " library, tests/preload/pause_at.cpp)", one_of(*pause_points())),
    "then": ("what is done, in order, while it waits; then it goes on", list_of(record({
        "relink": ("[LINK, TARGET]: the link in the case's folder points at TARGET, in one step",
                   pair(TEXT, TEXT)),
        "run": ("a run of the tool, checked", SECOND_RUN),
        "resume_outer": ("true: the run stopped around this one goes on and ends", TRUE),
        "go_on_to": ("the run goes on to this later point, and the actions after this one are"
                     " done while it waits there (none, if it ends first)",
                     one_of(*pause_points())),
        "call": ("(a runner's own) a function of the work folder and the stopped process, for"
                 " what no other action does; what it returns, unless None, is called once the"
                 " run has ended and gives what differed, a list", FUNCTION),
    }, one_of_keys=("relink", "run", "resume_outer", "go_on_to", "call")))),
}, required=("at", "then"))

STALL_ON_STDOUT = record({
    "after_stdout": ("stdout pieces (of fixed counts): the tool's stdout is a pipe of one page,"
                     " read only up to these", STDOUT),
    "signal": ("the signal then sent to the stalled tool, by name",
               one_of(*signal.Signals.__members__)),
    "run": ("the tool run again meanwhile, and checked", SECOND_RUN),
}, required=("after_stdout",), one_of_keys=("signal", "run"))

UNDER_WINE = record({
    "reason": ("why Wine differs from Windows here", TEXT),
    "stdout": ("the whole stdout under Wine", STDOUT),
    "status": ("the exit status under Wine", INTEGER),
    "files": ("the files under Wine (each replaces the case's entry of that name)", FILES),
}, required=("reason",))

# Every key a case may have: its meaning and the form of its value. Under "How the tool
# starts" are the keys that run_program takes under these same names (START_KEYS).
CASE_KEYS = {
    "name": ("the case's name: its report line and, for the end-to-end table on Linux, its"
             " CTest test", TEXT),
    "args": ("arguments after the program name; relative paths are in the case's own empty"
             " folder", ARGS),
    "instances": ('adapter instances served (default ["OrtuZyn3"]); [] serves none',
                  list_of(TEXT)),
    "faults": ("fault options of the simulated adapter, as zyn-adapter-sim takes them",
               fault_options),
    "stdout": ("the whole standard output, as pieces: text, or {\"repeat\": TEXT, \"count\": N};"
               " text is UTF-8 (a name the tool prints is the bytes it was given, in UTF-8 on both"
               " platforms); line feeds are written \\n, and a platform whose console ends lines"
               " with \\r\\n translates them", STDOUT),
    "status": ("the exit status, or {PLATFORM: STATUS} naming each platform the case runs on",
               STATUS),
    "files": ("every file the case looks at, name to what it holds", FILES),
    "before": ("files that exist before the run, name to contents", names_to(TEXT)),
    "opens": ("the opens the driver must have seen, in order, each [PATH, VERDICT]",
              list_of(pair(TEXT, one_of(*OPEN_VERDICTS)))),
    "requests": ("the requests the driver must have seen, in order, each [ADDRESS, LENGTH];"
                 " every one must also carry a nonzero buffer and zero reserved and transferred"
                 " words", list_of(pair(COUNT, COUNT))),
    "platforms": ("where the case applies (default everywhere)", list_of(one_of(*PLATFORMS))),
    "device_opens": ("(windows only) every CreateFile of a device path (\\\\...) as the platform"
                     " received it, below the tool: \"PATH ACCESS SHARE SECURITY DISPOSITION"
                     " ATTRIBUTES\", numbers in hex", list_of(TEXT)),
    "under_wine": ("where Wine differs from Windows: what the Windows build gives under Wine, and"
                   " why; its keys replace the case's own there, so that a change in Wine fails",
                   UNDER_WINE),
    # How the tool starts (default: stdin empty, stdout kept whole).
    "closed": ("standard descriptors it starts without; a closed stdout shows nothing",
               list_of(one_of(*STANDARD_DESCRIPTORS))),
    "stdout_pipe_read": ("stdout is a pipe whose reader takes N bytes, then quits; the first N"
                         " count", COUNT),
    "file_size_limit": ("no file it writes may grow past N bytes (a full disk to it)", COUNT),
    "unprivileged": ("true runs it without root's capabilities, so that file modes hold for it",
                     FLAG),
    "at_once": ("instead of args, argument lists run at the same time, each held to stdout and"
                " status", list_of(ARGS)),
    "stalled_on_stdout": ("the tool stalled mid-dump on its full stdout pipe while a signal or a"
                          " second run comes", STALL_ON_STDOUT),
    "written_by_another_program": ("files of the case's folder that another program, one that"
                                   " takes no lock, holds open for writing for the whole run",
                                   list_of(TEXT)),
    "links": ("symbolic links made in the case's folder before the run, name to target",
              names_to(TEXT)),
    "before_run": ("(a runner's own) a function of the work folder, called once its files and"
                   " links are made and before the run, for what one case alone needs; what it"
                   " returns, unless None, is called once the run has ended and gives what"
                   " differed, a list. looking_at() names the files it checks itself",
                   FUNCTION),
    "stopped_in_open": ("(linux) the run stops itself at a point of its output file's open, the"
                        " actions are done in order, and it goes on", STOP_IN_OPEN),
}
START_KEYS = ("closed", "stdout_pipe_read", "file_size_limit", "unprivileged")
CASE = record(CASE_KEYS, required=("name", "stdout", "status"), one_of_keys=("args", "at_once"))


# ----- rules that tie keys together

def varying_pieces(pieces):
    """The stdout pieces whose count may vary ({"repeat": TEXT, "at_least": N}); a case may
    have one."""
    return [p for p in pieces if isinstance(p, dict) and "at_least" in p]


# The ways a run's stdout is taken, each of which run_program (harness.programs) takes instead
# of the others, as a run has one stdout: at most one a case. How each shows in a case, and what
# it does to stdout. Every other key of how a run starts goes with each of them.
STDOUT_WAYS = (
    ("closed: [1]", lambda case: 1 in case.get("closed", []), "the run has no stdout"),
    ("stdout_pipe_read", lambda case: "stdout_pipe_read" in case,
     "its reader quits after the first bytes"),
    ("stalled_on_stdout", lambda case: "stalled_on_stdout" in case, "its reader stops mid-dump"),
)
# Keys that hold a plan for one run, which runs of at_once would share.
ONE_RUN_KEYS = ("stalled_on_stdout", "stopped_in_open")


def _output_file(args):
    """The file a run with `args` writes its image to: the last -f: (or /f:), else the default."""
    named = [a[3:] for a in args[1:] if a[:3] in ("-f:", "/f:")]
    return named[-1] if named else DEFAULT_OUTPUT


def looking_at(*names):
    """Marks a before_run function as one that checks the files `names` itself."""
    def mark(function):
        function.looks_at = names
        return function
    return mark


def _unheld_images(case):
    """The output files that a case's runs start dumping into (their stdout starts with the
    dump's first line) and that the case does not look at (in files, or in its before_run's
    own check); a device keeps no bytes to look at."""
    first = case["stdout"][0] if case["stdout"] else None
    if not (isinstance(first, str) and first.startswith(READING)):
        return []
    names = {_output_file(args) for args in case.get("at_once", [case.get("args")])}
    held = set(case.get("files", {})) | set(getattr(case.get("before_run"), "looks_at", ()))
    return sorted(name for name in names - held if not name.startswith(DEVICE_PREFIXES))


def _rules(case, made_for):
    """What is wrong with a well-formed case as a whole."""
    problems = []
    problems += ["files: the run dumps into %r, which the case does not look at" % name
                 for name in _unheld_images(case)]
    ways = [(name, why) for name, holds, why in STDOUT_WAYS if holds(case)]
    if len(ways) > 1:
        problems.append("%s cannot go together: each takes the run's stdout its own way (%s)"
                        % (" and ".join(name for name, _ in ways),
                           "; ".join("%s: %s" % way for way in ways)))
    problems += ["at_once and %s cannot go together: %s is a plan for one run, and the runs of"
                 " at_once would share it" % (key, key) for key in ONE_RUN_KEYS
                 if "at_once" in case and key in case]
    platforms = case.get("platforms", [made_for] if made_for else list(PLATFORMS))
    if not platforms:
        problems.append("platforms: [] runs the case nowhere")
    wine = case.get("under_wine", {})
    if wine and "windows" not in platforms:
        problems.append("under_wine: the case does not run on windows")
    if wine and set(wine) == {"reason"}:
        problems.append("under_wine: a reason, but no outcome that differs")
    if isinstance(case["status"], dict):
        unheld = [p for p in platforms if p not in case["status"]
                  and not (p == "windows" and "status" in wine)]
        problems += ["status: no status for %s, where the case runs" % p for p in unheld]
    for label, pieces in (("stdout", case["stdout"]), ("under_wine > stdout", wine.get("stdout", []))):
        if len(varying_pieces(pieces)) > 1:
            problems.append("%s: more than one piece of at_least" % label)
    stall = case.get("stalled_on_stdout", {})
    stops = "stopped_in_open" in case or "stopped_in_open" in stall.get("run", {})
    if stops and "windows" in platforms:
        problems.append("stopped_in_open: the pause library is a Linux one, and the case runs on"
                        " windows")
    if stall and varying_pieces(stall["after_stdout"]):
        problems.append("stalled_on_stdout > after_stdout: a piece of at_least, where a fixed"
                        " count is needed")
    for label, files, pieces in (("files", case.get("files", {}), case["stdout"]),
                                 ("under_wine > files", wine.get("files", {}),
                                  wine.get("stdout", case["stdout"]))):
        for name, want in files.items():
            if "adapter_per_mark" in want and not varying_pieces(pieces):
                problems.append("%s > %r: adapter_per_mark, but the stdout has no piece of"
                                " at_least to count marks" % (label, name))
    return problems


def case_problems(case, made_for=None):
    """What is wrong with one case: unknown keys and values, then (for a well-formed one) keys
    that do not fit together. `made_for`: the one platform a runner made the case for, where it
    names no platforms of its own."""
    problems = CASE(case, [])
    if not problems:
        problems = _rules(case, made_for)
    return problems


def check_table(cases, source, made_for=None):
    """Raises UnknownInCase, naming each case and key, unless every case is known and sound and
    the names are unique. `source` says where the cases come from; `made_for` as for
    case_problems."""
    problems, seen = [], set()
    for index, case in enumerate(cases):
        name = case.get("name") if isinstance(case, dict) else None
        label = "case %r" % name if isinstance(name, str) else "case %d" % index
        if isinstance(name, str) and name in seen:
            problems.append("%s: a second case of that name" % label)
        seen.add(name)
        problems += ["%s: %s" % (label, p) for p in case_problems(case, made_for)]
    if problems:
        raise UnknownInCase("%s holds what the harness cannot check:\n  %s"
                            % (source, "\n  ".join(problems)))


def check_outcome(want):
    """Raises UnknownInCase unless `want`, a runner's expectation of one run ({"stdout": PIECES,
    "status": STATUS}, or a whole case), holds only known keys of the right form."""
    problems = record(CASE_KEYS, required=("stdout", "status"))(want, ["expected outcome"])
    if problems:
        raise UnknownInCase("\n  ".join(problems))


def _records_in(form):
    """The record forms a form holds: itself, or those of its entries and alternatives."""
    if hasattr(form, "fields"):
        return [form]
    inner = [getattr(form, "entry", None), *getattr(form, "alternatives", {}).values()]
    return [r for f in inner if f is not None for r in _records_in(f)]


def describe(fields, indent="", shown=None):
    """The keys of `fields` and what each means, nested keys indented under their own (each
    nested dictionary once: later it is named "as above")."""
    shown = set() if shown is None else shown
    lines = []
    for key, (meaning, form) in fields.items():
        lines.append("%s%s: %s" % (indent, key, meaning))
        for inner in _records_in(form):
            if id(inner) in shown:
                lines.append("%s    (its keys as above)" % indent)
                continue
            shown.add(id(inner))
            lines += describe(inner.fields, indent + "    ", shown)
    return lines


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
    if isinstance(status, dict):  # one for every platform the case runs on (CASE_KEYS)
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


# ----- what the platform logged of the tool's opens and requests

# The rigs hand over the lines as the platform wrote them: the drivers' logs, which both hosts
# write through the adapter model, and, under Wine, the trace of Wine's file channel, which
# shows the opens as CreateFile handed them to the platform. These read them.

# Added by CreateFileW to every access mask it hands to NtCreateFile.
CREATE_FILE_ADDED_ACCESS = 0x00100080  # SYNCHRONIZE | FILE_READ_ATTRIBUTES

_CREATE_FILE = re.compile(r'^([0-9a-f]+):trace:file:CreateFileW L"((?:[^"\\]|\\.)*)" .*'
                          r'creation (\d+) attributes (0x[0-9a-f]+)')
_NT_CREATE_FILE = re.compile(r'^([0-9a-f]+):trace:file:NtCreateFile handle=\S+ '
                             r'access=([0-9a-f]+) name=L"((?:[^"\\]|\\.)*)" '
                             r'.* sec=(\S+) .* sharing=([0-9a-f]+) ')


def parse_driver_log(lines):
    """The opens and requests in a driver's log: ([(path, verdict)], [[six words]]). Lines of
    other kinds are passed over."""
    opens, requests = [], []
    for line in lines:
        kind, _, rest = line.rstrip("\r\n").partition(" ")
        if kind == "open":
            # The path may hold spaces; the six parameters and the verdict do not.
            fields = rest.rsplit(" ", 7)
            opens.append((fields[0], fields[-1]))
        elif kind == "request":
            requests.append([int(word, 16) for word in rest.split()])
    return opens, requests


def _unescaped(text):
    return re.sub(r"\\(.)", r"\1", text)


def parse_device_opens(trace):
    """Each open of a device path (\\\\.\\...) in the lines of a trace of Wine's file channel, as
    the platform received it: "PATH ACCESS SHARE SECURITY DISPOSITION ATTRIBUTES" in
    CreateFile's terms, with the numbers in hex as zyn-adapter-sim's open log has them.

    CreateFileW's line gives the path as passed (CreateFileA hands it on unchanged), the
    disposition and the attributes; the NtCreateFile call it makes for that path, in the same
    thread, gives the access mask (less the bits CreateFileW adds), the share mode and whether
    a security descriptor came along ("-" for each when no such call followed).
    """
    opens, pending = [], {}
    for line in trace:
        m = _CREATE_FILE.match(line)
        if m:
            pending.pop(m.group(1), None)
            path = _unescaped(m.group(2))
            if path.startswith("\\\\"):
                opens.append([path, "-", "-", "-", int(m.group(3)), int(m.group(4), 16)])
                pending[m.group(1)] = opens[-1]
            continue
        m = _NT_CREATE_FILE.match(line)
        entry = pending.get(m.group(1)) if m else None
        if entry is not None and _unescaped(m.group(3)) == "\\??\\" + entry[0][4:]:
            del pending[m.group(1)]
            entry[1] = "%08x" % (int(m.group(2), 16) & ~CREATE_FILE_ADDED_ACCESS)
            entry[2] = "%x" % int(m.group(5), 16)
            entry[3] = "0" if m.group(4) == "(nil)" else "1"
    return ["%s %s %s %s %x %x" % tuple(entry) for entry in opens]


def check_seen(case, rig):
    """What differs between the opens and requests the rig's stand-in saw and the case's."""
    problems = []
    opens, requests = parse_driver_log(rig.driver_log())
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
        got = parse_device_opens(rig.open_trace())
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
        problems = []  # a fault in the case's run or its teardown fails this case alone
        try:
            with failing_on_unexpected(problems):
                problems.extend(check_case(case, rig, case_dir))
        except (NotAvailable, SetupFailed, KeyboardInterrupt, SystemExit):
            # What the case saw up to its end (a driver that would not start) is evidence.
            print("  %s: what it saw is kept in %s" % (case["name"], failed.keep(case_dir,
                                                                                  case["name"])))
            raise
        return problems, failed.keep(case_dir, case["name"]) if problems else None


def run_cases(rig, tests):
    """Runs the cases of each test in one session of the rig, reporting each (a failed one kept
    as its test keeps it); `tests` holds (the test's name, its cases). Returns the exit
    status."""
    report = Report(rig.where)
    tests = [(test, list(cases)) for test, cases in tests]
    with rig.session():
        for number, (test, cases) in enumerate(tests):
            failed = FailedCases(rig, test)
            for index, case in enumerate(cases):
                problems = []  # outside the case's own run: its name or its keeping
                try:
                    with failing_on_unexpected(problems):
                        report.add(case["name"], *run_case(case, rig, failed))
                except (NotAvailable, SetupFailed) as ended:
                    later = cases[index + 1:] + [c for _, rest in tests[number + 1:] for c in rest]
                    report.not_run([c["name"] for c in later], ended)
                    raise
                if problems:
                    report.add(case.get("name", "case %d" % index), problems)
    return report.finish()


# ----- which rig runs a table's cases, and which part of the table

def add_rig_arguments(parser):
    parser.add_argument("--platform", choices=PLATFORMS, default=HostRig.platform)
    parser.add_argument("--tool", help="the ZynMemDump binary (ZynMemDump.exe for windows)")
    parser.add_argument("--sim", help="linux: the zyn-adapter-sim binary")
    parser.add_argument("--pause-library",
                        help="linux: the library that stops a run at a point (cases with a pause)")
    parser.add_argument("--driver-dir", help="windows: the folder with zynsim.sys and zynxfer.dll")
    parser.add_argument("--wine-arch", choices=ARCHES, default="win32",
                        help="windows: the prefix's architecture (win64: the 64-bit driver's folder)")


def part_of(text):
    """K/N as (K, N), for 1 <= K <= N."""
    k, slash, n = text.partition("/")
    if not (slash and k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise argparse.ArgumentTypeError("not K/N with 1 <= K <= N: %r" % text)
    return int(k), int(n)


def part_cases(cases, k, n):
    """The K-th of N parts of the cases: every N-th case from the K-th on, so that long cases
    that stand together in a table (one group's, say) spread over the parts. Every case is in
    exactly one part, and the parts' sizes differ by one at most."""
    return cases[k - 1::n]


def where_from_arguments(options):
    """Where the rig the arguments name runs, its `where`, without making it: a listing needs
    no programs."""
    return HostRig.where if options.platform == HostRig.platform else \
        WineRig.WHERE[options.wine_arch]


def rig_from_arguments(parser, options, progress=None):
    """The rig the arguments name (NotAvailable when its platform is missing here)."""
    if options.tool is None:
        parser.error("--tool is needed")
    if options.platform == HostRig.platform:
        if options.sim is None:
            parser.error("--sim is needed for linux")
        pause = options.pause_library and os.path.abspath(options.pause_library)
        programs_built(options.tool, options.sim, *filter(None, [pause]))
        return HostRig(os.path.abspath(options.tool), os.path.abspath(options.sim), pause)
    if options.driver_dir is None:
        parser.error("--driver-dir is needed for windows")
    programs_built(options.tool)
    return WineRig(os.path.abspath(options.tool), os.path.abspath(options.driver_dir),
                   arch=options.wine_arch, progress=progress)


if __name__ == "__main__":
    print("\n".join(describe(CASE_KEYS)))
