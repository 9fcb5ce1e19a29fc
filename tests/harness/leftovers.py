"""python3 -m harness.leftovers: fails when a process that a runner of this run started is still
running (a Wine session's servers and services, a simulator, a test peer), and ends it.

A run is what the variable RUN_VARIABLE names (see harness.programs): a script sets it once for
everything it runs; by default it is this source tree. With --this-ctest-run it is instead the
ctest run that started this check, as CTest's clean-up of the harness tests (harness.cmake):
only what that run's tests started counts, never another run's. Only processes that the harness started carry
its marks, and so only those are counted; each is named with the test that started it, where a
test did. Wine processes are ended through their prefix's wineserver, and their session's folder
is removed; others get SIGTERM, then SIGKILL. Then the folders that a runner ended by SIGKILL
left in the temporary folder are removed (harness.folders.remove_orphans), whoever's run it was.
"""
import argparse
import os
import shutil
import signal
import sys
import time

from harness.folders import remove_orphans
from harness.programs import CTEST_RUN_MARK, RUN, STARTED_MARK, TEST_NAME, ctest_run, \
    process_environments, stat_fields
from harness.timeouts import LEFTOVER_POLL, LEFTOVER_STOP
from zynrun.wine import end_prefix, session_folder


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            pid = int(stat_fields(pid)[1])
        except OSError:
            break
    return pids


def marked_processes(mark, run):
    """{pid: (command line, WINEPREFIX or None, test or None)} of the processes whose
    environment has `run` as its `mark`."""
    wanted = run.encode()
    skip = ancestors()
    found = {}
    for pid, env in process_environments().items():
        if pid in skip or env.get(mark.encode()) != wanted:
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("latin-1").strip()
        except OSError:
            continue  # gone meanwhile
        prefix, test = env.get(b"WINEPREFIX"), env.get(TEST_NAME.encode())
        found[pid] = (command, prefix.decode() if prefix is not None else None,
                      test.decode("utf-8", "replace") if test is not None else None)
    return found


def end(pid):
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + LEFTOVER_STOP
        while time.monotonic() < deadline:
            os.kill(pid, 0)
            time.sleep(LEFTOVER_POLL)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--run", default=RUN, help="the run's name (default: %(default)s)")
    parser.add_argument("--this-ctest-run", action="store_true",
                        help="the run is the ctest run that started this check")
    parser.add_argument("--quiet", action="store_true", help="say nothing when nothing is left")
    options = parser.parse_args()
    if options.this_ctest_run:
        mark, run = CTEST_RUN_MARK, ctest_run(os.getppid())
    else:
        mark, run = STARTED_MARK, options.run
    left = marked_processes(mark, run)
    for pid, (command, prefix, test) in sorted(left.items()):
        print("FAIL still running: pid %d, left by %s: %s%s"
              % (pid, "test %r" % test if test else "no test", command[:200],
                 " (Wine prefix %s)" % prefix if prefix else ""))
    prefixes = {prefix for _, prefix, _ in left.values() if prefix}
    for prefix in sorted(prefixes):
        end_prefix(prefix)
        folder = session_folder(prefix)
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    for pid, (_, prefix, _) in left.items():
        if not prefix:
            end(pid)
    # Only now: a runner that was still running may have been ended above.
    for folder in remove_orphans():
        print("removed %s, left by a runner that has ended" % folder)
    if left:
        print("%d processes of run %r were still running; they have been ended" % (len(left), run))
        return 1
    if not options.quiet:
        print("no process of run %r is still running" % run)
    return 0


if __name__ == "__main__":
    sys.exit(main())
