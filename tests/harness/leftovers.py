"""python3 -m harness.leftovers: fails when a process that a runner of this run started is still
running (a Wine session's servers and services, a simulator, a test peer), and ends it.

A run is what RUN_NAME names (see harness.programs): a script sets it once for everything it
runs; by default it is this source tree. Only processes that the harness started carry its
STARTED_MARK, and so only those are counted. Wine processes are ended through their prefix's
wineserver, and their session's folder is removed; others get SIGTERM, then SIGKILL.
"""
import argparse
import os
import shutil
import signal
import sys
import time

from harness.programs import RUN, STARTED_MARK, process_environments
from harness.wine import end_prefix, session_folder

STOP_SECONDS = 5


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return pids


def marked_processes(run):
    """{pid: (command line, WINEPREFIX or None)} of the processes carrying the run's mark."""
    wanted = run.encode()
    skip = ancestors()
    found = {}
    for pid, env in process_environments().items():
        if pid in skip or env.get(STARTED_MARK.encode()) != wanted:
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("latin-1").strip()
        except OSError:
            continue  # gone meanwhile
        prefix = env.get(b"WINEPREFIX")
        found[pid] = (command, prefix.decode() if prefix is not None else None)
    return found


def end(pid):
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_SECONDS
        while time.monotonic() < deadline:
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--run", default=RUN, help="the run's name (default: %(default)s)")
    parser.add_argument("--quiet", action="store_true", help="say nothing when nothing is left")
    options = parser.parse_args()
    left = marked_processes(options.run)
    for pid, (command, prefix) in sorted(left.items()):
        print("FAIL still running: pid %d: %s%s" % (pid, command[:200],
                                                    " (Wine prefix %s)" % prefix if prefix else ""))
    prefixes = {prefix for _, prefix in left.values() if prefix}
    for prefix in sorted(prefixes):
        end_prefix(prefix)
        folder = session_folder(prefix)
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    for pid, (_, prefix) in left.items():
        if not prefix:
            end(pid)
    if left:
        print("%d processes of run %r were still running; they have been ended"
              % (len(left), options.run))
        return 1
    if not options.quiet:
        print("no process of run %r is still running" % options.run)
    return 0


if __name__ == "__main__":
    sys.exit(main())
