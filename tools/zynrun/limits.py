"""How long a run waits for what it starts and stops, in seconds, named by what each bounds. A
limit is a bound on something that ends by itself well within it; when it passes, what was
waited for is ended and the run fails, so that a hang never passes for a run. A poll is how often
a wait looks again. The test harness's own limits (tests/harness/timeouts.py) take these from
here."""

# ----- limits

# Each is long enough for a machine ten times as loaded as a quiet one.

# One run of the tool, or of another program in its place: a dump of a few MB, under Wine with
# the process's start, or in an emulated guest of one processor, where it takes a minute at a
# load of 40. Where the harness reads the tool's stdout as it comes, the longest it may say
# nothing: in an emulated guest beside ten times as many busy processes as cores, a dump of
# 240-byte deliveries said a mark every ten seconds and took longer than this in all.
TOOL_RUN = 900
# A server (a simulator, a test peer) to say it is ready, before it is ended and the set-up has
# failed: how long it may make no progress meanwhile (use no processor, read or write nothing),
# and how long it may take in all. A simulator of the sanitizers' build that loads 16 MB of
# memory took longer than 300 s to say it beside ten times as many busy processes as cores.
SERVER_STALL = 60
SERVER_READY = 1800
# A server to end after SIGTERM, before SIGKILL.
SERVER_STOP = 60
# One command in a Wine session (starting its server, creating the prefix, sc, reg, net) that
# keeps working: a new prefix's first start takes some 20 s of a quiet machine.
WINE_COMMAND = 600
# A Wine command whose prefix makes no progress meanwhile: no process of the prefix uses the
# processor, reads or writes, which a loaded machine or disk only slows down. Then it hangs,
# and is killed.
WINE_STALL = 60
# A Wine prefix's server to end (wineserver -k, then -w), before its processes are killed.
WINE_END = 120
# The zynsim service to reach the state asked for once net start or net stop has come back
# without it: a service manager that a loaded machine holds up gets there in the end.
SERVICE_STATE = 600
# Another session making the prefix template of an architecture, while this one waits for it:
# how long its maker may go without a sign of progress (each Wine command that did some work).
# Its maker gives up after WINE_STALL without one; a dead maker's lock is free at once.
PREFIX_TEMPLATE_STALL = 2 * WINE_STALL

# ----- pauses and polls

# A server's progress while its ready line is awaited.
SERVER_READY_POLL = 1
# A Wine prefix's processes after a kill, before they are looked for again.
WINE_KILL_POLL = 0.2
# A Wine command's progress: how often its prefix's processes are looked at.
WINE_PROGRESS_POLL = 1
# A lock on a prefix template that another session holds: how often it is tried again.
PREFIX_TEMPLATE_POLL = 0.2
# A failed start of the zynsim service, before the next try.
SERVICE_RETRY = 1
# The zynsim service's state, while it is on its way to the one asked for.
SERVICE_STATE_POLL = 0.2
# How long a step with a watcher may be silent before it says it is still going.
HEARTBEAT = 1.5
