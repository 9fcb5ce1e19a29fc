"""The keys a case may have, each with what it means and the form of its value: the one list
that every table and every runner's cases are held to.

A case is refused before anything runs when it has a key this list does not know (at any
depth), a value of the wrong form, or a value of a closed kind (a platform, a signal, a fault
option) that is none of the known ones. `python3 -m harness.case_keys` prints the list.
"""
import difflib
import os
import re
import signal

from harness.driver_log import OPEN_VERDICTS
from harness.facts import DEFAULT_OUTPUT, fault_table, reading

READING = reading(0, 0).split(" ")[0]  # how a dump's stdout starts, whatever it reads
# Output paths that are devices on either platform, which keep no image to look at.
DEVICE_PREFIXES = ("/dev/", "Z:\\dev\\", "NUL")

PLATFORMS = ("linux", "windows")
# The points where the tests' pause library stops a run: each is a pause_here("POINT") there.
PAUSE_LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults",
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
OCTAL_MODE = _simple(lambda v: isinstance(v, str) and len(v) == 3 and set(v) <= set("01234567"),
                     'an octal mode such as "555"')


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


def unknown_key(key, fields, path):
    close = difflib.get_close_matches(str(key), list(fields), n=1)
    hint = "did you mean %r?" % close[0] if close else "known: %s" % ", ".join(sorted(fields))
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

def _pause(value, path):
    return PAUSE(value, path)  # a pause's actions may hold a run with a pause of its own


_pause.what = "a pause"
SECOND_RUN = record({
    "args": ("its arguments", ARGS),
    "stdout": ("its whole stdout, as pieces", STDOUT),
    "status": ("its exit status", STATUS),
    "pause": ("(linux) where it stops itself, and what is done meanwhile, as the case's pause",
              _pause),
}, required=("args", "stdout", "status"))
PAUSE = record({
    "at": ("the point of its output file's open where the run stops itself (the tests' pause"
           " library, tests/faults/pause_at.cpp)", one_of(*pause_points())),
    "then": ("what is done, in order, while it waits; then it goes on", list_of(record({
        "relink": ("[LINK, TARGET]: the link in the case's folder points at TARGET, in one step",
                   pair(TEXT, TEXT)),
        "run": ("a run of the tool, checked", SECOND_RUN),
        "resume_outer": ("true: the run paused around this one goes on and ends", TRUE),
        "go_on_to": ("the run goes on to this later point, and the actions after this one are"
                     " done while it waits there (none, if it ends first)",
                     one_of(*pause_points())),
        "call": ("(a runner's own) a function of the work folder and the paused process, for"
                 " what no other action does; what it returns, unless None, is called once the"
                 " run has ended and gives what differed, a list", FUNCTION),
    }, one_of_keys=("relink", "run", "resume_outer", "go_on_to", "call")))),
}, required=("at", "then"))

HOLD = record({
    "after_stdout": ("stdout pieces (of fixed counts): the tool's stdout is a pipe of one page,"
                     " read only up to these", STDOUT),
    "signal": ("the signal then sent to the held tool, by name", one_of(*signal.Signals.__members__)),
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
    "folders": ('folders made before the run, name to octal mode, e.g. {"locked": "555"}',
                names_to(OCTAL_MODE)),
    "fifo": ("a FIFO in the case's folder whose reader takes N bytes through a pipe of BYTES,"
             " then quits", record({
                 "name": ("its name", TEXT),
                 "reader_takes": ("N", COUNT),
                 "pipe_size": ("BYTES", COUNT),
                 "got": ("what its reader must have received, as in files", FILE_EXPECTATION),
             }, required=("name", "reader_takes", "pipe_size", "got"))),
    "at_once": ("instead of args, argument lists run at the same time, each held to stdout and"
                " status", list_of(ARGS)),
    "hold": ("the tool held mid-dump while a signal or a second run comes", HOLD),
    "held_for_writing": ("files of the case's folder that another program, one that takes no"
                         " lock, holds open for writing for the whole run", list_of(TEXT)),
    "links": ("symbolic links made in the case's folder before the run, name to target",
              names_to(TEXT)),
    "pause": ("(linux) the run stops itself at a point of its output file's open, the actions"
              " are done in order, and it goes on", PAUSE),
}
START_KEYS = ("closed", "stdout_pipe_read", "file_size_limit", "unprivileged")
CASE = record(CASE_KEYS, required=("name", "stdout", "status"), one_of_keys=("args", "at_once"))


# ----- rules that tie keys together

def varying_pieces(pieces):
    """The stdout pieces whose count may vary ({"repeat": TEXT, "at_least": N}); a case may
    have one."""
    return [p for p in pieces if isinstance(p, dict) and "at_least" in p]


# The ways a run's stdout is taken, each of which run_program (harness.programs) takes instead
# of the others: at most one a case. How each shows in a case, and what it does to stdout.
STDOUT_WAYS = (
    ("pause", lambda case: "pause" in case, "it takes stdout whole while the run waits"),
    ("closed: [1]", lambda case: 1 in case.get("closed", []), "the run has no stdout"),
    ("stdout_pipe_read", lambda case: "stdout_pipe_read" in case,
     "its reader quits after the first bytes"),
    ("hold", lambda case: "hold" in case, "its reader stops mid-dump"),
)
# Keys that hold a plan for one run, which runs of at_once would share.
ONE_RUN_KEYS = ("hold", "pause")


def _output_file(args):
    """The file a run with `args` writes its image to: the last -f: (or /f:), else the default."""
    named = [a[3:] for a in args[1:] if a[:3] in ("-f:", "/f:")]
    return named[-1] if named else DEFAULT_OUTPUT


def _unheld_images(case):
    """The output files that a case's runs start dumping into (their stdout starts with the
    dump's first line) and that the case does not look at (in files, or as its FIFO); a device
    keeps no bytes to look at."""
    first = case["stdout"][0] if case["stdout"] else None
    if not (isinstance(first, str) and first.startswith(READING)):
        return []
    names = {_output_file(args) for args in case.get("at_once", [case.get("args")])}
    held = set(case.get("files", {})) | {case["fifo"]["name"]} if "fifo" in case else set(
        case.get("files", {}))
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
    paused = "pause" in case or "pause" in case.get("hold", {}).get("run", {})
    if paused and "windows" in platforms:
        problems.append("pause: the pause library is a Linux one, and the case runs on windows")
    if "hold" in case and varying_pieces(case["hold"]["after_stdout"]):
        problems.append("hold > after_stdout: a piece of at_least, where a fixed count is needed")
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


if __name__ == "__main__":
    print("\n".join(describe(CASE_KEYS)))
