"""The Windows build's tool under Wine against zynsim.sys, loaded as a kernel service in a
harness.wine session: its installation there, the registry parameters of a case, and the runs.
"""
import contextlib
import json
import os
import shutil
import tempfile
import time

from harness.defines import registry_names
from harness.driver_log import parse_device_opens, parse_driver_log
from harness.entry import setting_up
from harness.facts import fault_table
from harness.programs import run_program
from harness.timeouts import SERVICE_RETRY
from harness.wine import WineSession

SERVICE_START_ATTEMPTS = 3
# Written by the win32 build into its top folder: each prefix architecture's driver folder.
DRIVER_FOLDERS = "wine-drivers.json"
SERVICES_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services"


def driver_folder(build, arch):
    """Where the win32 build in `build` put zynsim.sys and zynxfer.dll for a prefix of
    architecture `arch`, as it says in its DRIVER_FOLDERS."""
    listing = os.path.join(build, DRIVER_FOLDERS)
    with open(listing) as f:
        folders = json.load(f)
    if not isinstance(folders, dict) or not isinstance(folders.get(arch), str):
        raise ValueError("%s names no driver folder for %s: %r" % (listing, arch, folders))
    return folders[arch]


class WineRig:
    """The Windows build's tool under Wine against zynsim.sys, a kernel service in a WineSession:
    the rig of platform "windows", with host_rig.HostRig's interface.

    session() sets the session up and installs the driver from `driver_dir` (in a 64-bit prefix,
    whose kernel services are 64-bit, the x86-64 zynsim.sys and zynxfer.dll). Per case,
    serving() writes the driver's parameters into the registry and starts the service, and stops
    it again afterwards, which deletes the devices."""

    platform = "windows"
    line_end = "\r\n"
    observes_device_opens = True

    SERVICE = registry_names()["SERVICE"]
    PARAMETERS_KEY = "\\".join((SERVICES_KEY, SERVICE, registry_names()["PARAMETERS"]))
    LOG_FILE = r"C:\zynsim.log"

    def __init__(self, tool, driver_dir, arch="win32", progress=None):
        self.tool = tool
        self.driver_dir = driver_dir
        self.arch = arch
        self.where = "windows " + arch
        self.progress = progress
        self.wine = None
        self.trace_path = None

    @contextlib.contextmanager
    def session(self):
        """The session with the driver installed (NotAvailable when Wine cannot run here)."""
        with WineSession(self.arch, progress=self.progress) as wine:
            self.wine = wine
            self.log_path = wine.path(self.LOG_FILE[3:])
            system32 = wine.path(r"windows\system32")
            with setting_up("installing zynsim.sys from %s" % self.driver_dir):
                shutil.copy(os.path.join(self.driver_dir, "zynsim.sys"),
                            os.path.join(system32, "drivers"))
                shutil.copy(os.path.join(self.driver_dir, "zynxfer.dll"), system32)
                wine.system("sc-create", "sc", "create", self.SERVICE, "type=", "kernel",
                            "start=", "demand", "binPath=",
                            r"C:\windows\system32\drivers\zynsim.sys",
                            what="installing zynsim.sys as a kernel service")
            try:
                yield self
            finally:
                self.wine = None

    def registry_file(self, instances, faults, log=True):
        """The service's parameters for one case, as a .reg file that replaces the old ones;
        without `log` the driver keeps no log (for measurements)."""
        values = {option: value for option, value, _ in fault_table()}
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[-%s]" % self.PARAMETERS_KEY, "", "[%s]" % self.PARAMETERS_KEY]
        devices = "".join(name + "\0" for name in instances) + "\0"
        lines.append('"%s"=hex(7):%s' % (registry_names()["DEVICES"], ",".join(
            "%02x" % b for b in devices.encode("utf-16-le"))))
        if log:
            lines.append('"%s"="%s"' % (registry_names()["LOG_FILE"],
                                        self.LOG_FILE.replace("\\", "\\\\")))
        if len(faults) % 2:
            raise ValueError("fault option without a value: %r" % faults)
        for option, value in zip(faults[::2], faults[1::2]):
            if option not in values:
                raise ValueError("zynsim.sys has no counterpart of %s" % option)
            lines.append('"%s"=dword:%08x' % (values[option], int(value)))
        return "\r\n".join(lines) + "\r\n"

    @contextlib.contextmanager
    def serving(self, case_dir, instances, faults, trace_opens=False, log=True):
        """The service started with the case's instances and faults while the block runs (not
        started when there are no instances). With trace_opens, Wine's file channel traces the
        tool's opens for device_opens()."""
        self.case_dir = case_dir
        self.trace_path = os.path.join(case_dir, "wine-trace.txt") if trace_opens else None
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.log_path)
        open(self.log_path, "w").close()
        try:
            with self._service(case_dir, instances, faults, log):
                yield self
        finally:
            self._keep_logs(case_dir)

    @contextlib.contextmanager
    def _service(self, case_dir, instances, faults, log):
        """The service running with the case's parameters while the block runs (none started
        when there are no instances)."""
        if not instances:
            yield
            return
        reg = os.path.join(case_dir, "parameters.reg")
        with open(reg, "w", encoding="utf-16", newline="") as f:  # with a byte order mark
            f.write(self.registry_file(instances, faults, log=log))
        self.wine.system("reg-import", "reg", "import", reg)
        self._start_service()
        try:
            yield
        finally:
            self.wine.system("net-stop", "net", "stop", self.SERVICE,
                             what="stopping the zynsim service")

    def _keep_logs(self, case_dir):
        """Copies the driver's log and the session's logs as they are now into case_dir, so that
        a case that fails keeps them with its own files (the session's go when it ends)."""
        shutil.copy(self.log_path, os.path.join(case_dir, "zynsim.log"))
        shutil.copytree(self.wine.logs, os.path.join(case_dir, "wine-logs"), dirs_exist_ok=True)

    def _start_service(self):
        """Under load a start can come while the service manager is still unloading the driver
        of the case before, and fail; such a start is tried again after a pause, a few times,
        before the failure counts (with the service's state in the error)."""
        for attempt in range(1, SERVICE_START_ATTEMPTS + 1):
            if self.wine.system("net-start-%d" % attempt, "net", "start", self.SERVICE, check=False,
                                what="starting the zynsim service") == 0:
                return
            time.sleep(SERVICE_RETRY)
        self.wine.system("sc-query", "sc", "query", self.SERVICE, check=False)
        with open(os.path.join(self.wine.logs, "sc-query.out"), errors="replace") as state:
            raise RuntimeError("net start %s failed %d times; the service: %s"
                               % (self.SERVICE, SERVICE_START_ATTEMPTS, state.read()))

    def run_tool(self, work_dir, args, program=None, **start):
        """Runs the tool (or another `program`) with stdout and stderr in files (start as for
        run_program: a limit on file sizes applies to the Wine process, which makes the tool's
        writes itself); with trace_opens, stderr holds the trace for device_opens()."""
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

    def seen(self):
        """The opens and requests zynsim.sys logged, in HostRig.seen()'s form."""
        with open(self.log_path, encoding="latin-1") as log:
            return parse_driver_log(log)

    def device_opens(self):
        """Each open of a device path (\\\\.\\...) the tool made, as the platform received it
        (driver_log.parse_device_opens), from the trace of Wine's file channel."""
        with open(self.trace_path, encoding="latin-1") as trace:
            return parse_device_opens(trace)
