#!/usr/bin/env python3
"""The waits of a Wine session without Wine: a command is killed once its prefix makes no
progress and only then, a prefix template's lock is waited for as long as its holder lives
and shows progress, taken over from a dead one, and given up on a stuck or failed one, and a
prefix's own tool that Wine could not start is started again, and only such a one."""
import os
import subprocess
import sys
import tempfile
import time

from harness import entry
from harness.entry import Report, SetupFailed
from harness.timeouts import slowness
from zynrun.wine import FAILED_NOTE, NOT_STARTED, SYSTEM_TOOL_STARTS, WineSession, WineStalled, \
    run_watched, template_lock

# The stall these checks allow, in seconds, in place of the real one: 2 on a quiet machine, as
# many times longer as this one is slower now (a holder that touches its lock file every 0.2 s
# may not run for seconds beside a heavy load).
STALL = 2 * slowness()
# What a command or a holder would take if nothing ended it: a stalled command that is not
# killed ends by itself, and the check sees that.
LONG = 15 * STALL

# A process of the prefix that works (uses the processor) or waits, for `seconds`.
WORKING = "import time\nend = time.monotonic() + %s\nwhile time.monotonic() < end: pass"
WAITING = "import time; time.sleep(%s)"

# (what, the command's Python, whether it is killed as stalled)
COMMANDS = [
    ("a command that works longer than the stall ends by itself", WORKING % (3 * STALL), False),
    ("a command whose prefix does nothing is killed after the stall", WAITING % LONG, True),
]

# A holder of the lock in a process of its own: it takes it and writes "pid 1", then either ends,
# waits or keeps touching the lock file (as a working maker does) for `seconds`, and ends with
# `note` written, where NOW stands for the time then; one that lingers works, writes its note,
# and keeps the lock untouched for a while before it ends, as a slow end of a maker does.
HOLDER = """
import fcntl, os, sys, time
path, note, how, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
lock = open(path, "a+")
fcntl.flock(lock, fcntl.LOCK_EX)
def write(text):
    lock.truncate(0)
    lock.write(text + "\\n")
    lock.flush()
write("pid 1")
old = time.time() - 3600
if how == "stuck":
    os.utime(path, (old, old))
print("held", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    if how in ("working", "lingers"):
        os.utime(path)
    time.sleep(0.2)
write(note.replace("NOW", repr(time.time())))
if how == "lingers":
    time.sleep(%d)
""" % (4 * STALL)

# (what, the holder's last note, how it holds, how long, what the waiter must meet: "taken" with the
# least seconds it waited, or the start of its SetupFailed)
LOCKS = [
    ("a working holder is waited for beyond the stall", "pid 1", "working", 3 * STALL,
     ("taken", 3 * STALL - 0.5)),
    ("a dead holder's lock is taken at once", "pid 1", "dies", 0, ("taken", 0)),
    ("a holder that shows no progress is given up on", "pid 1", "stuck", LONG,
     ("failed", "%s: its holder (pid 1) has shown no progress for")),
    ("a maker that failed meanwhile fails its waiters", FAILED_NOTE + "NOW by pid 1: boom",
     "working", STALL / 2, ("failed", "the session that made %s meanwhile failed at ")),
    ("a maker that failed and is slow to end fails its waiters as failed, not as stuck",
     FAILED_NOTE + "NOW by pid 1: boom", "lingers", STALL / 2,
     ("failed", "the session that made %s meanwhile failed at ")),
]


def command_check(label, code, stalls):
    problems = []
    with tempfile.TemporaryDirectory(prefix="zyn-wine-waits-") as prefix:
        env = dict(os.environ, WINEPREFIX=prefix)
        try:
            status = run_watched([sys.executable, "-c", code], prefix, limit=2 * LONG, stall=STALL,
                                 env=env)
            outcome = "ended with status %d" % status
            stalled = False
        except WineStalled as stall:
            outcome, stalled = str(stall), True
    if stalled != stalls:
        problems.append("%s, want it %s" % (outcome, "killed as stalled" if stalls else "ended"))
    if stalled and "made no progress for" not in outcome:
        problems.append("its error says %r, want it to name the missing progress" % outcome)
    return problems


def lock_check(label, note, how, seconds, want):
    problems = []
    with tempfile.TemporaryDirectory(prefix="zyn-wine-lock-") as folder:
        path = os.path.join(folder, "win32-x.lock")
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, note, how, str(seconds)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            if holder.stdout.readline() != "held\n":
                return ["the holder did not take the lock"]
            if how == "dies":
                holder.kill()
                holder.wait()
            started = time.monotonic()
            try:
                with template_lock(path, stall=STALL):
                    outcome = ("taken", time.monotonic() - started)
                    with open(path) as f:
                        if f.read() != "pid %d\n" % os.getpid():
                            problems.append("the lock file does not name its new holder")
            except SetupFailed as failure:
                outcome = ("failed", str(failure))
        finally:
            holder.kill()
            holder.wait()
        if "%s" in str(want[1]):
            want = (want[0], want[1] % (path if how == "stuck" else path[:-len(".lock")]))
    if outcome[0] != want[0]:
        problems.append("the waiter %s %r, want it %s" % (*outcome, want[0]))
    elif want[0] == "taken" and outcome[1] < want[1]:
        problems.append("taken after %.1f s, want after %.1f s at least" % (outcome[1], want[1]))
    elif want[0] == "failed" and not outcome[1].startswith(want[1]):
        problems.append("its set-up failure says %r, want it to begin %r" % (outcome[1], want[1]))
    return problems


# A prefix's own tool as Wine would run it: each start is counted in the file argv[1]; the first
# argv[2] starts Wine could not make (its loader's words on stdout, status 1), the next fail as
# argv[3] says, "refused" (the tool ran and said no) or "works".
TOOL = (
    "import sys\n"
    "with open(sys.argv[1], 'a') as starts: starts.write('.')\n"
    "if len(open(sys.argv[1]).read()) <= int(sys.argv[2]):\n"
    "    print(%r); sys.exit(1)\n"
    "sys.exit(1 if sys.argv[3] == 'refused' else 0)\n"
    % (NOT_STARTED + ", or no application associated with the specified file."))

# (what, starts Wine fails, what the tool then does, the starts wanted, whether it fails)
STARTS = [
    ("a tool Wine could not start once is started again and runs", 1, "works", 2, False),
    ("a tool Wine can never start fails after the last start", 9, "works", SYSTEM_TOOL_STARTS,
     True),
    ("a tool that ran and failed is not started again", 0, "refused", 1, True),
]


def start_check(label, not_started, then, starts, fails):
    with tempfile.TemporaryDirectory(prefix="zyn-wine-starts-") as folder:
        session = WineSession.__new__(WineSession)  # no Wine here: the parts system() uses
        session.logs = session.prefix = folder
        session.env, session.on_progress, session.system_wine = dict(os.environ), None, \
            sys.executable
        notes = []
        session.progress = notes.append
        counter = os.path.join(folder, "starts")
        try:
            session.system("tool", "-c", TOOL, counter, str(not_started), then)
            failed = None
        except RuntimeError as failure:
            failed = str(failure)
        with open(counter) as f:
            made = len(f.read())
    problems = []
    if made != starts:
        problems.append("started %d times, want %d" % (made, starts))
    if (failed is not None) != fails:
        problems.append("it %s, want it to %s" % ("failed: %s" % failed if failed else "passed",
                                                  "fail" if fails else "pass"))
    if len(notes) != min(not_started, starts - 1 if fails else starts):
        problems.append("notes %r, want one for each start again" % notes)
    return problems


def main():
    report = Report("the waits of a Wine session")
    for label, code, stalls in COMMANDS:
        report.add(label, command_check(label, code, stalls))
    for label, note, how, seconds, want in LOCKS:
        report.add(label, lock_check(label, note, how, seconds, want))
    for label, not_started, then, starts, fails in STARTS:
        report.add(label, start_check(label, not_started, then, starts, fails))
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
