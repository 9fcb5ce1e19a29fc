"""How long the tests wait, named by what each wait bounds, in seconds: every limit of the test
wing is here, those of a run of the tool against a stand-in taken from the run module's
(zynrun.limits), which the demos share. A limit is a bound on something that ends by itself well
within it, also on a machine ten times as loaded as a quiet one; when it passes, the thing
waited for is killed and the check fails (or its set-up does), so that a hang shows as a
failure, never as a pass. A poll is how often the harness looks again while it waits.

The CMake files read the limits whose names end in _TEST (CTest's TIMEOUT of a test: the
LIMIT of zyn_harness_test, which takes no number), TEST_LISTING and WORKFLOW* from here
(zyn_limit in limits.cmake, everything.cmake), each a plain number.
"""
import subprocess
import sys
import time

from zynrun.limits import (HEARTBEAT, PREFIX_TEMPLATE_POLL, PREFIX_TEMPLATE_STALL,  # noqa: F401
                           SERVER_READY, SERVER_READY_POLL, SERVER_STALL, SERVER_STOP,
                           SERVICE_RETRY, SERVICE_STATE,
                           SERVICE_STATE_POLL, TOOL_RUN, WINE_COMMAND, WINE_END, WINE_KILL_POLL,
                           WINE_PROGRESS_POLL, WINE_STALL)

# ----- limits of CTest tests and of the test command's workflows

# A workflow of tools/test-everything: its configure, build and test steps. On 2 quiet cores the
# longest, win32, took some 11 minutes (the kernel matrix 9). $ZYN_WORKFLOW_LIMIT sets another
# (cmake/run_workflow.cmake).
WORKFLOW = 7200
# A workflow past its limit to end its test step and write its results, before CTest kills it.
WORKFLOW_END = 120
# A runner of the harness whose workflow's limit comes near ends itself this long before it, as
# on an ending signal, so that the case it runs keeps what it saw (harness.entry).
RUNNER_WIND_UP = 40
# A runner of many cases under Wine (a part of the table, a group of faults): a Wine session's
# start, and a service's start and stop for each case. Under a minute on a quiet machine.
WINE_RUNNER_TEST = 1800
# One check in a Wine session of its own.
WINE_CHECK_TEST = 900
# The release built again from copies, a clone and a tarball of the sources (half a minute).
RELEASE_REBUILDS_TEST = 1200
# A guest of another kernel: booting it, the kernel-facing tests, powering off (tests/kernel/).
# On one quiet emulated processor the tests take under ten minutes; the guest is watched for
# silence (GUEST_SILENCE), this is a bound within the workflow's.
KERNEL_GUEST_TEST = 7000
# A short fuzz run, which keeps its own time budget.
FUZZ_SHORT_RUN_TEST = 600
# A GoogleTest binary listing its tests as ctest starts (gtest_discover_tests), a moment on a
# quiet machine: CMake's own 5 s was passed by the sanitized build's binary beside a heavy load,
# which failed the whole test step.
TEST_LISTING = 300

# ----- limits

# A leftover of a finished run to end after SIGTERM, before SIGKILL (harness.leftovers).
LEFTOVER_STOP = 5
# One step of a self-test of the harness: a script, cmake or ctest it runs on a small fixture.
SELF_TEST_STEP = 300
# One step of a stand-in check that is no dump: a simulator that must refuse to serve, a test
# peer's run, the simulator's usage, a refusal with every descriptor taken.
CHECK_STEP = 120
# gcovr's reading of a coverage build's counters (tests/coverage): about a second on a quiet
# machine.
COVERAGE_READING = 120
# A socket on loopback whose peer takes nothing: how long its last close waits with data it
# cannot send (SO_LINGER), longer than any check that holds one.
LINGER_SECONDS = 600
# A flooded simulator, watched this long: a spinning one would burn all of it...
SPIN_WATCH = 1
# ... and may use this many seconds of the processor meanwhile, with the tool's refused open: a
# waiting one uses next to none, a spinning one nearly all of SPIN_WATCH.
SPIN_CPU_LIMIT = 0.3

# ----- pauses and polls

# How often connections are tried while the simulator's queue of callers is full.
CONNECT_RETRY = 0.005
# A program's stdout pipe, when its end may never come (under Wine): how often the harness
# looks whether the program has ended meanwhile.
PIPE_POLL = 0.2
# A run that is to stop itself (the pause library): how often it is looked at.
PAUSE_POLL = 0.005
# A leftover given SIGTERM: how often it is looked for.
LEFTOVER_POLL = 0.1

# ----- guests of other kernels (tests/kernel/)

# A guest under KVM to start its init, before KVM is taken for one that cannot run it. No bound
# on a hang: a KVM that is only slow to start a loaded machine's guest costs the emulated one's
# speed, never a result, and a machine whose KVM cannot run one waits this long per guest.
KVM_START = 5
# A guest under emulation (TCG) to start its init: some 15 s quiet; 300 s were passed beside
# stress-ng with three test commands on nine cores (a load of some 30 a core).
GUEST_START = 900
# A guest's whole run: booting, the tests it runs, powering off (within KERNEL_GUEST_TEST)...
GUEST_RUN = 6600
# ... and how long its console may say nothing before the guest is taken for a hung one: ctest
# there says a line as each test starts and ends, and the longest test of the selection took
# 184 s on one quiet emulated processor.
GUEST_SILENCE = 2400

# ----- the documents' commands (tests/docs/)

# All the commands of one tree in a row: two builds and a demo, or a Wine prefix's set-up too.
DOC_COMMANDS = 900
# A tree's test: its fresh copy of the sources, and then its commands (DOC_COMMANDS).
DOC_TREE_TEST = 1000

# ----- self-tests whose short waits stand in for long ones

# A bare Python's start (sys.executable -S -c pass, without the site's packages, which differ from
# one Python to another) on a quiet machine: the unit by which such a self-test tells how much
# slower this machine runs now, and lengthens its waits as many times, up to SLOWEST times.
QUIET_PYTHON_START = 0.07
SLOWEST = 30


def slowness():
    """How many times slower than a quiet machine this one starts a bare Python now, from 1 to
    SLOWEST: the middle of three starts."""
    starts = []
    for _ in range(3):
        began = time.monotonic()
        subprocess.run([sys.executable, "-S", "-c", "pass"], check=True, timeout=SELF_TEST_STEP)
        starts.append(time.monotonic() - began)
    return min(SLOWEST, max(1.0, sorted(starts)[1] / QUIET_PYTHON_START))


# A check tells a lingering close from a prompt one by a dump that ends within CHECK_STEP.
assert LINGER_SECONDS > CHECK_STEP, "a lingering socket must outlast a check's step"
