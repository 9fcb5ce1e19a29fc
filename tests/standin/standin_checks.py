#!/usr/bin/env python3
"""The host's stand-ins under attack and misuse: the real ZynMemDump against drivers that get
the wire wrong, against another user's process posing as the device, and zyn-adapter-sim
among things that are not its own and clients that do not read.

Every tool run must print exactly the right whole output and status, and leave exactly the
right output file. Groups: wire, impersonation (needs root, to have a second user: it runs
processes as uid 65534; otherwise it reports itself skipped), simulator (its cases that need a
second user, or a chosen pid, say they are skipped when not run as root).
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_cases import adapter_memory  # noqa: E402

SKIPPED = 77
OTHER_UID = 65534
NAME = "OrtuZyn3"
MB = 1 << 20
CHUNK = 8192
TOOL_SECONDS = 60
SWAP_TRIES = 300

READING = b"\nReading 1MB starting at 0x00000000 from OrtuZyn3"
DONE = READING + b"." * 128 + b"done\n"
DONE_8MB = b"\nReading 8MB starting at 0x00000000 from OrtuZyn3" + b"." * 1024 + b"done\n"
OPEN_ERROR = b"ERROR: Unable to open adapter OrtuZyn3!\n"


def read_error(address):
    return b"ERROR: Unable to read 8192 bytes at 0x%08x from adapter OrtuZyn3!\n" % address


def as_other_user(*extra):
    """A command prefix that runs a program as the throwaway user (with `extra` setpriv
    arguments)."""
    return ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups",
            *extra]


class Scene:
    """A private folder tree: `runtime` is the tool's XDG_RUNTIME_DIR, `devices` its device
    folder (0700), `work` where the tool runs; every process started here ends with close()."""

    def __init__(self, programs):
        self.programs = programs
        self.base = tempfile.mkdtemp(prefix="zyn-standin-")
        os.chmod(self.base, 0o755)  # the other user may reach what it is given below
        self.runtime = os.path.join(self.base, "run")
        os.mkdir(self.runtime, 0o755)
        self.devices = os.path.join(self.runtime, "zyn-devices")
        os.mkdir(self.devices, 0o700)
        self.work = os.path.join(self.base, "work")
        os.mkdir(self.work)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.processes = []

    def start(self, command, ready, env=None, files=None):
        """Starts a server (with at most `files` descriptors, if given) and waits for its line
        `ready`."""
        limit = None if files is None else (
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files)))
        process = subprocess.Popen(command, env=env or self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   preexec_fn=limit)
        self.processes.append(process)
        line = process.stdout.readline()
        if line != ready + b"\n":
            raise RuntimeError("%s did not start: %r %r" % (command[0], line, process.stderr.read()))
        return process

    def for_other_user(self, program):
        """A copy of `program` where another user can run it (it may not reach the build
        tree)."""
        copy = os.path.join(self.base, os.path.basename(program))
        if not os.path.exists(copy):
            shutil.copy(program, copy)
            os.chmod(copy, 0o755)
        return copy

    def peer_for_other_user(self):
        return self.for_other_user(self.programs.peer)

    def peer(self, mode, path, other_user=False):
        program = self.peer_for_other_user() if other_user else self.programs.peer
        prefix = as_other_user() if other_user else []
        return self.start([*prefix, program, "serve", mode, path], b"ready")

    def sim(self, *args, env=None, files=None):
        return self.start([self.programs.sim, *args], b"ready", env=env, files=files)

    def tool(self, *args, via=(), seconds=TOOL_SECONDS):
        """Runs the tool (started by the command prefix `via`, if given): its stdout, status
        and output file."""
        output = os.path.join(self.work, "ZynMemDump.out")
        if os.path.exists(output):
            os.remove(output)
        result = subprocess.run([*via, self.programs.tool, *args], cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                timeout=seconds)
        with open(output, "rb") as f:
            return result.stdout, result.returncode, f.read()

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()
        shutil.rmtree(self.base, ignore_errors=True)


def expect_run(problems, label, got, stdout, status, contents):
    want = (stdout, status, contents)
    if got != want:
        shown = [g if not isinstance(g, bytes) or len(g) < 200 else g[:60] + b"...(%d bytes)" % len(g)
                 for g in got]
        problems.append("%s: got %r, want stdout %r, status %d, %d file bytes"
                        % (label, shown, stdout[:120], status, len(contents)))


# ----- wire

def wire(programs):
    """Replies of the wrong size, kind or request fail the call; an honest driver of the same
    wire is served in full."""
    cases = [
        ("honest", DONE, 0, adapter_memory(0, MB)),
        ("too-long", READING + read_error(0), 1, b""),
        ("too-short", READING + read_error(0), 1, b""),
        ("wrong-kind", READING + read_error(0), 1, b""),
        ("other-request", READING + read_error(0), 1, b""),
        # Request 2 would take the second answer to request 1.
        ("twice", READING + b"." + read_error(CHUNK), 1, adapter_memory(0, CHUNK)),
        ("open-too-long", OPEN_ERROR, 1, b""),
    ]
    problems = []
    for mode, stdout, status, contents in cases:
        scene = Scene(programs)
        try:
            scene.peer(mode, os.path.join(scene.devices, NAME))
            expect_run(problems, "driver " + mode, scene.tool(NAME, "-s:1"), stdout, status, contents)
        finally:
            scene.close()
    return problems


# ----- impersonation

def other_users_folder(scene):
    folder = os.path.join(scene.base, "other")
    os.mkdir(folder, 0o700)
    os.chown(folder, OTHER_UID, OTHER_UID)
    return folder


def planted_socket(scene):
    """The device folder was open to others for a moment, and a socket was planted in it."""
    os.chmod(scene.devices, 0o777)
    scene.peer("claim", os.path.join(scene.devices, NAME), other_user=True)
    os.chmod(scene.devices, 0o700)
    return 1


def symlinked_entry(scene):
    """The private folder holds a link to another user's socket."""
    other = other_users_folder(scene)
    scene.peer("claim", os.path.join(other, NAME), other_user=True)
    os.symlink(os.path.join(other, NAME), os.path.join(scene.devices, NAME))
    return 1


def swapped_folder(scene):
    """The folder is swapped for a link to another user's folder, again and again, while the
    tool runs: between the folder's check and the connect the link may be in place."""
    other = other_users_folder(scene)
    scene.peer("claim", os.path.join(other, NAME), other_user=True)
    link = os.path.join(scene.runtime, "swap")
    os.symlink(other, link)
    swapper = (
        "import ctypes, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "a, b = sys.argv[1].encode(), sys.argv[2].encode()\n"
        "print('ready', flush=True)\n"
        "while True:\n"
        "    if libc.renameat2(-100, a, -100, b, 2) != 0:\n"  # AT_FDCWD, RENAME_EXCHANGE
        "        sys.exit('renameat2: %d' % ctypes.get_errno())\n")
    scene.start([sys.executable, "-c", swapper, scene.devices, link], b"ready")
    return SWAP_TRIES


def impersonation(programs):
    """Another user's process, reached through the device folder, is never taken for the
    device: the open fails, the (emptied) output file stays empty."""
    if os.geteuid() != 0:
        print("skipped: impersonation needs root, to run processes as a second user (uid %d)"
              % OTHER_UID)
        return None
    problems = []
    for scenario in (planted_socket, symlinked_entry, swapped_folder):
        scene = Scene(programs)
        try:
            tries = scenario(scene)
            for attempt in range(tries):
                before = len(problems)
                expect_run(problems, "%s, try %d of %d" % (scenario.__name__, attempt + 1, tries),
                           scene.tool(NAME, "-s:1"), OPEN_ERROR, 1, b"")
                if len(problems) > before:
                    break
        finally:
            scene.close()
    return problems


# ----- simulator

def is_root(needed_for):
    if os.geteuid() != 0:
        print("skipped: %s needs root" % needed_for)
    return os.geteuid() == 0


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


def other_users_stale_socket(path):
    left_over = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    left_over.bind(path)
    left_over.close()
    os.chown(path, OTHER_UID, OTHER_UID)


def run_to_refusal(scene, command, env):
    """Starts a simulator that must refuse to serve: its status, stdout and stderr."""
    sim = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
    scene.processes.append(sim)
    said = sim.stdout.readline()  # "ready" if it serves; nothing once it has given up
    if said != b"":
        sim.send_signal(signal.SIGTERM)
    return sim.wait(timeout=10), said, sim.stderr.read()


def names_not_its_own(scene):
    """Start-up replaces only a stale socket of this user: a regular file, or another user's
    socket that nobody answers on, stays as it is, and that name is not served."""
    cases = [("a regular file", regular_file)]
    if is_root("another user's stale socket"):
        cases.append(("another user's stale socket", other_users_stale_socket))
    problems = []
    path = os.path.join(scene.devices, NAME)
    refusal = (b"zyn-adapter-sim: cannot serve %s (another simulator serves it, or something that"
               b" is not a stale socket of this user is there)\n" % path.encode())
    for label, make in cases:
        make(path)
        before = entry_state(path)
        got = run_to_refusal(scene, [scene.programs.sim, NAME], scene.env)
        if got != (2, b"", refusal):
            problems.append("simulator over %s: got %r, want status 2, no stdout and %r"
                            % (label, got, refusal))
        if not os.path.lexists(path):
            problems.append("%s at %s was removed" % (label, NAME))
            continue
        if entry_state(path) != before:
            problems.append("%s at %s was changed" % (label, NAME))
        os.remove(path)
    return problems


def foreign_fallback_folder(scene):
    """Without XDG_RUNTIME_DIR, another user has made the fallback folder first: the simulator
    says whose it is and how to choose another."""
    if not is_root("the fallback folder taken by another user"):
        return []
    uid = 0x7FF00000 + os.getpid() % 0x10000  # nobody's, so that no one else's folder is met
    folder = "/tmp/zyn-devices-%d" % uid
    os.mkdir(folder, 0o700)
    try:
        env = {k: v for k, v in scene.env.items() if k != "XDG_RUNTIME_DIR"}
        # A coverage build's copy, run as a user who may not write the build tree, would
        # add its complaints about the counter files to the stderr compared below: its
        # counters go to a folder of the scene's that anyone may write.
        counters = os.path.join(scene.base, "counters")
        os.makedirs(counters, exist_ok=True)
        os.chmod(counters, 0o777)
        env["GCOV_PREFIX"] = counters
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                   scene.for_other_user(scene.programs.sim), NAME]
        got = run_to_refusal(scene, command, env)
    finally:
        os.rmdir(folder)
    want = (2, b"", b"zyn-adapter-sim: device folder %s is not private to this user, uid %d: it is a"
            b" folder of root (uid 0), mode 0700. To use another, set XDG_RUNTIME_DIR to a folder"
            b" of your own with mode 0700; its zyn-devices folder is then used.\n"
            % (folder.encode(), uid))
    return [] if got == want else ["simulator beside a taken fallback folder: got %r, want %r"
                                   % (got, want)]


def stop_after(scene, replace):
    """Starts a simulator, lets `replace` take its socket's name, and stops it."""
    path = os.path.join(scene.devices, NAME)
    first = scene.sim(NAME)
    os.remove(path)
    replace(path)
    first.send_signal(signal.SIGTERM)
    first.wait(timeout=10)
    return path


def exit_keeps_regular_file(scene):
    """A regular file that took the name after the socket was removed stays at exit."""
    path = stop_after(scene, regular_file)
    if not os.path.isfile(path) or entry_state(path)[3] != b"not a socket":
        return ["at exit the simulator removed or changed the regular file in its socket's place"]
    return []


def exit_keeps_other_simulator(scene):
    """A second simulator that bound the name since stays reachable when the first stops."""
    path = stop_after(scene, lambda path: scene.sim(NAME))
    problems = []
    expect_run(problems, "after the first simulator stopped", scene.tool(NAME, "-s:1"), DONE, 0,
               adapter_memory(0, MB))
    return problems


def stale_socket_replaced(scene):
    """A socket of this user that nobody answers on is left over, and is served again."""
    left_over = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    left_over.bind(os.path.join(scene.devices, NAME))
    left_over.close()
    scene.sim(NAME)
    problems = []
    expect_run(problems, "over a stale socket", scene.tool(NAME, "-s:1"), DONE, 0,
               adapter_memory(0, MB))
    return problems


def client_not_reading(scene):
    """A client that sends requests and never reads the replies holds up nobody else, and is
    cut off once it leaves the most replies unread that the simulator allows."""
    scene.sim(NAME)
    flood = scene.start([scene.programs.peer, "flood", os.path.join(scene.devices, NAME)],
                        b"flooding")
    problems = []
    try:
        expect_run(problems, "beside a client that does not read", scene.tool(NAME, "-s:1"),
                   DONE, 0, adapter_memory(0, MB))
    except subprocess.TimeoutExpired:
        problems.append("the tool was held up by a client that does not read")
    flood.send_signal(signal.SIGUSR1)
    said = flood.stdout.readline()
    if said != b"cut off at the limit\n":
        problems.append("the client that does not read: %r" % said)
    return problems


def cpu_seconds(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def descriptor_flood(scene):
    """Idle connections take every descriptor the simulator may have: a new open is still
    answered with a refusal at once, and the simulator waits meanwhile instead of spinning."""
    files = 64
    sim = scene.sim(NAME, files=files)
    idle = []
    try:
        # Until the simulator holds every descriptor it may have, and then as many again as
        # its queue of callers could take.
        extra = 0
        deadline = time.monotonic() + 10
        while extra < 40 and time.monotonic() < deadline:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            connection.setblocking(False)
            try:
                connection.connect(os.path.join(scene.devices, NAME))
                idle.append(connection)
            except BlockingIOError:
                connection.close()
                time.sleep(0.005)  # the queue is full for now
            if len(os.listdir("/proc/%d/fd" % sim.pid)) >= files:
                extra += 1
        before, start = cpu_seconds(sim.pid), time.monotonic()
        problems = []
        try:
            expect_run(problems, "with every descriptor taken", scene.tool(NAME, "-s:1", seconds=10),
                       OPEN_ERROR, 1, b"")
        except subprocess.TimeoutExpired:
            problems.append("with every descriptor taken, the tool got no answer in 10 s")
        time.sleep(1)  # time in which a spinning simulator would burn a whole second
        used = cpu_seconds(sim.pid) - before
        if used > 0.3:
            problems.append("the flooded simulator used %.2f s of CPU in %.1f s"
                            % (used, time.monotonic() - start))
    finally:
        for connection in idle:
            connection.close()
    return problems


def forked_requester(scene):
    """The data go to the process that asked, never to the one that opened: a forked child
    gets its own bytes, and a child of another user gets none (its call fails)."""
    scene.sim(NAME)
    cases = [((), b"requester: completed, got the bytes\nopener: got nothing\n")]
    if is_root("the requester of another user"):
        cases.append(((str(OTHER_UID),), b"requester: failed, got nothing\nopener: got nothing\n"))
    problems = []
    for extra, want in cases:
        got = subprocess.run([scene.programs.peer, "fork-read", os.path.join(scene.devices, NAME),
                              *extra], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             timeout=10)
        if (got.returncode, got.stdout) != (0, want):
            problems.append("fork-read %s: status %d, %r, want %r"
                            % (" ".join(extra), got.returncode, got.stdout, want))
    return problems


def pid_reuse(scene):
    """A process opens and ends, its child keeps the connection and asks for other bytes into
    the buffer of a dump that now has the opener's pid: the dump's image stays exact."""
    if not is_root("the dump with a reused pid (it chooses the pid)"):
        return []
    scene.sim(NAME)
    problems = []
    keeper = [scene.programs.peer, "reuse", os.path.join(scene.devices, NAME)]
    expect_run(problems, "dump with the opener's pid", scene.tool(NAME, "-s:8", via=keeper),
               DONE_8MB, 0, adapter_memory(0, 8 * MB))
    return problems


def dash_name(scene):
    """After "--", a name that starts with "-" is an instance name."""
    scene.sim("--", "-x")
    problems = []
    expect_run(problems, "instance -x", scene.tool("-x", "-s:1"),
               DONE.replace(b"OrtuZyn3", b"-x"), 0, adapter_memory(0, MB))
    return problems


def bad_buffer_address(scene):
    """The driver writes into the caller itself: a buffer address the caller has not mapped is
    the driver's failed request (the tool's own dumps show the mapped case)."""
    scene.sim(NAME)
    got = subprocess.run([scene.programs.peer, "read", os.path.join(scene.devices, NAME), "1000"],
                         stdin=subprocess.DEVNULL, timeout=10).returncode
    return [] if got == 1 else ["read into unmapped address 0x1000: status %d, want 1" % got]


def other_users_client(scene):
    """A process of another user that can reach the socket is refused; one of this user is
    served."""
    if os.geteuid() != 0:
        print("skipped: the other user's client needs root (uid %d)" % OTHER_UID)
        return []
    peer = scene.peer_for_other_user()
    open_log = os.path.join(scene.base, "opens.log")
    scene.sim("--open-log", open_log, NAME)
    path = os.path.join(scene.devices, NAME)
    # Allowed past the folder's and the socket's permissions, as only the uid check stops it.
    reach = ("--inh-caps=+dac_override", "--ambient-caps=+dac_override")
    problems = []
    for label, command, status in (("this user", [peer, "open", path], 0),
                                   ("another user", [*as_other_user(*reach), peer, "open", path], 1)):
        got = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=10).returncode
        if got != status:
            problems.append("open by %s: status %d, want %d" % (label, got, status))
    with open(open_log) as log:
        lines = log.read().splitlines()
    if len(lines) != 1:
        problems.append("opens the simulator saw: %r, want only this user's" % lines)
    return problems


def simulator(programs):
    problems = []
    for check in (names_not_its_own, stale_socket_replaced, foreign_fallback_folder,
                  exit_keeps_regular_file, exit_keeps_other_simulator, client_not_reading,
                  descriptor_flood, forked_requester, pid_reuse, dash_name, bad_buffer_address,
                  other_users_client):
        scene = Scene(programs)
        try:
            problems += check(scene)
        finally:
            scene.close()
    return problems


GROUPS = {"wire": wire, "impersonation": impersonation, "simulator": simulator}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--peer", required=True, help="the zyn-test-peer binary")
    parser.add_argument("--only", choices=sorted(GROUPS))
    options = parser.parse_args()
    programs = argparse.Namespace(tool=os.path.abspath(options.tool),
                                  sim=os.path.abspath(options.sim),
                                  peer=os.path.abspath(options.peer))
    failed = skipped = False
    for name, group in GROUPS.items():
        if options.only not in (None, name):
            continue
        problems = group(programs)
        if problems is None:
            skipped = True
            continue
        for problem in problems:
            print("FAIL %s: %s" % (name, problem))
        print("%s %s" % ("FAIL" if problems else "ok  ", name), flush=True)
        failed = failed or bool(problems)
    return 1 if failed else SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
