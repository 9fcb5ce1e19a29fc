"""The marks of a run: every process the harness starts carries STARTED_MARK, naming the run, in
its environment, and so does every process it starts in turn (Wine's servers and services too),
which is how `harness.leftovers` tells what the run's runners left behind from anything else on
the machine.
"""
import os

from zynrun.processes import process_environments, stat_fields  # noqa: F401 (for the harness)

# A script names its run in the environment variable RUN_VARIABLE for every runner it starts;
# by default the run is this source tree's harness. Only what the harness starts carries
# STARTED_MARK.
RUN_VARIABLE = "ZYN_HARNESS_RUN"
STARTED_MARK = "ZYN_HARNESS_STARTED_BY"
RUN = os.environ.get(RUN_VARIABLE) or os.path.dirname(os.path.abspath(__file__))
# Under CTest each runner has its test's name in TEST_NAME (harness.cmake). What it starts carries
# that name, so that a leftover names the test that left it, and CTEST_RUN_MARK, the ctest run's
# own mark, by which that run's last test finds what its tests left without touching another
# run's processes (several ctest runs go at once under tools/test-everything).
TEST_NAME = "ZYN_HARNESS_TEST"
CTEST_RUN_MARK = "ZYN_HARNESS_CTEST_RUN"


def ctest_run(pid):
    """The mark of the ctest run whose process is `pid`, the parent of each of its tests: its pid
    and the time it started, which no process before or after it shares."""
    started = stat_fields(pid)[19]
    return "ctest pid %d, started at tick %s" % (pid, started)


# A runner started by another process of the harness keeps the ctest run it inherited.
_TEST_MARKS = {TEST_NAME: os.environ[TEST_NAME],
               CTEST_RUN_MARK: os.environ.get(CTEST_RUN_MARK) or ctest_run(os.getppid())} \
    if os.environ.get(TEST_NAME) else {}


def environment(base=None, **extra):
    """The environment of a process the harness starts: `base` (default ours), marked as this
    run's (and this test's), with `extra` set."""
    return dict(os.environ if base is None else base, **{STARTED_MARK: RUN}, **_TEST_MARKS,
                **extra)
