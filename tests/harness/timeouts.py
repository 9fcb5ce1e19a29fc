"""How long the harness waits, named by what each wait bounds, in seconds. A limit is a bound on
something that ends by itself well within it; when it passes, the thing waited for is killed
and the check fails (or its set-up does), so that a hang shows as a failure, never as a pass.
A poll is how often the harness looks again while it waits.

CTest's own limit on a whole test is the CMake files' TIMEOUT.
"""

# ----- limits

# One run of the tool, or of another program a check runs in the tool's place (a probe, the
# bench's programs): a dump of a few MB, under Wine with the process's start.
TOOL_RUN = 120
# A server the harness starts (a simulator, a test peer) to say it is ready, before it is ended
# and the set-up has failed.
SERVER_READY = 30
# A server the harness started (a simulator, a test peer) to end after SIGTERM, before SIGKILL.
SERVER_STOP = 10
# A leftover of a finished run to end after SIGTERM, before SIGKILL (harness.leftovers).
LEFTOVER_STOP = 5
# One command in a Wine session: starting its server, creating the prefix, sc, reg, net.
WINE_COMMAND = 60
# A Wine prefix's server to end (wineserver -k, then -w), before its processes are killed.
WINE_END = 20
# The zynsim service to reach the state asked for once net start or net stop has come back
# without it: a service manager that a loaded machine holds up gets there in the end.
SERVICE_STATE = 60
# Another session making the prefix template of an architecture, while this one waits for it.
PREFIX_TEMPLATE = 300
# One step of a stand-in check that is no dump: a simulator that must refuse to serve, a test
# peer's run, the simulator's usage, a refusal with every descriptor taken.
CHECK_STEP = 10

# ----- pauses and polls

# A Wine prefix's processes after a kill, before they are looked for again.
WINE_KILL_POLL = 0.2
# A failed start of the zynsim service, before the next try.
SERVICE_RETRY = 1
# The zynsim service's state, while it is on its way to the one asked for.
SERVICE_STATE_POLL = 0.2
# How long a step with a watcher may be silent before it says it is still going.
HEARTBEAT = 1.5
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
