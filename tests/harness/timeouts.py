"""How long the harness waits, named by what each wait bounds, in seconds. A limit is a bound on
something that ends by itself well within it; when it passes, the thing waited for is killed
and the check fails (or its set-up does), so that a hang shows as a failure, never as a pass.
A poll is how often the harness looks again while it waits.

CTest's own limit on a whole test is the CMake files' TIMEOUT. The limits of a run of the tool
against a stand-in, which the demos share, are the run module's (zynrun.limits).
"""
from zynrun.limits import (HEARTBEAT, PREFIX_TEMPLATE, SERVER_READY, SERVER_STOP,  # noqa: F401
                           SERVICE_RETRY, SERVICE_STATE, SERVICE_STATE_POLL, TOOL_RUN, WINE_COMMAND,
                           WINE_END, WINE_KILL_POLL)

# ----- limits

# A leftover of a finished run to end after SIGTERM, before SIGKILL (harness.leftovers).
LEFTOVER_STOP = 5
# One step of a stand-in check that is no dump: a simulator that must refuse to serve, a test
# peer's run, the simulator's usage, a refusal with every descriptor taken.
CHECK_STEP = 10
# A run refused for a read lease that another program holds and will not give up, from the
# moment it goes on to its end: a run that waits for the lease's break takes the kernel's
# lease-break time, 45 s unless set otherwise.
LEASE_REFUSAL = 1

# ----- pauses and polls

# A program's stdout pipe, when its end may never come (under Wine): how often the harness
# looks whether the program has ended meanwhile.
PIPE_POLL = 0.2
# A run that is to stop itself (the pause library): how often it is looked at.
PAUSE_POLL = 0.005
# A leftover given SIGTERM: how often it is looked for.
LEFTOVER_POLL = 0.1

# ----- guests of other kernels (tests/kernel/)

# A guest under KVM to start its init, before KVM is taken for one that cannot run it.
KVM_START = 5
# A guest under emulation (TCG) to start its init.
GUEST_START = 60
# A guest's whole run: booting, the tests it runs, powering off.
GUEST_RUN = 600

# ----- the documents' commands (tests/docs/)

# All the commands of one tree in a row: two builds and a demo, or a Wine prefix's set-up too.
DOC_COMMANDS = 900
