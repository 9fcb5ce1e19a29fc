"""The Windows build's tool under Wine against zynsim.sys, loaded as a kernel service in a
harness.wine session: its installation there, the registry parameters of a case, and the runs.
"""
import contextlib
import json
import os
import re
import shutil
import tempfile
import time

from harness.defines import registry_names
from harness.driver_log import parse_device_opens, parse_driver_log
from harness.entry import setting_up
from harness.facts import fault_table
from harness.programs import run_program
from harness.timeouts import SERVICE_RETRY, SERVICE_STATE, SERVICE_STATE_POLL
from harness.wine import WineSession

SERVICE_START_ATTEMPTS = 3
# Written by the win32 build into its top folder: each prefix architecture's driver folder.
DRIVER_FOLDERS = "wine-drivers.json"
SERVICES_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services"
# A service's state as `sc query` prints it: "STATE : 4  RUNNING".
_SC_STATE = re.compile(r"^\s*STATE\s*:\s*\d+\s+(\w+)", re.MULTILINE)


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
    serving() writes the driver's parameters into the registry and starts the service; it keeps
    running for the next case when that one names the same instances and faults and the driver
    has not vanished, and is stopped otherwise, which deletes the devices. Each case reads the
    driver's log from where it stood when the case began. The driver counts its faults per open
    handle, so a case that opens the device anew sees the driver as a fresh start would show it."""

    platform = "windows"
    line_end = "\r\n"
    observes_device_opens = True

    SERVICE = registry_names()["SERVICE"]
    PARAMETERS_KEY = "\\".join((SERVICES_KEY, SERVICE, registry_names()["PARAMETERS"]))
    LOG_FILE = r"C:\zynsim.log"

    @classmethod
    def where_in(cls, arch):
        """Where a rig of prefix architecture `arch` runs: its `where`."""
        return "%s %s" % (cls.platform, arch)

    def __init__(self, tool, driver_dir, arch="win32", progress=None):
        self.tool = tool
        self.driver_dir = driver_dir
        self.arch = arch
        self.where = self.where_in(arch)
        self.progress = progress
        self.wine = None
        self.trace_path = None
        self.serving_now = None  # the (instances, faults, log) the running service has
        self.log_offset = 0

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
                self.serving_now = None  # the session's end ends the service with it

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
        """The service running with the case's instances and faults while the block runs (none
        when there are no instances). With trace_opens, Wine's file channel traces the tool's
        opens for device_opens()."""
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
                self._start_service(case_dir, instances, faults, log)
        self.log_offset = os.path.getsize(self.log_path)
        try:
            yield self
        finally:
            self._keep_logs(case_dir)
        if self.serving_now is not None and self._vanished():
            self._stop_service()  # a driver that vanished serves no case after this one

    def _start_service(self, case_dir, instances, faults, log):
        """Writes the case's parameters into the registry and starts the service with them."""
        reg = os.path.join(case_dir, "parameters.reg")
        with open(reg, "w", encoding="utf-16", newline="") as f:  # with a byte order mark
            f.write(self.registry_file(instances, faults, log=log))
        self.wine.system("reg-import", "reg", "import", reg)
        self._net_start()
        self.serving_now = (tuple(instances), tuple(faults), log)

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

    def service_state(self, tag):
        """The service's state as `sc query` names it (RUNNING, STOPPED, STOP_PENDING, ...), or
        what sc said when it names none."""
        self.wine.system(tag, "sc", "query", self.SERVICE, check=False)
        with open(os.path.join(self.wine.logs, tag + ".out"), errors="replace") as out:
            said = out.read()
        m = _SC_STATE.search(said)
        return m.group(1) if m else "no state in %r" % said.strip()

    def _settled_state(self, tag, passing):
        """Polls the service's state while it is one of `passing` (on its way), for at most
        SERVICE_STATE; returns the first other state, or the last one seen at the deadline."""
        deadline = time.monotonic() + SERVICE_STATE
        while True:
            state = self.service_state(tag)
            if state not in passing or time.monotonic() > deadline:
                return state
            time.sleep(SERVICE_STATE_POLL)

    def _stop_service(self):
        """Stops the service and sees it stopped. net stop waits for the stop only a while: when
        it gives up, the state tells a slow stop, which is waited for, from a failed one, an
        error."""
        self.serving_now = None
        if self.wine.system("net-stop", "net", "stop", self.SERVICE, check=False,
                            what="stopping the zynsim service") == 0:
            return
        state = self._settled_state("sc-query-stop", ("STOP_PENDING",))
        if state == "STOPPED":
            self._note("net stop %s gave up, and the service stopped later" % self.SERVICE)
            return
        if state == "STOP_PENDING":
            raise RuntimeError("the %s service is still stopping %d s after net stop gave up"
                               % (self.SERVICE, SERVICE_STATE))
        raise RuntimeError("net stop %s failed; the service is %s" % (self.SERVICE, state))

    def _note(self, line):
        """A line on what the platform did slowly: to the watcher, else to the runner's output,
        where a test's log keeps it."""
        if self.progress:
            self.progress(line)
        else:
            print("note: " + line, flush=True)

    def _net_start(self):
        """Starts the service and sees it running. A start that net gives up on while the
        service is on its way is waited for; one that leaves it stopped is tried again after a
        pause, a few times, before the failure counts (with the service's state in the
        error)."""
        state = None
        for attempt in range(1, SERVICE_START_ATTEMPTS + 1):
            if self.wine.system("net-start-%d" % attempt, "net", "start", self.SERVICE, check=False,
                                what="starting the zynsim service") == 0:
                return
            state = self._settled_state("sc-query-start", ("START_PENDING", "STOP_PENDING"))
            if state == "RUNNING":
                self._note("net start %s gave up, and the service started later" % self.SERVICE)
                return
            self._note("net start %s failed (try %d), the service is %s"
                       % (self.SERVICE, attempt, state))
            time.sleep(SERVICE_RETRY)
        raise RuntimeError("net start %s failed %d times; the service is %s"
                           % (self.SERVICE, SERVICE_START_ATTEMPTS, state))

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
        """The opens and requests zynsim.sys logged in this case, in HostRig.seen()'s form."""
        return parse_driver_log(self._case_log())

    def device_opens(self):
        """Each open of a device path (\\\\.\\...) the tool made, as the platform received it
        (driver_log.parse_device_opens), from the trace of Wine's file channel."""
        with open(self.trace_path, encoding="latin-1") as trace:
            return parse_device_opens(trace)
