#!/usr/bin/env python3
"""The host's stand-ins under attack and misuse: the real ZynMemDump against drivers that get
the wire wrong, against another user's process posing as the device, and zyn-adapter-sim
among things that are not its own and clients that do not read.

Every tool run must print exactly the right whole output and status, and leave exactly the
right output file. Groups: wire, impersonation (needs root, to have a second user: it runs
processes as uid 65534; otherwise it reports itself skipped), simulator.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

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

    def start(self, command, ready, env=None):
        """Starts a server and waits for its line `ready`."""
        process = subprocess.Popen(command, env=env or self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.processes.append(process)
        line = process.stdout.readline()
        if line != ready + b"\n":
            raise RuntimeError("%s did not start: %r %r" % (command[0], line, process.stderr.read()))
        return process

    def peer_for_other_user(self):
        """zyn-test-peer where the other user can run it (it may not reach the build tree)."""
        peer = os.path.join(self.base, "zyn-test-peer")
        if not os.path.exists(peer):
            shutil.copy(self.programs.peer, peer)
            os.chmod(peer, 0o755)
        return peer

    def peer(self, mode, path, other_user=False):
        program = self.peer_for_other_user() if other_user else self.programs.peer
        prefix = as_other_user() if other_user else []
        return self.start([*prefix, program, "serve", mode, path], b"ready")

    def sim(self, *args, env=None):
        return self.start([self.programs.sim, *args], b"ready", env=env)

    def tool(self, *args):
        output = os.path.join(self.work, "ZynMemDump.out")
        if os.path.exists(output):
            os.remove(output)
        result = subprocess.run([self.programs.tool, *args], cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                timeout=TOOL_SECONDS)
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

def regular_file_kept(scene):
    """A regular file of an instance's name is nobody's stale socket: it stays, and that name
    is not served."""
    problems = []
    path = os.path.join(scene.devices, NAME)
    with open(path, "wb") as f:
        f.write(b"not a socket")
    sim = subprocess.Popen([scene.programs.sim, NAME], env=scene.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    scene.processes.append(sim)
    said = sim.stdout.readline()  # "ready" if it serves; nothing once it has given up
    if said != b"":
        sim.send_signal(signal.SIGTERM)
    status = sim.wait(timeout=10)
    if status != 2 or said != b"":
        problems.append("simulator over a regular file: status %d, stdout %r, want 2 and none"
                        % (status, said))
    if not os.path.isfile(path):
        problems.append("the regular file %s was removed" % NAME)
    else:
        with open(path, "rb") as f:
            if f.read() != b"not a socket":
                problems.append("the regular file %s was changed" % NAME)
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
    """A client that sends requests and never reads the replies holds up nobody else."""
    scene.sim(NAME)
    scene.start([scene.programs.peer, "flood", os.path.join(scene.devices, NAME)], b"flooding")
    problems = []
    try:
        expect_run(problems, "beside a client that does not read", scene.tool(NAME, "-s:1"),
                   DONE, 0, adapter_memory(0, MB))
    except subprocess.TimeoutExpired:
        problems.append("the tool was held up by a client that does not read")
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
    for check in (regular_file_kept, stale_socket_replaced, client_not_reading, dash_name,
                  bad_buffer_address, other_users_client):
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
