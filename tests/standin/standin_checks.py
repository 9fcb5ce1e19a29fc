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
import socket
import subprocess
import sys
import tempfile

from harness import entry
from harness.cases import Report, check_output, differs
from harness.entry import NotAvailable
from harness.facts import CHUNK, DEFAULT_OUTPUT, INSTANCE, MB, adapter_memory, open_error, \
    read_error, reading, whole_dump
from harness.programs import OTHER_UID, Processes, as_other_user, environment, run_program

SWAP_TRIES = 300
CHECK_SECONDS = 10


def need_root(what):
    if os.geteuid() != 0:
        raise NotAvailable("%s needs root, to run processes as a second user (uid %d)"
                           % (what, OTHER_UID))


class Scene(Processes):
    """A private folder tree: `runtime` is the tool's XDG_RUNTIME_DIR, `devices` its device
    folder (0700), `work` where the tool runs; it and every server started here end with it."""

    def __init__(self, programs):
        super().__init__()
        self.programs = programs
        self.base = tempfile.mkdtemp(prefix="zyn-standin-")
        os.chmod(self.base, 0o755)  # the other user may reach what it is given below
        self.runtime = os.path.join(self.base, "run")
        os.mkdir(self.runtime, 0o755)
        self.devices = os.path.join(self.runtime, "zyn-devices")
        os.mkdir(self.devices, 0o700)
        self.work = os.path.join(self.base, "work")
        os.mkdir(self.work)
        self.env = environment(XDG_RUNTIME_DIR=self.runtime)

    def close(self):
        super().close()
        shutil.rmtree(self.base, ignore_errors=True)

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
        return self.start([*prefix, program, "serve", mode, path])

    def sim(self, *args):
        return self.start([self.programs.sim, *args], env=self.env)

    def device(self, name=INSTANCE):
        return os.path.join(self.devices, name)

    def expect_tool(self, args, stdout, status, contents):
        """Runs the tool (its output file made anew); what differs from the whole stdout,
        status and output file contents wanted."""
        output = os.path.join(self.work, DEFAULT_OUTPUT)
        if os.path.exists(output):
            os.remove(output)
        result = run_program([self.programs.tool, *args], self.work, self.env)
        with open(output, "rb") as f:
            got = f.read()
        problems = check_output({"stdout": stdout, "status": status}, result)
        return problems + list(filter(None, [differs(DEFAULT_OUTPUT, got, contents)]))


def wire(programs):
    """Replies of the wrong size, kind or request fail the call; an honest driver of the same
    wire is served in full."""
    first_fails = ([reading(1, 0), read_error(0)], 1, b"")
    for mode, (stdout, status, contents) in (
            ("honest", (whole_dump(1), 0, adapter_memory(0, MB))),
            ("too-long", first_fails), ("too-short", first_fails), ("wrong-kind", first_fails),
            ("other-request", first_fails),
            # Request 2 would take the second answer to request 1.
            ("twice", ([reading(1, 0), ".", read_error(CHUNK)], 1, adapter_memory(0, CHUNK))),
            ("open-too-long", ([open_error()], 1, b""))):
        with Scene(programs) as scene:
            scene.peer(mode, scene.device())
            yield "driver " + mode, scene.expect_tool([INSTANCE, "-s:1"], stdout, status, contents)


# ----- impersonation

def other_users_folder(scene):
    folder = os.path.join(scene.base, "other")
    os.mkdir(folder, 0o700)
    os.chown(folder, OTHER_UID, OTHER_UID)
    return folder


def planted_socket(scene):
    """The device folder was open to others for a moment, and a socket was planted in it."""
    os.chmod(scene.devices, 0o777)
    scene.peer("claim", scene.device(), other_user=True)
    os.chmod(scene.devices, 0o700)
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
    scene.start([sys.executable, "-c", swapper, scene.devices, link])
    return SWAP_TRIES


def impersonation(programs):
    """Another user's process, reached through the device folder, is never taken for the
    device: the open fails, the (emptied) output file stays empty."""
    need_root("impersonation")
    for scenario in (planted_socket, symlinked_entry, swapped_folder):
        with Scene(programs) as scene:
            tries = scenario(scene)
            problems = []
            for attempt in range(tries):
                problems = scene.expect_tool([INSTANCE, "-s:1"], [open_error()], 1, b"")
                if problems:
                    problems = ["try %d of %d: %s" % (attempt + 1, tries, p) for p in problems]
                    break
        yield "%s (%d tries)" % (scenario.__name__, tries), problems


# ----- simulator

def regular_file_kept(scene):
    """A regular file of an instance's name is nobody's stale socket: it stays, and that name
    is not served."""
    problems = []
    with open(scene.device(), "wb") as f:
        f.write(b"not a socket")
    sim = scene.start([scene.programs.sim, INSTANCE], ready=None, env=scene.env)
    said = sim.stdout.readline()  # "ready" if it serves; nothing once it has given up
    if said != b"":
        sim.terminate()
    status = sim.wait(timeout=CHECK_SECONDS)
    if status != 2 or said != b"":
        problems.append("simulator over a regular file: status %d, stdout %r, want 2 and none"
                        % (status, said))
    if not os.path.isfile(scene.device()):
        problems.append("the regular file %s was removed" % INSTANCE)
    else:
        with open(scene.device(), "rb") as f:
            if f.read() != b"not a socket":
                problems.append("the regular file %s was changed" % INSTANCE)
    return problems


def stale_socket_replaced(scene):
    """A socket of this user that nobody answers on is left over, and is served again."""
    left_over = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    left_over.bind(scene.device())
    left_over.close()
    scene.sim(INSTANCE)
    return scene.expect_tool([INSTANCE, "-s:1"], whole_dump(1), 0, adapter_memory(0, MB))


def client_not_reading(scene):
    """A client that sends requests and never reads the replies holds up nobody else."""
    scene.sim(INSTANCE)
    scene.start([scene.programs.peer, "flood", scene.device()], ready=b"flooding")
    try:
        return scene.expect_tool([INSTANCE, "-s:1"], whole_dump(1), 0, adapter_memory(0, MB))
    except subprocess.TimeoutExpired:
        return ["the tool was held up by a client that does not read"]


def dash_name(scene):
    """After "--", a name that starts with "-" is an instance name."""
    scene.sim("--", "-x")
    return scene.expect_tool(["-x", "-s:1"], whole_dump(1, name="-x"), 0, adapter_memory(0, MB))


def bad_buffer_address(scene):
    """The driver writes into the caller itself: a buffer address the caller has not mapped is
    the driver's failed request (the tool's own dumps show the mapped case)."""
    scene.sim(INSTANCE)
    got = subprocess.run([scene.programs.peer, "read", scene.device(), "1000"],
                         stdin=subprocess.DEVNULL, timeout=CHECK_SECONDS).returncode
    return [] if got == 1 else ["read into unmapped address 0x1000: status %d, want 1" % got]


def other_users_client(scene):
    """A process of another user that can reach the socket is refused; one of this user is
    served."""
    need_root("the other user's client")
    peer = scene.peer_for_other_user()
    open_log = os.path.join(scene.base, "opens.log")
    scene.sim("--open-log", open_log, INSTANCE)
    # Allowed past the folder's and the socket's permissions, as only the uid check stops it.
    reach = ("--inh-caps=+dac_override", "--ambient-caps=+dac_override")
    problems = []
    for label, command, status in (
            ("this user", [peer, "open", scene.device()], 0),
            ("another user", [*as_other_user(*reach), peer, "open", scene.device()], 1)):
        got = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=CHECK_SECONDS).returncode
        if got != status:
            problems.append("open by %s: status %d, want %d" % (label, got, status))
    with open(open_log) as log:
        lines = log.read().splitlines()
    if len(lines) != 1:
        problems.append("opens the simulator saw: %r, want only this user's" % lines)
    return problems


def simulator(programs):
    for check in (regular_file_kept, stale_socket_replaced, client_not_reading, dash_name,
                  bad_buffer_address, other_users_client):
        with Scene(programs) as scene:
            try:
                yield check.__name__, check(scene)
            except NotAvailable as missing:
                yield check.__name__, missing


GROUPS = {"wire": wire, "impersonation": impersonation, "simulator": simulator}


def main():
    parser = entry.arguments(__doc__, "--tool", "--sim", ("--peer", "the zyn-test-peer binary"))
    parser.add_argument("--only", choices=sorted(GROUPS))
    options = parser.parse_args()
    programs = argparse.Namespace(tool=os.path.abspath(options.tool),
                                  sim=os.path.abspath(options.sim),
                                  peer=os.path.abspath(options.peer))
    report = Report("linux stand-ins")
    for name, group in GROUPS.items():
        if options.only not in (None, name):
            continue
        try:
            for label, problems in group(programs):
                if isinstance(problems, NotAvailable):
                    report.skip("%s: %s" % (name, label), problems)
                else:
                    report.add("%s: %s" % (name, label), problems)
        except NotAvailable as missing:
            report.skip(name, missing)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
