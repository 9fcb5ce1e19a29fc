"""The Linux rig: the host build's tool against zyn-adapter-sim, which serves a case's instances
in a private device folder. The rig's tree (HostRig.tree) is the one place that makes a Linux
run's folders and owns its servers (Processes, each ended by that one owner): serving() runs in
one, and each stand-in check too."""
import contextlib
import os
import resource
import select
import shutil
import signal
import subprocess
import time

from harness import folders
from harness.defines import device_dir_names, server_ready_line
from harness.driver_log import parse_driver_log
from harness.entry import SetupFailed
from harness.marks import environment
from harness.programs import ended_within, preloaded, run_program
from harness.timeouts import SERVER_READY, SERVER_STOP


def _first_line(process, seconds):
    """The process's first line of stdout and whether it came whole within `seconds` (at its
    end, what came before). Read from the pipe itself, a byte at a time, so that nothing after
    the line is taken into the stream's buffer, where a later reader of the stream finds it."""
    pipe = process.stdout.fileno()
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            return line, False
        byte = os.read(pipe, 1)
        if not byte:
            break
        line += byte
    return line, True


def _pipe_contents(stream):
    """What an ended process's pipe holds, without waiting for a writer that is still there (a
    child it left)."""
    os.set_blocking(stream.fileno(), False)
    held = b""
    try:
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            held += chunk
    except BlockingIOError:
        pass
    return held


class Processes:
    """The servers a check starts: each is started with its ready line awaited, and every one is
    ended, by its pid, when the owner closes (also after a failure)."""

    def __init__(self):
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, command, ready=True, env=None, files=None):
        """Starts a server (stdout and stderr piped; with at most `files` descriptors, if given)
        and waits for its ready line, at most SERVER_READY seconds, unless `ready` is False.
        Returns the process. A server that does not say it is ready in time is ended, and a
        set-up failure: no check has run yet."""
        limit = None if files is None else (
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files)))
        process = subprocess.Popen(command, env=environment(env), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   preexec_fn=limit)
        self.processes.append(process)
        if ready:
            ready = server_ready_line()
            line, in_time = _first_line(process, SERVER_READY)
            if line != ready:
                # One that gave up ends by itself, its reason on stderr; one that hangs is ended.
                ended_within(process, SERVER_STOP if in_time else 0)
                said = "said %r" % line if in_time else "said no whole line (%r) within %s s" % (
                    line, SERVER_READY)
                raise SetupFailed("%s did not start: it %s, not %r; stderr %r" % (
                    command[0], said, ready, _pipe_contents(process.stderr)))
        return process

    def close(self):
        while self.processes:
            process = self.processes.pop()
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            ended_within(process, SERVER_STOP)
            process.stdout.close()
            process.stderr.close()


class HostRig:
    """The host build's tool against zyn-adapter-sim: the rig of platform "linux". A rig is
    what a case runs on, the tool and the stand-in that serves its adapter on one platform; the
    rigs (this and wine_rig.WineRig) share one interface: session(), serving(), run_tool(),
    seen(), and device_opens() where `observes_device_opens` says that the platform shows
    them."""

    platform = "linux"
    where = "linux"
    line_end = "\n"
    observes_device_opens = False

    @classmethod
    def where_in(cls, arch=None):
        """Where the rig runs, as WineRig.where_in says it for a prefix (here there is none)."""
        return cls.where

    def __init__(self, tool, sim, pause_library=None):
        self.tool = tool
        self.sim = sim
        self.pause_library = pause_library  # tests/preload/pause_at.cpp, for runs with a pause
        self.env = None
        # While a tree() is in place: its folders, and the servers started in it.
        self.base = self.runtime = self.devices = self.work = self.servers = None

    def session(self):
        """Nothing lives longer than one case here."""
        return contextlib.nullcontext(self)

    @contextlib.contextmanager
    def tree(self, reachable=False):
        """A run's own folders and servers while the block runs; yields the rig. `base` is its
        top folder, private to this user, or with `reachable` one (0755) that a second user may
        pass through to what it is given there, wherever TMPDIR is; `runtime` (run/, 0755) the
        folder the tool and the simulator find their device folder in, from now on; `devices`
        that device folder (0700), made up front, so that a peer may bind a socket there with
        no simulator; `work` a folder to run in. Every server started in `servers` (a
        Processes) ends, and then the folders go, with the block."""
        names = device_dir_names()
        # Where the sockets' paths fit (and the other user may pass), whatever TMPDIR is.
        base = folders.make("run", "zyn-run-", reachable=reachable)
        try:
            if reachable:
                os.chmod(base, 0o755)
            self.base = base
            self.runtime = os.path.join(base, "run")
            os.mkdir(self.runtime, 0o755)
            self.devices = os.path.join(self.runtime, names["NAME"])
            os.mkdir(self.devices, 0o700)
            self.work = os.path.join(base, "work")
            os.mkdir(self.work)
            self.env = environment(**{names["VARIABLE"]: self.runtime})
            with Processes() as self.servers:
                yield self
        finally:
            self.base = self.runtime = self.devices = self.work = self.servers = None
            shutil.rmtree(base, ignore_errors=True)

    def device(self, name):
        """The path of the instance `name`'s socket in the tree's device folder."""
        return os.path.join(self.devices, name)

    def start_sim(self, *args, env=None, files=None):
        """zyn-adapter-sim with `args`, one of the tree's servers, in the rig's environment or
        `env`, with at most `files` descriptors if given."""
        return self.servers.start([self.sim, *args], env=self.env if env is None else env,
                                  files=files)

    @contextlib.contextmanager
    def serving(self, case_dir, instances, faults, trace_opens=False):
        """zyn-adapter-sim with the fault options `faults` serving `instances` while the block runs
        (none when there are no instances), in a tree of the rig's own (tree()); its logs are in
        case_dir, and the sockets' paths fit whatever the length of case_dir."""
        self.request_log = os.path.join(case_dir, "requests.log")
        self.open_log = os.path.join(case_dir, "opens.log")
        for log in (self.request_log, self.open_log):
            open(log, "w").close()
        with self.tree():
            if instances:
                self.start_sim(*faults, "--log", self.request_log, "--open-log", self.open_log,
                               *instances)
            yield self

    def run_tool(self, work_dir, args, program=None, pause_at=None, via=(), **start):
        """Runs the tool (or another `program`); start: how its process starts, as run_program
        takes it. pause_at: the points where the pause library stops it (start["when_stopped"]
        then says what happens meanwhile). via: a command that starts it (unshare, a keeper of
        a connection), which the pause does not stop."""
        env = self.env
        program = program or self.tool
        if pause_at is not None:
            if self.pause_library is None:
                raise ValueError("a run with a pause needs --pause-library")
            # Only the program stops, not a starter such as setpriv (unprivileged).
            env = preloaded(env, self.pause_library, ZYN_PAUSE_AT=pause_at, ZYN_PAUSE_IN=program)
        return run_program([*via, program, *args], work_dir, env, **start)

    def seen(self):
        """The opens and requests zyn-adapter-sim saw: ([(path, verdict)], [[six words]])."""
        with open(self.open_log, encoding="latin-1") as opens, \
                open(self.request_log, encoding="latin-1") as requests:
            return parse_driver_log(list(opens) + list(requests))
