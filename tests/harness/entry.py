"""A runner's report and end: a line for each case or check it ran, the one guard against an
unexpected error, and its exit status (passed, failed, skipped because what it needs is not
available here, or a set-up that failed before any check could run), a signal's too.

A skip says why on a line of its own, `SKIP (KIND): REASON`, which CTest keeps in junit.xml and
tools/test_totals.py reads: KIND is one of SKIP_KINDS, which say whether this project could have
removed the reason (a skip the test command must not take on a machine it set up) or the machine
cannot give what the check needs.
"""
import argparse
import contextlib
import os
import re
import signal
import sys
import time
import traceback

from zynrun.errors import (ENDING_SIGNALS, Missing, SetupFailed, leave_on_signals,  # noqa: F401
                           signals_held)

SKIPPED = 77  # the SKIP_RETURN_CODE of every runner's test, which harness.cmake reads here
SETUP_FAILED = 99  # a failed test, but one whose checks never ran
# When the runner's workflow is about to run out of time, as seconds since the epoch
# (cmake/run_workflow.cmake): then the runner ends itself as on an ending signal (SIGALRM, one
# of zynrun.errors' ENDING_SIGNALS), before ctest kills it, so that its case keeps what it saw.
DEADLINE = "ZYN_RUN_DEADLINE"


# kind: (whether tools/test-everything, run as root, could have given it; what it means)
SKIP_KINDS = {
    "needs-root": (True, "it needs root, for a second user or a right no other user has"),
    "needs-package": (True, "a package that tools/install-deps installs is missing"),
    "kernel": (False, "the kernel does not offer what the check needs"),
    "platform": (False, "what the check tries does not arise on this host"),
    "not-a-git-checkout": (False, "the sources are not a git checkout (a tarball's tree)"),
    "no-shared-folder": (False, "no folder here that a second user may reach"),
    # A command a document shows that the test of the documents' commands does not run
    # (tests/docs/commands.py says why, for each).
    "run-by-the-test-command": (False, "the test command runs it already: one of its workflows, "
                                       "or itself"),
    "changes-the-machine": (False, "it would change this machine (it installs packages)"),
    "another-system": (False, "it needs what only another system has (Windows' own PowerShell, "
                              "certutil, fc)"),
}
SKIP_LINE = re.compile(r"^SKIP \(([a-z-]+)\): (.*)$", re.MULTILINE)


class NotAvailable(Exception):
    """What a check needs is not on this machine: `kind` (one of SKIP_KINDS) says which sort of
    reason, the message says what, and how to get it."""

    def __init__(self, kind, reason):
        if kind not in SKIP_KINDS:
            raise ValueError("no skip kind %r (the kinds: %s)" % (kind, ", ".join(SKIP_KINDS)))
        super().__init__(reason)
        self.kind = kind

    def line(self, part=None):
        """The skip's line, naming the part of a runner that skipped when given."""
        return "SKIP (%s): %s%s" % (self.kind, part + ": " if part else "", self)


def missing_package(missing):
    """The skip of a package that a run module's Missing names (zynrun.errors): one that
    tools/install-deps installs."""
    return NotAvailable("needs-package", str(missing))


@contextlib.contextmanager
def setting_up(what):
    """Whatever goes wrong in the block is a set-up failure of `what` (SetupFailed, the run
    module's: what a runner's checks run in could not be made, so no check ran and none
    failed)."""
    try:
        yield
    except (NotAvailable, Missing, SetupFailed):
        raise
    except Exception as error:
        raise SetupFailed("%s: %s" % (what, error)) from error


def _out_of_time(signum, frame):
    print("ENDED: its workflow ran out of time ($%s)" % DEADLINE, flush=True)
    raise SystemExit(128 + signum)


def main(run):
    """Runs a runner's `run()`, which returns its exit status, and exits with it. An ending
    signal unwinds the runner (its sessions and servers end); NotAvailable is "skipped",
    SetupFailed a set-up failure, any other exception a failure with its traceback; a package
    that the run module finds missing is a skip of kind needs-package."""
    leave_on_signals()
    # A runner that ctest starts after its deadline, as it does until the limit itself, runs
    # as it would: it may end in time, and else ctest's end of it is the failure.
    left = float(os.environ.get(DEADLINE) or 0) - time.time()
    if left > 0:
        signal.signal(signal.SIGALRM, _out_of_time)
        signal.setitimer(signal.ITIMER_REAL, left)
    problems = []
    try:
        with failing_on_unexpected(problems, passing=(NotAvailable, Missing, SetupFailed)):
            status = run()
    except (NotAvailable, Missing) as missing:
        print((missing if isinstance(missing, NotAvailable) else missing_package(missing)).line(),
              flush=True)
        status = SKIPPED
    except SetupFailed as failure:
        print("SET-UP FAILED: %s" % failure, flush=True)
        status = SETUP_FAILED
    if problems:  # a fault of the runner itself: its run failed, and says where
        print("FAILED: the runner met an unexpected error\n  %s" % "\n  ".join(problems),
              flush=True)
        status = 1
    sys.exit(status)


def unexpected():
    """The problem lines of the unexpected exception being handled: its traceback."""
    return ["unexpected error:", *traceback.format_exc().rstrip().splitlines()]


@contextlib.contextmanager
def failing_on_unexpected(problems, passing=(NotAvailable, SetupFailed)):
    """The one guard against an unexpected error, of a case, a check or a whole runner: an
    exception in the block that is none of `passing` (a skip, a set-up failure: the caller's to
    handle) adds its traceback's lines to `problems`, a failure of what the block ran, and the
    runner goes on. An ending signal is no Exception, and unwinds the runner."""
    try:
        yield
    except passing:
        raise
    except Exception:
        problems.extend(unexpected())


def guarded(name, parts):
    """The (label, problems) pairs that the generator parts() yields, as they come. An exception
    in it ends it with one more pair, (name, the NotAvailable) for a skip, (name, its traceback)
    for any other: one check's fault is that check's failure, and the runner goes on."""
    problems = []
    try:
        with failing_on_unexpected(problems):
            yield from parts()
    except NotAvailable as missing:
        yield name, missing
    if problems:
        yield name, problems


def programs_built(*paths):
    """Raises SetupFailed unless each program of `paths` is there: in a build folder of several
    configurations, a test of one that was not built finds none."""
    missing = [path for path in paths if not os.path.isfile(path)]
    if missing:
        raise SetupFailed("not built: %s (build that configuration first: cmake --build BUILD"
                          " --config CONFIG)" % ", ".join(missing))


def with_parts_skipped(status, skipped):
    """A runner's status once it has run all its parts: `skipped` holds (part, NotAvailable) for
    each part that did not run, each said on its line. A run that would have passed is skipped
    when any part was: its passes do not vouch for the parts that did not run."""
    for part, missing in skipped:
        print(missing.line(part), flush=True)
    return SKIPPED if status == 0 and skipped else status


@contextlib.contextmanager
def listing():
    """A listing's block (--list, --groups): a reader that stops reading early, as `| head`
    does, has had what it wanted, and the listing ends quietly with status 0."""
    try:
        yield
        sys.stdout.flush()
    except BrokenPipeError:
        # Python flushes stdout once more as it exits: onto nothing now.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)


def verdict(problems):
    """Prints each problem, indented, and returns the exit status: failed when there is one."""
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


def arguments(doc, *required):
    """A runner's argument parser, described by the first line of its docstring, with the
    `required` options that take a value (each "--name", or ("--name", help))."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    for option in required:
        name, help_text = (option, None) if isinstance(option, str) else option
        parser.add_argument(name, required=True, help=help_text)
    return parser


class Report:
    """Prints one line per case ("ok", "FAIL" with what differed, or "skip" with why) and the
    totals, and gives the runner's exit status."""

    def __init__(self, where):
        self.where = where
        self.passed = self.failed = 0
        self.skipped = []
        self.started = time.monotonic()

    def add(self, name, problems, kept=None):
        """One case's line; `kept`: where a failed case keeps what it saw."""
        if problems:
            self.failed += 1
            print("FAIL %s%s\n  %s" % (name, " (what it saw: %s)" % kept if kept else "",
                                       "\n  ".join(problems)), flush=True)
        else:
            self.passed += 1
            print("ok   %s" % name, flush=True)

    def not_run(self, names, why):
        """Cases or parts that did not run because of what ended the run (`why`)."""
        for name in names:
            print("not run %s: %s" % (name, why), flush=True)

    def skip(self, name, missing):
        """A case or part that could not run: `missing` is its NotAvailable."""
        self.skipped.append((name, missing))
        print("skip %s: %s" % (name, missing), flush=True)

    def finish(self):
        """Prints the totals; returns the exit status: failed when anything failed or nothing
        ran, skipped when anything was (the passes do not vouch for what did not run)."""
        print("%d passed, %d failed, %d skipped (%s, %.1f s)"
              % (self.passed, self.failed, len(self.skipped), self.where,
                 time.monotonic() - self.started))
        if not self.passed and not self.skipped:
            return 1
        return with_parts_skipped(1 if self.failed else 0, self.skipped)
