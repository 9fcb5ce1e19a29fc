"""The Linux rig: the host build's tool against zyn-adapter-sim, which serves a case's instances
in a private device folder. The rig's tree (HostRig.tree) is the one place that makes a Linux
run's folders and owns its servers (the run module's Processes, each ended by that one owner,
marked as the harness's): serving() runs in one, and each stand-in check too."""
import contextlib
import os

from zynrun import processes
from zynrun.host import DeviceTree

from harness import folders
from harness.programs import environment, preloaded, run_program


class Processes(processes.Processes):
    """The servers of a check (zynrun.processes.Processes), each started with the harness's
    marks in its environment."""

    def __init__(self):
        super().__init__(mark=environment)


class HostRig:
    """The host build's tool against zyn-adapter-sim: the rig of platform "linux". A rig is
    what a case runs on, the tool and the stand-in that serves its adapter on one platform; the
    rigs (this and wine_rig.WineRig) share one interface: session(), serving(), run_tool(),
    driver_log(), and open_trace() where `observes_device_opens` says that the platform shows
    the device opens."""

    platform = "linux"
    where = "linux"
    line_end = "\n"
    observes_device_opens = False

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
        # Where the sockets' paths fit (and the other user may pass), whatever TMPDIR is.
        base = folders.make("run", "zyn-run-", reachable=reachable)
        try:
            if reachable:
                os.chmod(base, 0o755)
            tree = DeviceTree(base)
            self.base, self.runtime, self.devices, self.work = (tree.base, tree.runtime,
                                                                tree.devices, tree.work)
            self.env = environment(**tree.variables)
            with Processes() as self.servers:
                yield self
        finally:
            self.base = self.runtime = self.devices = self.work = self.servers = None
            folders.remove(base)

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

    def driver_log(self):
        """The lines zyn-adapter-sim logged of the opens and requests it saw (cases reads them)."""
        with open(self.open_log, encoding="latin-1") as opens, \
                open(self.request_log, encoding="latin-1") as requests:
            return list(opens) + list(requests)
