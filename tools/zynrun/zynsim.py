"""zynsim.sys, the stand-in kernel driver, as a kernel service in a zynrun.wine session: its
installation there, the parameters it starts with (the registry), and its start and stop."""
import json
import os
import re
import shutil
import time

from zynrun.defines import registry_names
from zynrun.limits import SERVICE_RETRY, SERVICE_STATE, SERVICE_STATE_POLL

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


class Zynsim:
    """zynsim.sys from `driver_dir` installed in the WineSession `wine` (in a 64-bit prefix,
    whose kernel services are 64-bit, the x86-64 zynsim.sys and zynxfer.dll) as a kernel
    service, which start() starts with its parameters and stop() stops, deleting its devices.
    `note(line)` hears what the platform did slowly."""

    SERVICE = registry_names()["SERVICE"]
    PARAMETERS_KEY = "\\".join((SERVICES_KEY, SERVICE, registry_names()["PARAMETERS"]))

    def __init__(self, wine, driver_dir, note):
        self.wine = wine
        self.note = note
        system32 = wine.path(r"windows\system32")
        shutil.copy(os.path.join(driver_dir, "zynsim.sys"), os.path.join(system32, "drivers"))
        shutil.copy(os.path.join(driver_dir, "zynxfer.dll"), system32)
        wine.system("sc-create", "sc", "create", self.SERVICE, "type=", "kernel",
                    "start=", "demand", "binPath=", r"C:\windows\system32\drivers\zynsim.sys",
                    what="installing zynsim.sys as a kernel service")

    def registry_file(self, instances, values, log_file=None):
        """The service's parameters as a .reg file that replaces the old ones: the devices of
        `instances`, the DWORD `values` ({registry name: number}, the model's faults) and the
        log file (a Windows path; None: the driver keeps no log)."""
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[-%s]" % self.PARAMETERS_KEY, "", "[%s]" % self.PARAMETERS_KEY]
        devices = "".join(name + "\0" for name in instances) + "\0"
        lines.append('"%s"=hex(7):%s' % (registry_names()["DEVICES"], ",".join(
            "%02x" % b for b in devices.encode("utf-16-le"))))
        if log_file is not None:
            lines.append('"%s"="%s"' % (registry_names()["LOG_FILE"],
                                        log_file.replace("\\", "\\\\")))
        for name, value in values:
            lines.append('"%s"=dword:%08x' % (name, value))
        return "\r\n".join(lines) + "\r\n"

    def start(self, folder, instances, values=(), log_file=None):
        """Writes the parameters (as registry_file takes them) into the registry, through a .reg
        file in `folder`, and starts the service with them."""
        reg = os.path.join(folder, "parameters.reg")
        with open(reg, "w", encoding="utf-16", newline="") as f:  # with a byte order mark
            f.write(self.registry_file(instances, values, log_file))
        self.wine.system("reg-import", "reg", "import", reg)
        self._net_start()

    def state(self, tag):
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
            state = self.state(tag)
            if state not in passing or time.monotonic() > deadline:
                return state
            time.sleep(SERVICE_STATE_POLL)

    def stop(self):
        """Stops the service and sees it stopped. net stop waits for the stop only a while: when
        it gives up, the state tells a slow stop, which is waited for, from a failed one, an
        error."""
        if self.wine.system("net-stop", "net", "stop", self.SERVICE, check=False,
                            what="stopping the zynsim service") == 0:
            return
        state = self._settled_state("sc-query-stop", ("STOP_PENDING",))
        if state == "STOPPED":
            self.note("net stop %s gave up, and the service stopped later" % self.SERVICE)
            return
        if state == "STOP_PENDING":
            raise RuntimeError("the %s service is still stopping %d s after net stop gave up"
                               % (self.SERVICE, SERVICE_STATE))
        raise RuntimeError("net stop %s failed; the service is %s" % (self.SERVICE, state))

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
                self.note("net start %s gave up, and the service started later" % self.SERVICE)
                return
            self.note("net start %s failed (try %d), the service is %s"
                      % (self.SERVICE, attempt, state))
            time.sleep(SERVICE_RETRY)
        raise RuntimeError("net start %s failed %d times; the service is %s"
                           % (self.SERVICE, SERVICE_START_ATTEMPTS, state))
