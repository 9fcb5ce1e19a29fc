#!/usr/bin/env python3
"""The host's stand-ins under attack and misuse: the real ZynMemDump against drivers that get
the wire wrong, against another user's process posing as the device, and zyn-adapter-sim
among things that are not its own and clients that do not read.

Every tool run must print exactly the right whole output and status, and leave exactly the
right output file. The checks come in groups, wire, impersonation and simulator, and each is a
test of its own (GROUP/CHECK, as --checks lists them), in a scene of its own. A check that needs
a second user (uid 65534), or a chosen pid, reports itself skipped when not run as root; one
whose parts ran only in part is skipped too: its passes do not vouch for the parts that did not.
"""
import argparse
import array
import contextlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

from harness import entry
from harness.entry import NotAvailable, Report, guarded
from harness.cases import check_output, differs
from zynrun.defines import device_dir_names, server_ready_line
from harness.facts import CHUNK, DEFAULT_OUTPUT, DONE, INSTANCE, MB, adapter_memory, marks, \
    open_error, read_error, reading, whole_dump
from harness.host_rig import HostRig
from harness.programs import OTHER_UID, as_other_user, preloaded, stopped
from harness.timeouts import CHECK_STEP, CONNECT_RETRY, LINGER_SECONDS, SPIN_CPU_LIMIT, \
    SPIN_WATCH, TOOL_RUN

SWAP_TRIES = 300
DEVICE_DIR = device_dir_names()


def root():
    return os.geteuid() == 0


def need_root(what):
    if not root():
        raise NotAvailable("needs-root", "%s needs root" % what)


SECOND_USER = "to run processes as a second user (uid %d)" % OTHER_UID


class Scene:
    """A check's Linux rig (`rig`, a HostRig in a tree of its own that the second user may
    reach) and the other programs, with what the checks do there."""

    def __init__(self, rig, programs):
        self.rig = rig
        self.programs = programs

    def for_other_user(self, program):
        """A copy of `program` where another user can run it (it may not reach the build
        tree)."""
        copy = os.path.join(self.rig.base, os.path.basename(program))
        if not os.path.exists(copy):
            shutil.copy(program, copy)
            os.chmod(copy, 0o755)
        return copy

    def peer_for_other_user(self):
        return self.for_other_user(self.programs.peer)

    def peer(self, mode, path, other_user=False):
        program = self.peer_for_other_user() if other_user else self.programs.peer
        prefix = as_other_user() if other_user else []
        return self.rig.servers.start([*prefix, program, "serve", mode, path])

    def device(self, name=INSTANCE):
        return self.rig.device(name)

    def expect_tool(self, args, stdout, status, contents, via=(), seconds=TOOL_RUN, **start):
        """Runs the tool (its output file made anew; started by the command prefix `via`, if
        given; `start` as run_program takes it); what differs from the whole stdout, status and
        output file contents wanted."""
        output = os.path.join(self.rig.work, DEFAULT_OUTPUT)
        if os.path.exists(output):
            os.remove(output)
        result = self.rig.run_tool(self.rig.work, args, via=via, seconds=seconds, **start)
        with open(output, "rb") as f:
            got = f.read()
        problems = check_output({"stdout": stdout, "status": status}, result)
        return problems + list(filter(None, [differs(DEFAULT_OUTPUT, got, contents)]))


@contextlib.contextmanager
def new_scene(programs):
    """A Scene whose tree, and every server started there, go with the block."""
    rig = HostRig(programs.tool, programs.sim, programs.pause_library)
    with rig.tree(reachable=True):
        yield Scene(rig, programs)


# What zyn-test-peer found, as it prints it: a fact a line, "NAME VALUE".
_PEER_FACT = re.compile(rb"([a-z-]+) ([0-9a-z-]+)\n")


def peer_facts(said):
    """The facts zyn-test-peer printed ({name: value}), or None for a stdout of another form
    (a name twice too)."""
    lines = said.splitlines(keepends=True)
    found = [_PEER_FACT.fullmatch(line) for line in lines]
    if not lines or None in found:
        return None
    facts = {m.group(1).decode(): m.group(2).decode() for m in found}
    return facts if len(facts) == len(lines) else None


def peer_verdict(what, status, said, want):
    """What differs in a run of zyn-test-peer's `what`, which ended with `status` and printed
    `said`, from one that ends 0 having found exactly the facts `want` ({name: value})."""
    want = {name: str(value) for name, value in want.items()}
    facts = peer_facts(said)
    if facts is None:
        return ["%s: status %d, printed %r, which is no list of facts; want 0 and %r"
                % (what, status, said, want)]
    wrong = ["%s %s, want %s" % (name, facts.get(name, "missing"), value)
             for name, value in want.items() if facts.get(name) != value]
    wrong += ["%s %s, want no such fact" % (name, facts[name]) for name in facts if name not in want]
    if status != 0:
        wrong.insert(0, "status %d, want 0" % status)
    return ["%s: %s" % (what, "; ".join(wrong))] if wrong else []


def run_peer(what, command, want):
    """Runs zyn-test-peer (`command`, from its program or a prefix that starts it) to its end:
    what differs from its finding the facts `want`, as peer_verdict says."""
    got = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         timeout=CHECK_STEP)
    return peer_verdict(what, got.returncode, got.stdout, want)


def wire_check(mode, stdout, status, contents):
    """Replies of the wrong size, kind or request fail the call; an honest driver of the same
    wire is served in full."""
    def one_driver(programs):
        with new_scene(programs) as scene:
            scene.peer(mode, scene.device())
            yield "driver " + mode, scene.expect_tool([INSTANCE, "-s:1"], stdout, status, contents)
    return one_driver


FIRST_FAILS = ([reading(1, 0), read_error(0)], 1, b"")
WIRE = {mode: wire_check(mode, *outcome) for mode, outcome in (
    ("honest", (whole_dump(1), 0, adapter_memory(0, MB))),
    ("too-long", FIRST_FAILS), ("too-short", FIRST_FAILS), ("wrong-kind", FIRST_FAILS),
    ("other-request", FIRST_FAILS),
    # Request 2 would take the second answer to request 1.
    ("twice", ([reading(1, 0), ".", read_error(CHUNK)], 1, adapter_memory(0, CHUNK))),
    ("open-too-long", ([open_error()], 1, b"")))}


# ----- impersonation

def other_users_folder(scene):
    folder = os.path.join(scene.rig.base, "other")
    os.mkdir(folder, 0o700)
    os.chown(folder, OTHER_UID, OTHER_UID)
    return folder


def planted_socket(scene):
    """The device folder was open to others for a moment, and a socket was planted in it."""
    os.chmod(scene.rig.devices, 0o777)
    scene.peer("claim", scene.device(), other_user=True)
    os.chmod(scene.rig.devices, 0o700)
    return 1


def symlinked_entry(scene):
    """The private folder holds a link to another user's socket."""
    other = other_users_folder(scene)
    scene.peer("claim", os.path.join(other, INSTANCE), other_user=True)
    os.symlink(os.path.join(other, INSTANCE), scene.device())
    return 1


def swapped_folder(scene):
    """The folder is swapped for a link to another user's folder, again and again, while the
    tool runs: between the folder's check and the connect the link may be in place."""
    other = other_users_folder(scene)
    scene.peer("claim", os.path.join(other, INSTANCE), other_user=True)
    link = os.path.join(scene.rig.runtime, "swap")
    os.symlink(other, link)
    swapper = (
        "import ctypes, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "a, b = sys.argv[1].encode(), sys.argv[2].encode()\n"
        "sys.stdout.write(sys.argv[3])\n"
        "sys.stdout.flush()\n"
        "while True:\n"
        "    if libc.renameat2(-100, a, -100, b, 2) != 0:\n"  # AT_FDCWD, RENAME_EXCHANGE
        "        sys.exit('renameat2: %d' % ctypes.get_errno())\n")
    scene.rig.servers.start([sys.executable, "-c", swapper, scene.rig.devices, link,
                             server_ready_line().decode()])
    return SWAP_TRIES


def impersonation_check(scenario):
    """Another user's process, reached through the device folder, is never taken for the
    device: the open fails, the (emptied) output file stays empty."""
    def posing(programs):
        need_root("another user posing as the device, " + SECOND_USER + ",")
        with new_scene(programs) as scene:
            tries = scenario(scene)
            problems = []
            for attempt in range(tries):
                problems = scene.expect_tool([INSTANCE, "-s:1"], [open_error()], 1, b"")
                if problems:
                    problems = ["try %d of %d: %s" % (attempt + 1, tries, p) for p in problems]
                    break
        yield "%s (%d tries)" % (scenario.__name__, tries), problems
    return posing


IMPERSONATION = {scenario.__name__: impersonation_check(scenario)
                 for scenario in (planted_socket, symlinked_entry, swapped_folder)}


# ----- simulator
#
# Each check yields (what it checked, its problems); a part that needs root yields NotAvailable
# instead of problems when not run as root.

def entry_state(path):
    """What shows that the entry at `path` is the very one it was, unchanged."""
    info = os.lstat(path)
    contents = b""
    if os.path.isfile(path):
        with open(path, "rb") as f:
            contents = f.read()
    return info.st_ino, info.st_mode, info.st_uid, contents


def regular_file(path):
    with open(path, "wb") as f:
        f.write(b"not a socket")


def stale_socket(path, owner=None):
    """A socket at `path` that nobody answers on, left over by a process that ended (of the
    user `owner` when given)."""
    left_over = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    left_over.bind(path)
    left_over.close()
    if owner is not None:
        os.chown(path, owner, owner)


def other_users_stale_socket(path):
    stale_socket(path, owner=OTHER_UID)


def run_to_refusal(scene, command, env):
    """Starts a simulator that must refuse to serve: its status, stdout and stderr."""
    sim = scene.rig.servers.start(command, ready=False, env=env)
    said = sim.stdout.readline()  # the ready line if it serves; nothing once it gave up
    if said != b"":
        sim.terminate()
    return sim.wait(timeout=CHECK_STEP), said, sim.stderr.read()


def names_not_its_own(scene):
    """Start-up replaces only a stale socket of this user: a regular file, or another user's
    socket that nobody answers on, stays as it is, and that name is not served."""
    path = scene.device()
    refusal = (b"zyn-adapter-sim: cannot serve %s (another simulator serves it, or something that"
               b" is not a stale socket of this user is there)\n" % path.encode())
    for label, make, needs_root in (("a regular file", regular_file, False),
                                    ("another user's stale socket", other_users_stale_socket, True)):
        if needs_root and not root():
            yield label, NotAvailable("needs-root", "it needs root")
            continue
        make(path)
        before = entry_state(path)
        problems = []
        got = run_to_refusal(scene, [scene.rig.sim, INSTANCE], scene.rig.env)
        if got != (2, b"", refusal):
            problems.append("simulator over %s: got %r, want status 2, no stdout and %r"
                            % (label, got, refusal))
        if not os.path.lexists(path):
            problems.append("%s at %s was removed" % (label, INSTANCE))
        else:
            if entry_state(path) != before:
                problems.append("%s at %s was changed" % (label, INSTANCE))
            os.remove(path)
        yield label, problems


def foreign_fallback_folder(scene):
    """Without the variable of the folder the device folder is in, another user has made the
    fallback folder first: the simulator says whose it is and how to choose another."""
    need_root("the fallback folder taken by another user")
    uid = 0x7FF00000 + os.getpid() % 0x10000  # nobody's, so that no one else's folder is met
    folder = DEVICE_DIR["FALLBACK_PREFIX"] + str(uid)
    os.mkdir(folder, 0o700)
    try:
        env = {k: v for k, v in scene.rig.env.items() if k != DEVICE_DIR["VARIABLE"]}
        command = [*as_other_user(uid=uid), scene.for_other_user(scene.rig.sim), INSTANCE]
        got = run_to_refusal(scene, command, env)
    finally:
        os.rmdir(folder)
    want = (2, b"", b"zyn-adapter-sim: device folder %s is not private to this user, uid %d: it is a"
            b" folder of root (uid 0), mode 0700%s\n"
            % (folder.encode(), uid, DEVICE_DIR["WAY_OUT"].encode()))
    yield "", [] if got == want else ["simulator beside a taken fallback folder: got %r, want %r"
                                      % (got, want)]


# The kernel facilities a simulator may lack: how each is taken from it, and what it must say.
# /proc/PID/mem goes with a proc file system hidden under an empty one, in a mount namespace.
WITHOUT_PROC = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$0" "$@"']
LACKING_FACILITIES = (
    ("unix_diag", {"ZYN_LACKING_UNIX_DIAG": "1"}, (), False,
     b"the kernel answers no diagnostics of Unix sockets, which tell which process holds a"
     b" connection: load the module unix_diag (modprobe unix_diag, as root), or use a kernel"
     b" built with CONFIG_UNIX_DIAG"),
    ("/proc/PID/mem", {}, WITHOUT_PROC, True,
     b"cannot write a process's memory through /proc/PID/mem, where each request's data go:"
     b" mount the proc file system at /proc"),
)


def missing_kernel_facilities(scene):
    """On a kernel that lacks what every request relies on, the simulator says what it lacks
    and how to get it, and exits 2 before it says it is ready: the socket diagnostics of Unix
    sockets (unix_diag, the older-kernel library asking for a family that no kernel answers, as
    where the module cannot be loaded), /proc/PID/mem."""
    for label, lacking, via, needs_root, said in LACKING_FACILITIES:
        if needs_root and not root():
            yield label, NotAvailable("needs-root", "a proc file system hidden needs root")
            continue
        if via is WITHOUT_PROC and scene.programs.sanitized:
            # The sanitizers' runtime reads its options, and at the end the threads it checks
            # for leaks, from /proc: without it the program fails in the runtime's own words.
            yield label, NotAvailable("platform", "a sanitized simulator's runtime needs the proc"
                                                  " file system that this case hides")
            continue
        env = preloaded(scene.rig.env, scene.programs.older_kernel, **lacking) if lacking \
            else scene.rig.env
        got = run_to_refusal(scene, [*via, scene.rig.sim, INSTANCE], env)
        want = (2, b"", b"zyn-adapter-sim: " + said + b"\n")
        yield label, [] if got == want else ["simulator without %s: got %r, want %r"
                                             % (label, got, want)]


def stop_after(scene, replace):
    """Starts a simulator, lets `replace` take its socket's name, and stops it."""
    first = scene.rig.start_sim(INSTANCE)
    os.remove(scene.device())
    replace(scene.device())
    first.terminate()
    first.wait(timeout=CHECK_STEP)
    return scene.device()


def exit_keeps_regular_file(scene):
    """A regular file that took the name after the socket was removed stays at exit."""
    path = stop_after(scene, regular_file)
    yield "", [] if os.path.isfile(path) and entry_state(path)[3] == b"not a socket" else \
        ["at exit the simulator removed or changed the regular file in its socket's place"]


def exit_keeps_other_simulator(scene):
    """A second simulator that bound the name since stays reachable when the first stops."""
    stop_after(scene, lambda path: scene.rig.start_sim(INSTANCE))
    yield "", scene.expect_tool([INSTANCE, "-s:1"], whole_dump(1), 0, adapter_memory(0, MB))


def stale_socket_replaced(scene):
    """A socket of this user that nobody answers on is left over, and is served again."""
    stale_socket(scene.device())
    scene.rig.start_sim(INSTANCE)
    yield "", scene.expect_tool([INSTANCE, "-s:1"], whole_dump(1), 0, adapter_memory(0, MB))


def client_not_reading(scene):
    """A client that sends requests and never reads the replies holds up nobody else, and is
    cut off once it leaves the most replies unread that the simulator allows."""
    scene.rig.start_sim(INSTANCE)
    flood = scene.rig.servers.start([scene.programs.peer, "flood", scene.device()])
    try:
        problems = scene.expect_tool([INSTANCE, "-s:1"], whole_dump(1), 0, adapter_memory(0, MB))
    except subprocess.TimeoutExpired:
        problems = ["the tool was held up by a client that does not read"]
    flood.send_signal(signal.SIGUSR1)
    said = flood.stdout.read()
    flood.wait(timeout=CHECK_STEP)
    facts = peer_facts(said)
    if facts is None or set(facts) != {"cut-off", "replies", "requests", "limit"}:
        problems.append("the client that does not read: status %s, printed %r, want its facts"
                        % (flood.returncode, said))
    elif (flood.returncode, facts["cut-off"], facts["replies"]) != (0, "yes", facts["limit"]):
        problems.append("the client that does not read: status %d, cut off: %s, after %s replies"
                        " of %s requests; want 0, cut off once it left %s replies unread"
                        % (flood.returncode, facts["cut-off"], facts["replies"],
                           facts["requests"], facts["limit"]))
    yield "", problems


def cpu_seconds(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def descriptor_flood(scene):
    """Idle connections take every descriptor the simulator may have, or every place it keeps
    for connections: a new open is still answered with a refusal at once, and the simulator
    waits meanwhile instead of spinning. On a kernel without SO_PASSRIGHTS as well, which the
    check's line then says: there such a small table keeps no room for passed descriptors."""
    files = 64
    lacking = kernel_lacks(SO_PASSRIGHTS, "SO_PASSRIGHTS (Linux 6.16), and so a table of %d"
                           " descriptors keeps no room for what a message carries" % files)
    sim = scene.rig.start_sim(INSTANCE, files=files)
    idle = []
    try:
        # Until the simulator holds every descriptor it may have (or holds no more however
        # many connect), and then as many again as its queue of callers could take.
        extra = 0
        held = 0
        deadline = time.monotonic() + CHECK_STEP
        while extra < 40 and time.monotonic() < deadline:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            connection.setblocking(False)
            try:
                connection.connect(scene.device())
                idle.append(connection)
            except BlockingIOError:
                connection.close()
                time.sleep(CONNECT_RETRY)  # the queue is full for now
            now_held = len(os.listdir("/proc/%d/fd" % sim.pid))
            if now_held >= files:
                extra += 1
            elif now_held <= held:
                extra += 1
                time.sleep(CONNECT_RETRY)  # a simulator slow to accept is not one that refuses
            else:
                extra = 0
            held = max(held, now_held)
        before, start = cpu_seconds(sim.pid), time.monotonic()
        try:
            problems = scene.expect_tool([INSTANCE, "-s:1"], [open_error()], 1, b"",
                                         seconds=CHECK_STEP)
        except subprocess.TimeoutExpired:
            problems = ["with every descriptor taken, the tool got no answer in %d s" % CHECK_STEP]
        time.sleep(SPIN_WATCH)
        used = cpu_seconds(sim.pid) - before
        if used > SPIN_CPU_LIMIT:
            problems.append("the flooded simulator used %.2f s of CPU in %.1f s (more than %.1f)"
                            % (used, time.monotonic() - start, SPIN_CPU_LIMIT))
    finally:
        for connection in idle:
            connection.close()
    yield str(lacking or ""), problems


# A small table and a common one; the storm's dump is slow enough that the storm runs beside
# all of it (a request a 128 bytes).
STORM_LIMITS = (64, 1024)
STORM_DELIVERY = 128


def dump_beside_reconnect_storm(scene):
    """A dump of 8 MB runs while another client of the same user takes every connection the
    simulator serves, each making one good read, and then opens again and again, refused each
    time: the dump stays whole and exact, its messages keeping their credentials and pidfds."""
    for files in STORM_LIMITS:
        yield "descriptor limit %d" % files, reconnect_storm_problems(scene, files)


def reconnect_storm_problems(scene, files):
    sim = scene.rig.start_sim("--deliver", str(STORM_DELIVERY), INSTANCE, files=files)
    storm = {}

    def fill_then_storm(tool):
        """While the tool is stopped: the storm fills the budget, and says how many it holds."""
        storm["peer"] = scene.rig.servers.start([scene.programs.peer, "storm", scene.device()],
                                                ready=False)
        storm["said"] = storm["peer"].stdout.readline()

    # Stopped at its first mark: its connection is open, nearly all its requests to come.
    problems = scene.expect_tool([INSTANCE, "-s:8"],
                                 [reading(8, 0), marks(-(-8 * MB // STORM_DELIVERY)), DONE], 0,
                                 adapter_memory(0, 8 * MB), on_output=stopped_at_first_mark(),
                                 when_stopped=fill_then_storm)
    if "peer" not in storm:
        return problems + ["the tool was not stopped at its first mark"]
    peer = storm["peer"]
    peer.send_signal(signal.SIGUSR1)
    try:
        said = storm["said"] + peer.communicate(timeout=CHECK_STEP)[0]
    except subprocess.TimeoutExpired:
        return problems + ["the storm did not end within %d s of being told to: its opens were"
                           " held up" % CHECK_STEP]
    facts = peer_facts(said)
    if peer.returncode != 0 or facts is None or set(facts) != {"held", "refused"} or \
            not facts["refused"].isdigit() or int(facts["refused"]) == 0:
        problems.append("the storm: status %d, printed %r, want 0, how many it held and how many"
                        " of its opens were refused beside the dump (some)"
                        % (peer.returncode, said))
    sim.terminate()
    sim.wait(timeout=CHECK_STEP)
    return problems


def forked_requester(scene):
    """The data go to the process that asked, never to the one that opened: a forked child
    gets its own bytes, and a child of another user gets none (its call fails)."""
    scene.rig.start_sim(INSTANCE)
    for label, extra, call, got in (("a child of this user", (), "completed", "adapter"),
                                    ("a child of another user", (str(OTHER_UID),), "failed",
                                     "nothing")):
        if extra and not root():
            yield label, NotAvailable("needs-root", "the requester of another user needs root")
            continue
        yield label, run_peer(
            "fork-read " + label, [scene.programs.peer, "fork-read", scene.device(), *extra],
            {"requester-call": call, "requester-buffer": got, "opener-buffer": "nothing"})


def pid_reuse(scene):
    """A process opens and ends, its child keeps the connection and asks for other bytes into
    the buffer of a dump that now has the opener's pid: the dump's image stays exact."""
    need_root("the dump with a reused pid (it chooses the pid)")
    scene.rig.start_sim(INSTANCE)
    keeper = [scene.programs.peer, "reuse", scene.device()]
    yield "", scene.expect_tool([INSTANCE, "-s:8"], whole_dump(8), 0, adapter_memory(0, 8 * MB),
                                via=keeper)


SO_PASSPIDFD = 76  # Linux's values, which Python's socket module may not name
SO_PASSRIGHTS = 83


def kernel_lacks(option, what):
    """NotAvailable when a Unix socket takes no socket option `option` here, else None."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as probe:
        try:
            probe.setsockopt(socket.SOL_SOCKET, option, 1)
        except OSError:
            return NotAvailable("kernel", "the kernel %s lacks %s" % (os.uname().release, what))
    return None


STALE_REQUESTS = 4  # what zyn-test-peer's stale mode sends


def stale_requests(scene):
    """Requests whose sender has ended, queued while the simulator was stopped, fail once it
    goes on: the process that has been given the sender's pid since is not written. On a
    kernel without SO_PASSPIDFD as well, which the check's line then says: there the sender
    is told by the connection alone."""
    need_root("the stale requests (a new process is given the sender's pid)")
    lacking = kernel_lacks(SO_PASSPIDFD, "SO_PASSPIDFD (Linux 6.5), and so the sender is told "
                           "by the connection it holds alone")
    sim = scene.rig.start_sim(INSTANCE)
    yield str(lacking or ""), run_peer(
        "stale requests", [scene.programs.peer, "stale", scene.device(), str(sim.pid)],
        {"completed": 0, "requests": STALE_REQUESTS, "memory": "untouched"})


def write_moment(scene):
    """A sender ends once the simulator has checked its request and stopped itself just before
    the write, and a new process is given its pid and maps the buffer: the write fails, and
    the new process is not written."""
    need_root("the sender ended at the write (a new process is given its pid)")
    sim = scene.rig.start_sim(INSTANCE, env=preloaded(scene.rig.env, scene.rig.pause_library,
                                                      ZYN_PAUSE_AT="driver-write"))
    yield "", run_peer(
        "the sender ended at the write",
        [scene.programs.peer, "stale", scene.device(), str(sim.pid), "at-write"],
        {"completed": 0, "requests": 1, "memory": "untouched"})


# A sender with user and pid namespaces of its own, which may name any process of them in its
# credentials (and the kernel then gives the receiver that process's pid and pidfd).
OWN_NAMESPACES = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]


def forged_sender(scene):
    """A sender in namespaces of its own names another process of them as the sender of its
    request: that process's memory stays untouched and the request fails, while the sender's
    own request is served."""
    if subprocess.run([*OWN_NAMESPACES, "true"], stdin=subprocess.DEVNULL,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        raise NotAvailable("kernel", "this kernel gives no user and pid namespaces to %s"
                           % ("root" if root() else "an ordinary user"))
    scene.rig.start_sim(INSTANCE)
    yield "", run_peer(
        "the forged sender", [*OWN_NAMESPACES, scene.programs.peer, "forge", scene.device()],
        {"own-call": "completed", "own-buffer": "adapter", "forged-call": "failed",
         "victim-memory": "untouched"})


def stopped_at_first_mark():
    """An on_output that stops the tool (SIGSTOP) as its first progress mark comes."""
    shown = bytearray()

    def on_output(tool, piece):
        if b"." in piece and b"." not in shown:
            tool.send_signal(signal.SIGSTOP)
        shown.extend(piece)
    return on_output


def dump_beside_held_descriptors(scene):
    """A dump runs while another client of the same user opens connections until it is
    refused: the dump stays whole and exact, and the simulator says once why it refuses."""
    files = 64
    lacking = kernel_lacks(SO_PASSRIGHTS, "SO_PASSRIGHTS (Linux 6.16), and so a table of %d"
                           " descriptors keeps no room for what a message carries" % files)
    sim = scene.rig.start_sim(INSTANCE, files=files)
    holding = {}

    def open_until_refused(tool):
        """While the tool is stopped: a holder opens connections until it is refused, and says
        how many it holds."""
        holding["holder"] = scene.rig.servers.start(
            [scene.programs.peer, "open-until-refused", scene.device()], ready=False)
        holding["said"] = holding["holder"].stdout.readline()

    # Stopped at its first mark: its connection is open, most of its requests to come.
    problems = scene.expect_tool([INSTANCE, "-s:8"], whole_dump(8), 0, adapter_memory(0, 8 * MB),
                                 on_output=stopped_at_first_mark(),
                                 when_stopped=open_until_refused)
    if "said" not in holding:
        yield str(lacking or ""), problems + ["the tool was not stopped at its first mark"]
        return
    holder, said = holding["holder"], holding["said"]
    held = peer_facts(said)
    if held is None or set(held) != {"held"} or not held["held"].isdigit():
        problems.append("the holder said %r, want how many it held when an open was refused"
                        % said)
    else:
        sim.terminate()
        sim.wait(timeout=CHECK_STEP)
        want = re.escape(b"zyn-adapter-sim: refusing new connections: %d open, the most served"
                         b" with %d descriptors\n" % (int(held["held"]) + 1, files))
        if lacking:
            # Such a kernel hands the simulator what a message carries: a table this small
            # has no room kept for it, and the simulator says so as it starts.
            want = re.escape(b"zyn-adapter-sim: %d descriptors leave no room for those a message"
                             b" may carry on this kernel: a client that passes them may fail a"
                             b" running dump (" % files) + rb"\d+ would leave room\)\n" + want
        logged = sim.stderr.read()
        if re.fullmatch(want, logged) is None:
            problems.append("the simulator's log: %r, want %r" % (logged, want))
    holder.send_signal(signal.SIGUSR1)
    yield str(lacking or ""), problems


DESCRIPTORS_PER_MESSAGE = 250  # nearly the most one message may carry


def lingering_socket():
    """A TCP socket on loopback whose last close waits up to LINGER_SECONDS: its peer takes
    nothing, and it has data it cannot send. Returns it and that peer."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        sender = socket.create_connection(listener.getsockname())
        peer, _ = listener.accept()
    sender.setblocking(False)
    try:
        while True:
            sender.send(bytes(65536))
    except BlockingIOError:
        pass
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, LINGER_SECONDS))
    return sender, peer


def hand_over(sim, client, descriptors, before=()):
    """Sends on `client` the messages `before`, and then one that passes `descriptors` (sockets
    or files), and closes this process's copies, all while the simulator is stopped: its copies
    are then the last, and closing these does not wait. Whether the kernel took them."""
    sim.send_signal(signal.SIGSTOP)
    try:
        while not stopped(sim):
            time.sleep(0.001)
        for message in before:
            client.send(message)
        try:
            client.sendmsg([bytes(8)], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                         array.array("i", [d.fileno() for d in descriptors]))])
            passed = True
        except PermissionError:
            passed = False
            for descriptor in descriptors:
                if isinstance(descriptor, socket.socket):
                    descriptor.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
        for descriptor in descriptors:
            descriptor.close()
    finally:
        sim.send_signal(signal.SIGCONT)
    return passed


def sim_on_older_kernel(scene, lacking, files=None):
    """A simulator that runs as on a kernel without the socket options `lacking`."""
    env = preloaded(scene.rig.env, scene.programs.older_kernel,
                    ZYN_LACKING_SOCKET_OPTIONS=",".join(str(option) for option in lacking))
    return scene.rig.start_sim(INSTANCE, env=env, files=files)


def dump_beside(scene, seconds, what="the lingering socket"):
    """What differs from a whole, exact dump of 1 MB that ends within `seconds`."""
    try:
        return scene.expect_tool([INSTANCE, "-s:1"], whole_dump(1), 0, adapter_memory(0, MB),
                                 seconds=seconds)
    except subprocess.TimeoutExpired:
        return ["the dump beside %s took more than %d s" % (what, seconds)]


def reset_at_once(peer):
    """What differs from the lingering socket whose other end is `peer` having been closed
    without lingering: its unsent data dropped and the connection reset, not sent on."""
    peer.settimeout(CHECK_STEP)
    try:
        while peer.recv(65536):
            pass
    except ConnectionResetError:
        return []
    except socket.timeout:
        return ["the passed socket was neither reset nor closed in %d s" % CHECK_STEP]
    return ["the passed socket lingered: its data went on to the end"]


def passed_lingering_socket(scene, older_kernel, behind=()):
    """A client sends a message with a lingering socket as a passed descriptor (after the
    messages `behind`) and closes its own copy: a dump beside it, a new caller, is served as
    ever, well before the linger time ends. With `older_kernel` the simulator runs as on a
    kernel without SO_PASSRIGHTS, where the descriptor reaches it, and must close it without
    lingering; otherwise it gets there only where this kernel lacks the option."""
    sim = sim_on_older_kernel(scene, [SO_PASSRIGHTS]) if older_kernel \
        else scene.rig.start_sim(INSTANCE)
    lacking = kernel_lacks(SO_PASSRIGHTS, "SO_PASSRIGHTS (Linux 6.16)")
    arrives = older_kernel or lacking is not None
    problems = []
    sender, peer = lingering_socket()
    with peer, socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
        client.connect(scene.device())
        passed = hand_over(sim, client, [sender], before=behind)
        if passed != arrives:
            problems.append("the passed descriptor was %s" % ("taken" if passed else "refused"))
        problems += dump_beside(scene, LINGER_SECONDS // 10)
        if passed:
            problems += reset_at_once(peer)
        # Closing the peer resets the connection: a close still waiting on it ends.
    yield ("descriptor closed aside, as the simulator plays a kernel without SO_PASSRIGHTS"
           if older_kernel else "descriptor closed aside: %s" % lacking if lacking
           else "descriptor refused by the kernel"), problems


def lingering_socket_refused(scene):
    return passed_lingering_socket(scene, older_kernel=False)


def lingering_socket_closed_aside(scene):
    return passed_lingering_socket(scene, older_kernel=True)


def lingering_socket_unread(scene):
    """On a kernel without SO_PASSRIGHTS, a message the simulator refuses is followed by one
    that passes a lingering socket: the connection ends with that message unread, and its
    socket is closed aside all the same, never by the kernel in the serving loop."""
    return passed_lingering_socket(scene, older_kernel=True, behind=[bytes(8)])


SO_LINGER = socket.SO_LINGER
# Enough messages full of descriptors to fill the simulator's table many times over while
# they wait behind a close that does not end.
FULL_MESSAGES = 12


def closer_held(scene):
    """On a kernel without SO_PASSRIGHTS, and with a socket's linger that cannot be undone (so
    that its close waits, as a file whose file system answers late does): one lingering socket,
    then messages full of descriptors, then a second lingering socket. A dump beside them is
    served as ever: no close waits in the serving loop, and the table never fills."""
    # The kernel counts the descriptors a user has in flight against each of that user's
    # senders' limits, across all its programs: this many would fail the sends of every other
    # test of the same user meanwhile (the Wine sessions' among them). Root's are not counted.
    need_root("%d descriptors in flight at once" % (FULL_MESSAGES * DESCRIPTORS_PER_MESSAGE))
    yield "", closer_held_problems(scene)


def closer_held_problems(scene):
    files = 1024
    sim = sim_on_older_kernel(scene, [SO_PASSRIGHTS, SO_LINGER], files=files)
    problems = []
    first, first_peer = lingering_socket()
    second, second_peer = lingering_socket()
    with first_peer, second_peer, open(os.devnull) as null:
        clients = [socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                   for _ in range(FULL_MESSAGES + 2)]
        try:
            for client in clients:
                client.connect(scene.device())
            passed = [hand_over(sim, clients[0], [first])]
            full = array.array("i", [null.fileno()] * DESCRIPTORS_PER_MESSAGE)
            for client in clients[1:-1]:
                client.sendmsg([bytes(8)], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, full)])
            passed.append(hand_over(sim, clients[-1], [second]))
            # Each message is refused and its connection ended once the simulator has taken
            # it: the dump comes after them all (or after a simulator that hangs on them).
            deadline = time.monotonic() + CHECK_STEP
            for client in clients:
                client.settimeout(max(0.001, deadline - time.monotonic()))
                try:
                    client.recv(1)
                except OSError:
                    pass
            if passed != [True, True]:
                problems.append("the lingering sockets were taken: %r" % passed)
            problems += dump_beside(scene, CHECK_STEP)
        finally:
            for client in clients:
                client.close()
    return problems


def held_buffer(scene):
    """A client of root asks for bytes into a buffer whose faults a userfaultfd holds, and
    nobody answers them: that request fails, and a dump beside it is served meanwhile."""
    need_root("a buffer held by a userfaultfd")
    scene.rig.start_sim(INSTANCE)
    asker = scene.rig.servers.start([scene.programs.peer, "held-buffer", scene.device()])
    problems = dump_beside(scene, CHECK_STEP, "the held buffer")
    said = asker.stdout.read()
    asker.wait(timeout=CHECK_STEP)
    yield "", problems + peer_verdict("the client with the held buffer", asker.returncode, said,
                                      {"call": "failed"})


def tool_in_pid_namespace(scene):
    """The tool in a pid namespace of its own, the simulator of its user outside it: the driver
    has no pid the tool can see, and is taken for the device by its user all the same."""
    need_root("the tool in a pid namespace of its own")
    scene.rig.start_sim(INSTANCE)
    yield "", scene.expect_tool([INSTANCE, "-s:1"], whole_dump(1), 0, adapter_memory(0, MB),
                                via=["unshare", "--pid", "--fork", "--mount-proc"])


def dash_name(scene):
    """After "--", a name that starts with "-" is an instance name."""
    scene.rig.start_sim("--", "-x")
    yield "", scene.expect_tool(["-x", "-s:1"], whole_dump(1, name="-x"), 0, adapter_memory(0, MB))


def bad_buffer_address(scene):
    """The driver writes into the caller itself: a buffer address the caller has not mapped is
    the driver's failed request (the tool's own dumps show the mapped case)."""
    scene.rig.start_sim(INSTANCE)
    got = subprocess.run([scene.programs.peer, "read", scene.device(), "1000"],
                         stdin=subprocess.DEVNULL, timeout=CHECK_STEP).returncode
    yield "", [] if got == 1 else ["read into unmapped address 0x1000: status %d, want 1" % got]


def other_users_client(scene):
    """A process of another user that can reach the socket is refused; one of this user is
    served."""
    need_root("the other user's client, " + SECOND_USER + ",")
    peer = scene.peer_for_other_user()
    open_log = os.path.join(scene.rig.base, "opens.log")
    scene.rig.start_sim("--open-log", open_log, INSTANCE)
    # Allowed past the folder's and the socket's permissions, as only the uid check stops it.
    reach = ("--inh-caps=+dac_override", "--ambient-caps=+dac_override")
    problems = []
    for label, command, status in (
            ("this user", [peer, "open", scene.device()], 0),
            ("another user", [*as_other_user(*reach), peer, "open", scene.device()], 1)):
        got = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=CHECK_STEP).returncode
        if got != status:
            problems.append("open by %s: status %d, want %d" % (label, got, status))
    with open(open_log) as log:
        lines = log.read().splitlines()
    if len(lines) != 1:
        problems.append("opens the simulator saw: %r, want only this user's" % lines)
    yield "", problems


def usage_on_request(scene):
    """--help prints the usage on stdout and exits 0; a bad option prints the same usage on
    stderr after what was wrong, and exits 2."""
    def run(*args):
        done = subprocess.run([scene.rig.sim, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=CHECK_STEP, env=scene.rig.env)
        return done.returncode, done.stdout, done.stderr
    status, usage, said = run("--help")
    problems = []
    if status != 0 or said != b"" or not usage.startswith(b"usage: zyn-adapter-sim ") \
            or b"\n  --help " not in usage:
        problems.append("--help: status %d, stdout %r, stderr %r; want 0, the usage, nothing"
                        % (status, usage[:200], said))
    want = (2, b"", b"zyn-adapter-sim: unknown option --bogus\n" + usage)
    got = run("--bogus", INSTANCE)
    if got != want:
        problems.append("a bad option: got %r, want %r" % (got, want))
    yield "", problems


def simulator_check(check):
    """A check of the simulator, in a scene of its own."""
    def in_scene(programs):
        with new_scene(programs) as scene:
            for label, problems in check(scene):
                yield check.__name__ + (": " + label if label else ""), problems
    return in_scene


SIMULATOR = {check.__name__: simulator_check(check) for check in (
    usage_on_request, names_not_its_own, stale_socket_replaced, foreign_fallback_folder,
    missing_kernel_facilities,
    exit_keeps_regular_file, exit_keeps_other_simulator, client_not_reading, descriptor_flood,
    lingering_socket_refused, lingering_socket_closed_aside, lingering_socket_unread, closer_held,
    dump_beside_held_descriptors, dump_beside_reconnect_storm, forked_requester, pid_reuse, stale_requests, write_moment,
    forged_sender, held_buffer, tool_in_pid_namespace, dash_name, bad_buffer_address,
    other_users_client)}

# Each check is a test of its own, named GROUP/CHECK; a check sets up its own scene.
GROUPS = {"wire": WIRE, "impersonation": IMPERSONATION, "simulator": SIMULATOR}
CHECKS = {"%s/%s" % (group, name): (group, check)
          for group, checks in GROUPS.items() for name, check in checks.items()}


def main():
    # The listing CMake asks for needs none of the programs.
    listing = argparse.ArgumentParser(add_help=False)
    listing.add_argument("--checks", action="store_true")
    if listing.parse_known_args()[0].checks:
        print("\n".join(CHECKS))
        return 0
    parser = entry.arguments(__doc__, "--tool", "--sim", ("--peer", "the zyn-test-peer binary"),
                             ("--older-kernel", "the library that plays a kernel without some"
                                                " socket options"),
                             ("--pause-library", "the library that stops a program at one of its"
                                                 " calls"))
    parser.add_argument("--only", choices=list(CHECKS), metavar="GROUP/CHECK", action="append",
                        help="run this check alone (--checks lists them); given again, those"
                             " checks")
    parser.add_argument("--checks", action="store_true",
                        help="print the names of the checks, GROUP/CHECK one a line, and stop"
                             " (with no other option)")
    parser.add_argument("--sanitized", action="store_true",
                        help="the programs are built with the sanitizers")
    options = parser.parse_args()
    programs = argparse.Namespace(tool=os.path.abspath(options.tool),
                                  sim=os.path.abspath(options.sim),
                                  peer=os.path.abspath(options.peer),
                                  older_kernel=os.path.abspath(options.older_kernel),
                                  pause_library=os.path.abspath(options.pause_library))
    entry.programs_built(*vars(programs).values())
    programs.sanitized = options.sanitized
    report = Report("linux stand-ins")
    for name, (group, check) in CHECKS.items():
        if options.only is not None and name not in options.only:
            continue
        for label, problems in guarded(None, lambda check=check: check(programs)):
            part = name if label is None else "%s: %s" % (group, label)
            if isinstance(problems, NotAvailable):
                report.skip(part, problems)
            else:
                report.add(part, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
