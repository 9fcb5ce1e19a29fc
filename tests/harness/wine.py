"""Wine: the session (a private prefix with one persistent wineserver) and the driver that serves
a case's instances with zynsim.sys, loaded there as a kernel service.

A session's folder holds `logs/` (every Wine command's output), `prefix/` (its WINEPREFIX) and
`tmp/` (its TMPDIR, where Wine's server makes the folder of its socket).
WineSession is the one owner of what Wine starts: whatever way its block is left (a return, an
exception, an ending signal through harness.entry), it ends its server, every process of its
prefix and its folder.
"""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

from harness import folders
from harness.driver_log import parse_driver_log
from harness.entry import NotAvailable, setting_up, signals_held
from harness.facts import fault_table
from harness.programs import environment, process_environments, run_program

ARCHES = ("win32", "win64")
SESSION_PREFIX = "zyn-wine-"
SERVER_TMP = "tmp"  # in a session's folder: its TMPDIR
COMMAND_SECONDS = 60
END_SECONDS = 20
SERVICE_START_ATTEMPTS = 3
SERVICE_RETRY_SECONDS = 1
HEARTBEAT_SECONDS = 1.5  # how long a step with a watcher may be silent


def wine64_loader():
    """Wine's 64-bit loader: `wine64` where Wine puts it on the path, else where Debian keeps it
    (its `wine` script runs that one when Wine's 32-bit part is not installed)."""
    return shutil.which("wine64") or "/usr/lib/wine/wine64"


def require_wine(arch):
    """Raises NotAvailable unless Wine can run a prefix of this architecture here."""
    if arch not in ARCHES:
        raise ValueError("prefix architecture %r is none of %s" % (arch, ", ".join(ARCHES)))
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        raise NotAvailable("needs-package",
                           "wine is not installed (tools/install-deps windows installs it)")
    if arch == "win64" and not os.access(wine64_loader(), os.X_OK):
        raise NotAvailable("needs-package",
                           "wine64 is not installed (tools/install-deps windows installs it)")


def driver_folder(build, arch):
    """Where the win32 build puts zynsim.sys and zynxfer.dll for a prefix's architecture: the
    64-bit ones come from the build of their own inside it."""
    folder = os.path.join(build, "standin", "wine-driver")
    return folder if arch == "win32" else os.path.join(folder, "x86_64", "standin", "wine-driver")


def prefix_processes(prefix):
    """The pids of the processes running in a Wine prefix (by their WINEPREFIX)."""
    wanted = prefix.encode()
    return [pid for pid, env in process_environments().items() if env.get(b"WINEPREFIX") == wanted]


def end_prefix(prefix, wineserver="wineserver"):
    """Ends the wineserver of a prefix and with it every Wine process there; a process that is
    still there after that (one that started a server of its own meanwhile) is killed by pid.
    Returns the pids that had to be killed."""
    env = dict(os.environ, WINEPREFIX=prefix)
    server_tmp = server_tmp_of(prefix)
    if server_tmp is not None:
        env["TMPDIR"] = server_tmp  # where the session's server is found
    for command in ([wineserver, "-k"], [wineserver, "-w"]):
        if os.path.isdir(prefix):  # without its folder a server cannot be found by its prefix
            try:
                subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=END_SECONDS)
            except subprocess.TimeoutExpired:
                pass
    killed = []
    for _ in range(10):
        pids = [pid for pid in prefix_processes(prefix) if pid != os.getpid()]
        if not pids:
            break
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, 9)
        killed += pids
        time.sleep(0.2)
    return sorted(set(killed))


def server_tmp_of(prefix):
    """The TMPDIR of a session's Wine processes, or None when the prefix is no session's."""
    folder = session_folder(prefix)
    return os.path.join(folder, SERVER_TMP) if folder is not None else None


def session_folder(prefix):
    """The session folder a prefix belongs to, or None when it is no session's."""
    folder, name = os.path.split(prefix.rstrip("/"))
    return folder if name == "prefix" and os.path.basename(folder).startswith(SESSION_PREFIX) else None


class WineSession:
    """One private prefix of architecture `arch` ("win32", or "win64" for a 64-bit prefix),
    with its persistent wineserver, for as long as the `with` block runs.

    `progress`, when given, is called with a line for every step of the set-up and the end, and
    again every HEARTBEAT_SECONDS while a step takes longer."""

    def __init__(self, arch="win32", progress=None, wine="wine", wineserver="wineserver"):
        require_wine(arch)
        self.arch = arch
        self.progress = progress
        self.wine = wine
        self.wineserver = wineserver
        # Debian's `wine` is the 32-bit loader, which in a 64-bit prefix runs the 32-bit (WoW64)
        # builds of Wine's own tools from syswow64.
        self.system_wine = wine if arch == "win32" else wine64_loader()
        self.folder = None

    def __enter__(self):
        # A script that runs several runners gives them a folder of its own (with-wine-sessions);
        # else the session goes where the path of its server's socket fits.
        self.folder = tempfile.mkdtemp(prefix=SESSION_PREFIX,
                                       dir=os.environ.get("ZYN_WINE_SESSION_PARENT")
                                       or folders.base_for("wine-session"))
        self.logs = os.path.join(self.folder, "logs")
        self.prefix = os.path.join(self.folder, "prefix")
        # Wine's server makes its socket's folder in TMPDIR and leaves it at exit: kept in the
        # session's folder, it goes with the session.
        server_tmp = os.path.join(self.folder, SERVER_TMP)
        for folder in (self.logs, self.prefix, server_tmp):
            os.mkdir(folder)
        self.env = environment(WINEPREFIX=self.prefix, WINEARCH=self.arch, WINEDEBUG="-all",
                               WINEDLLOVERRIDES="mscoree,mshtml=", TMPDIR=server_tmp)
        self.env.pop("DISPLAY", None)
        try:
            with setting_up("the %s Wine session in %s" % (self.arch, self.folder)):
                self.run("wineserver", [self.wineserver, "-p"], what="starting a wineserver")
                # The first command in a new prefix sets it up (not wineboot -i: under a
                # persistent server that started a second services.exe that knew nothing of our
                # service).
                self.run("init", [self.wine, "cmd", "/c", "exit"],
                         what="creating a %s Wine prefix" % self.arch)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.folder is None:
            return
        with signals_held(), self.announced("ending the Wine session"):
            try:
                killed = end_prefix(self.prefix, self.wineserver)
                if killed and self.progress:
                    self.progress("killed Wine processes that outlived their server: %s" % killed)
            finally:
                shutil.rmtree(self.folder, ignore_errors=True)
                self.folder = None

    def path(self, windows_path):
        """Where a path on drive C: of the prefix is (C:\\ + windows_path)."""
        return os.path.join(self.prefix, "drive_c", *windows_path.split("\\"))

    @contextlib.contextmanager
    def announced(self, what):
        """Says `what` is being done, and again while it takes long (when there is a watcher)."""
        if self.progress is None or what is None:
            yield
            return
        self.progress(what)
        started, done = time.monotonic(), threading.Event()

        def heartbeat():
            while not done.wait(HEARTBEAT_SECONDS):
                self.progress("  ... still %s (%.1f s)" % (what, time.monotonic() - started))
        beat = threading.Thread(target=heartbeat, daemon=True)
        beat.start()
        try:
            yield
        finally:
            done.set()
            beat.join()

    def run(self, tag, command, check=True, what=None, timeout=COMMAND_SECONDS):
        """Runs one command in the prefix with its output in logs/TAG.out and .err: Wine's
        background processes inherit whatever stdout and stderr a command has, and would keep
        pipes open. Returns its exit status; with `check`, a failure is an error."""
        out_path = os.path.join(self.logs, tag + ".out")
        err_path = os.path.join(self.logs, tag + ".err")
        with self.announced(what), open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = subprocess.run(command, env=self.env, stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL, timeout=timeout).returncode
        if check and status != 0:
            with open(out_path, errors="replace") as o, open(err_path, errors="replace") as e:
                raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), status, o.read(),
                                                             e.read()[-2000:]))
        return status

    def system(self, tag, *args, check=True, what=None):
        """Runs one of the prefix's own Windows tools (sc, reg, net) in the prefix's own
        architecture: a service that a 32-bit sc creates in a 64-bit prefix is a 32-bit service,
        as which a 64-bit driver cannot be loaded."""
        return self.run(tag, [self.system_wine, *args], check=check, what=what)


class WineDriver:
    """The Windows build's tool under Wine against zynsim.sys, a kernel service in a WineSession.

    session() sets the session up and installs the driver from `driver_dir` (in a 64-bit prefix,
    whose kernel services are 64-bit, the x86-64 zynsim.sys and zynxfer.dll). Per case,
    serving() writes the driver's parameters into the registry and starts the service, and stops
    it again afterwards, which deletes the devices."""

    platform = "windows"
    line_end = "\r\n"
    observes_device_opens = True

    SERVICE = "zynsim"
    PARAMETERS_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\zynsim\Parameters"
    LOG_FILE = r"C:\zynsim.log"
    # Added by CreateFileW to every access mask it hands to NtCreateFile.
    CREATE_FILE_ADDED_ACCESS = 0x00100080  # SYNCHRONIZE | FILE_READ_ATTRIBUTES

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

    def registry_file(self, instances, options, log=True):
        """The service's parameters for one case, as a .reg file that replaces the old ones;
        without `log` the driver keeps no log (for measurements)."""
        values = {option: value for option, value, _ in fault_table()}
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[-%s]" % self.PARAMETERS_KEY, "", "[%s]" % self.PARAMETERS_KEY]
        devices = "".join(name + "\0" for name in instances) + "\0"
        lines.append('"Devices"=hex(7):' + ",".join("%02x" % b for b in devices.encode("utf-16-le")))
        if log:
            lines.append('"LogFile"="%s"' % self.LOG_FILE.replace("\\", "\\\\"))
        if len(options) % 2:
            raise ValueError("fault option without a value: %r" % options)
        for option, value in zip(options[::2], options[1::2]):
            if option not in values:
                raise ValueError("zynsim.sys has no counterpart of %s" % option)
            lines.append('"%s"=dword:%08x' % (values[option], int(value)))
        return "\r\n".join(lines) + "\r\n"

    @contextlib.contextmanager
    def serving(self, case_dir, instances, options, trace_opens=False, log=True):
        """The service started with the case's instances and faults while the block runs (not
        started when there are no instances). With trace_opens, Wine's file channel traces the
        tool's opens for device_opens()."""
        self.case_dir = case_dir
        self.trace_path = os.path.join(case_dir, "wine-trace.txt") if trace_opens else None
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.log_path)
        open(self.log_path, "w").close()
        try:
            with self._service(case_dir, instances, options, log):
                yield self
        finally:
            self._keep_logs(case_dir)

    @contextlib.contextmanager
    def _service(self, case_dir, instances, options, log):
        """The service running with the case's parameters while the block runs (none started
        when there are no instances)."""
        if not instances:
            yield
            return
        reg = os.path.join(case_dir, "parameters.reg")
        with open(reg, "w", encoding="utf-16", newline="") as f:  # with a byte order mark
            f.write(self.registry_file(instances, options, log=log))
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
            time.sleep(SERVICE_RETRY_SECONDS)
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
        """The opens and requests zynsim.sys logged, in HostDriver.seen()'s form."""
        with open(self.log_path, encoding="latin-1") as log:
            return parse_driver_log(log)

    def device_opens(self):
        """Each open of a device path (\\\\.\\...) the tool made, as the platform received it:
        "PATH ACCESS SHARE SECURITY DISPOSITION ATTRIBUTES" in CreateFile's terms, with the
        numbers in hex as zyn-adapter-sim's open log has them.

        From the trace of Wine's file channel: CreateFileW's line gives the path as passed
        (CreateFileA hands it on unchanged), the disposition and the attributes; the
        NtCreateFile call it makes for that path gives the access mask (less the bits
        CreateFileW adds), the share mode and whether a security descriptor came along ("-"
        for each when no such call followed).
        """
        create = re.compile(r'^([0-9a-f]+):trace:file:CreateFileW L"((?:[^"\\]|\\.)*)" .*'
                            r'creation (\d+) attributes (0x[0-9a-f]+)')
        nt_create = re.compile(r'^([0-9a-f]+):trace:file:NtCreateFile handle=\S+ '
                               r'access=([0-9a-f]+) name=L"((?:[^"\\]|\\.)*)" '
                               r'.* sec=(\S+) .* sharing=([0-9a-f]+) ')

        def unescape(text):
            return re.sub(r"\\(.)", r"\1", text)

        opens, pending = [], {}
        with open(self.trace_path, encoding="latin-1") as trace:
            for line in trace:
                m = create.match(line)
                if m:
                    pending.pop(m.group(1), None)
                    path = unescape(m.group(2))
                    if path.startswith("\\\\"):
                        opens.append([path, "-", "-", "-", int(m.group(3)), int(m.group(4), 16)])
                        pending[m.group(1)] = opens[-1]
                    continue
                m = nt_create.match(line)
                entry = pending.get(m.group(1)) if m else None
                if entry is not None and unescape(m.group(3)) == "\\??\\" + entry[0][4:]:
                    del pending[m.group(1)]
                    entry[1] = "%08x" % (int(m.group(2), 16) & ~self.CREATE_FILE_ADDED_ACCESS)
                    entry[2] = "%x" % int(m.group(5), 16)
                    entry[3] = "0" if m.group(4) == "(nil)" else "1"
        return ["%s %s %s %s %x %x" % tuple(entry) for entry in opens]
