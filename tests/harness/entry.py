"""How a runner ends: its exit status (passed, failed, or skipped because what it needs is not
available here) and what a signal does to it."""
import argparse
import contextlib
import signal
import sys

SKIPPED = 77  # every runner's test in CTest has this as its SKIP_RETURN_CODE
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)


class NotAvailable(Exception):
    """What a check needs is not on this machine; the message says what, and how to get it."""


def _leave(signum, frame):
    # Unwinds like any other exit, so that every owner's clean-up runs.
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def signals_held():
    """Lets no ending signal interrupt what runs inside (a clean-up); one that came meanwhile is
    acted on afterwards."""
    came = []
    before = {s: signal.signal(s, lambda signum, frame: came.append(signum)) for s in ENDING_SIGNALS}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)
        if came:
            _leave(came[0], None)


def main(run):
    """Runs a runner's `run()`, which returns its exit status, and exits with it. An ending
    signal unwinds the runner (its sessions and servers end); NotAvailable is "skipped"."""
    for s in ENDING_SIGNALS:
        signal.signal(s, _leave)
    try:
        status = run()
    except NotAvailable as missing:
        print("skipped: %s" % missing, flush=True)
        status = SKIPPED
    sys.exit(status)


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
