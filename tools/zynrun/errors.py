"""What ends a run before the tool has run, and how an ending signal ends one.

Missing: a package the run needs is not installed here; it says which, and the command that
installs it. SetupFailed: a stand-in, a prefix or a service could not be set up, so the tool did
not run. An ending signal (leave_on_signals) unwinds the run like any other exit, so that every
owner of what was started ends it.
"""
import contextlib
import signal

# SIGALRM: a limit on the whole process that an alarm keeps (the test harness's).
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGALRM)


class Missing(Exception):
    """What a run needs is not installed here: `what` says so, `mend` is the command that
    installs it."""

    def __init__(self, what, mend):
        super().__init__("%s (%s installs it)" % (what, mend))
        self.what = what
        self.mend = mend


class SetupFailed(Exception):
    """What the tool runs against could not be set up (a Wine prefix that does not start, a
    server that never says it is ready): the tool has not run."""


@contextlib.contextmanager
def setting_up(what):
    """Whatever goes wrong in the block is a set-up failure of `what`; a missing package stays
    one, and so does a set-up failure inside it."""
    try:
        yield
    except (Missing, SetupFailed):
        raise
    except Exception as error:
        raise SetupFailed("%s: %s" % (what, error)) from error


def _leave(signum, frame):
    # Unwinds like any other exit, so that every owner's clean-up runs.
    raise SystemExit(128 + signum)


def leave_on_signals():
    """From now on an ending signal unwinds the process, status 128 + the signal."""
    for s in ENDING_SIGNALS:
        signal.signal(s, _leave)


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
