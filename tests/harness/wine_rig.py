"""The Windows build's tool under Wine against zynsim.sys, loaded as a kernel service in a Wine
session (the run module's zynrun.wine and zynrun.zynsim): a case's parameters in the registry,
its logs, and the runs.
"""
import contextlib
import os
import shutil
import tempfile

from zynrun.wine import ARCHES, WineSession
from zynrun.zynsim import Zynsim, driver_folder  # noqa: F401 (the build's driver folders)

from harness import folders
from harness.entry import Missing, missing_package, setting_up
from harness.facts import fault_table
from harness.programs import environment, run_program


def session_parent():
    """Where a runner's Wine sessions go: a folder of their own that a script gives the runners
    it runs (tools/with-leftovers-check), else where the path of a server's socket fits."""
    return os.environ.get("ZYN_WINE_SESSION_PARENT") or folders.base_for("wine-session")


class WineRig:
    """The Windows build's tool under Wine against zynsim.sys, a kernel service in a WineSession:
    the rig of platform "windows", with host_rig.HostRig's interface.

    session() sets the session up and installs the driver from `driver_dir` (in a 64-bit prefix,
    whose kernel services are 64-bit, the x86-64 zynsim.sys and zynxfer.dll). Per case,
    serving() writes the driver's parameters into the registry and starts the service; it keeps
    running for the next case when that one names the same instances and faults and the driver
    has not vanished, and is stopped otherwise, which deletes the devices. Each case reads the
    driver's log from where it stood when the case began. The driver counts its faults per open
    handle, so a case that opens the device anew sees the driver as a fresh start would show it."""

    platform = "windows"
    WHERE = {arch: "windows " + arch for arch in ARCHES}  # its `where`, by prefix
    line_end = "\r\n"
    observes_device_opens = True

    SERVICE = Zynsim.SERVICE
    LOG_FILE = r"C:\zynsim.log"

    def __init__(self, tool, driver_dir, arch="win32", progress=None):
        self.tool = tool
        self.driver_dir = driver_dir
        self.arch = arch
        self.where = self.WHERE[arch]
        self.progress = progress
        self.wine = None
        self.zynsim = None
        self.trace_path = None
        self.serving_now = None  # the (instances, faults, log) the running service has
        self.log_offset = 0

    @contextlib.contextmanager
    def session(self):
        """The session with the driver installed (NotAvailable when Wine cannot run here)."""
        try:
            session = WineSession(self.arch, progress=self.progress, parent=session_parent(),
                                  mark=environment)
        except Missing as missing:
            raise missing_package(missing) from missing
        with session as wine:
            self.wine = wine
            self.log_path = wine.path(self.LOG_FILE[3:])
            with setting_up("installing zynsim.sys from %s" % self.driver_dir):
                self.zynsim = Zynsim(wine, self.driver_dir, note=self._note)
            try:
                yield self
            finally:
                self.wine = self.zynsim = None
                self.serving_now = None  # the session's end ends the service with it

    def registry_values(self, faults):
        """The driver's registry values of a case's fault options (the model's table names
        both)."""
        values = {option: value for option, value, _ in fault_table()}
        if len(faults) % 2:
            raise ValueError("fault option without a value: %r" % faults)
        pairs = []
        for option, value in zip(faults[::2], faults[1::2]):
            if option not in values:
                raise ValueError("zynsim.sys has no counterpart of %s" % option)
            pairs.append((values[option], int(value)))
        return pairs

    @contextlib.contextmanager
    def serving(self, case_dir, instances, faults, trace_opens=False, log=True):
        """The service running with the case's instances and faults while the block runs (none
        when there are no instances). With trace_opens, Wine's file channel traces the tool's
        opens for open_trace()."""
        self.case_dir = case_dir
        self.trace_path = os.path.join(case_dir, "wine-trace.txt") if trace_opens else None
        wanted = (tuple(instances), tuple(faults), log) if instances else None
        if wanted != self.serving_now:
            if self.serving_now is not None:
                self._stop_service()
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.log_path)
            open(self.log_path, "w").close()
            if wanted is not None:
                self.zynsim.start(case_dir, instances, self.registry_values(faults),
                                  self.LOG_FILE if log else None)
                self.serving_now = wanted
        self.log_offset = os.path.getsize(self.log_path)
        try:
            yield self
        finally:
            self._keep_logs(case_dir)
        if self.serving_now is not None and self._vanished():
            self._stop_service()  # a driver that vanished serves no case after this one

    def _stop_service(self):
        self.serving_now = None
        self.zynsim.stop()

    def _case_log(self):
        """The lines the driver logged since the case began."""
        with open(self.log_path, encoding="latin-1", newline="") as log:
            log.seek(self.log_offset)
            return log.read().splitlines(keepends=True)

    def _vanished(self):
        return any(line.rstrip("\r\n") == "vanish" for line in self._case_log())

    def _keep_logs(self, case_dir):
        """Copies the driver's log of this case and the session's logs as they are now into
        case_dir, so that a case that fails keeps them with its own files (the session's go
        when it ends)."""
        with open(os.path.join(case_dir, "zynsim.log"), "w", encoding="latin-1",
                  newline="") as kept:
            kept.writelines(self._case_log())
        shutil.copytree(self.wine.logs, os.path.join(case_dir, "wine-logs"), dirs_exist_ok=True)

    def _note(self, line):
        """A line on what the platform did slowly: to the watcher, else to the runner's output,
        where a test's log keeps it."""
        if self.progress:
            self.progress(line)
        else:
            print("note: " + line, flush=True)

    def run_tool(self, work_dir, args, program=None, **start):
        """Runs the tool (or another `program`) with stdout and stderr in files (start as for
        run_program: a limit on file sizes applies to the Wine process, which makes the tool's
        writes itself); with trace_opens, stderr holds the trace for open_trace()."""
        env = self.wine.env
        if self.trace_path is not None:
            env = dict(env, WINEDEBUG="-all,trace+file")
        # Each run's own files: runs of one case may overlap (a held run and the one beside it,
        # dumps at once), and a failed case keeps them all.
        # A limit would hold the stdout file too. A pipe is safe then: the session's server
        # and services run already, so nothing but the tool inherits it.
        limited = start.get("file_size_limit") is not None
        out_path = None if limited else self._run_file(".out")
        err_path = self.trace_path if self.trace_path is not None else self._run_file(".err")
        return run_program([self.wine.wine, program or self.tool, *args], work_dir, env,
                           stdout_path=out_path, stderr_path=err_path, **start)

    def _run_file(self, suffix):
        handle, path = tempfile.mkstemp(prefix="tool-", suffix=suffix, dir=self.case_dir)
        os.close(handle)
        return path

    def driver_log(self):
        """The lines zynsim.sys logged in this case, in the form of HostRig.driver_log()'s."""
        return self._case_log()

    def open_trace(self):
        """The trace of Wine's file channel, which shows each open the tool made as the platform
        received it (cases.parse_device_opens reads it)."""
        with open(self.trace_path, encoding="latin-1") as trace:
            return list(trace)
