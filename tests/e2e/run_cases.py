#!/usr/bin/env python3
"""Runs the end-to-end case table against the real ZynMemDump and a simulated adapter.

Each case gets a folder of its own: the tool runs there with the case's arguments while the
case's adapter instances are served, and then its whole standard output, its exit status and
every file the case names are compared byte for byte.

The host platform ("linux") runs the host build against zyn-adapter-sim. The "windows" platform
runs the Windows build under Wine against the stand-in kernel driver zynsim.sys (WineDriver),
all cases in one Wine session, in a 32-bit prefix (--wine-arch win32) or in a 64-bit one
(win64), where the 32-bit program runs under WoW64 and the driver must be the 64-bit build.
Both driver classes have the same methods (see HostDriver).
"""
import argparse
import contextlib
import functools
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DRIVER_START_SECONDS = 10
TOOL_SECONDS = 120
SERVICE_START_ATTEMPTS = 3
SERVICE_RETRY_SECONDS = 1
SKIPPED = 77  # exit status when the platform's runtime is missing (ctest's SKIP_RETURN_CODE)


WINDOW_END = 0x800000
FAULT_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standin",
                           "adapter-model", "model_faults.def")


def fault_values():
    """The simulated adapter's faults from the model's one table: {option: registry value}."""
    entry = re.compile(r'^MODEL_FAULT\("(--[a-z-]+)", "(\w+)", \w+, "[^"]*"\)$')
    values = {}
    with open(FAULT_TABLE) as table:
        for line in table:
            m = entry.match(line.strip())
            if m:
                values[m.group(1)] = m.group(2)
            elif line.startswith("MODEL_FAULT"):
                raise ValueError("%s: unreadable entry %r" % (FAULT_TABLE, line))
    if not values:
        raise ValueError("%s holds no faults" % FAULT_TABLE)
    return values


def parse_driver_log(lines):
    """The opens and requests in a driver's log, as both hosts write it (the model's line
    formats): ([(path, verdict)], [[six words]]). Lines of other kinds are passed over."""
    opens, requests = [], []
    for line in lines:
        kind, _, rest = line.rstrip("\r\n").partition(" ")
        if kind == "open":
            # The path may hold spaces; the six parameters and the verdict do not.
            fields = rest.rsplit(" ", 7)
            opens.append((fields[0], fields[-1]))
        elif kind == "request":
            requests.append([int(word, 16) for word in rest.split()])
    return opens, requests


@functools.lru_cache(maxsize=None)
def _memory_range(start, end):
    return bytes(((a * 2654435761) & 0xFFFFFFFF) >> 24 for a in range(start, end))


def adapter_memory(start, size):
    """The simulated adapter's built-in memory: byte a is (a * 2654435761 mod 2^32) >> 24."""
    if start + size <= WINDOW_END:
        return _memory_range(0, WINDOW_END)[start:start + size]
    return _memory_range(start, start + size)


def expected_stdout(pieces, line_end):
    text = "".join(p if isinstance(p, str) else p["repeat"] * p["count"] for p in pieces)
    return text.replace("\n", line_end).encode("latin-1")


def run_program(command, cwd, env, stdout_path=None, stderr_path=None, closed=(), pipe_read=None,
                file_size_limit=None):
    """Runs one program the way a case starts the tool, and returns its CompletedProcess.

    By default stdout is kept whole: in the file stdout_path when given, else through a pipe.
    closed: standard descriptors (0, 1) the process starts without; a closed stdout yields b"".
    pipe_read: stdout is a pipe whose reader takes at most this many bytes and then closes it;
    what it took is the stdout returned.
    file_size_limit: no file the process writes may grow past this many bytes (RLIMIT_FSIZE, with
    SIGXFSZ ignored so that the write fails instead), which is a full disk to the program.
    stderr goes to stderr_path when given, else where the caller's goes.
    """
    def start_process():
        if file_size_limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        for fd in closed:
            os.close(fd)

    preexec = start_process if closed or file_size_limit is not None else None
    with contextlib.ExitStack() as files:
        err = files.enter_context(open(stderr_path, "wb")) if stderr_path else None
        if 1 in closed:
            out = subprocess.DEVNULL
        elif pipe_read is not None:
            reader, out = os.pipe()
        elif stdout_path is not None:
            out = files.enter_context(open(stdout_path, "wb"))
        else:
            out = subprocess.PIPE
        if pipe_read is None:
            result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, preexec_fn=preexec,
                                    timeout=TOOL_SECONDS)
            if out is subprocess.DEVNULL:
                result.stdout = b""
            elif out is not subprocess.PIPE:
                out.close()
                with open(stdout_path, "rb") as kept:
                    result.stdout = kept.read()
            return result
        try:
            process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, preexec_fn=preexec)
        finally:
            os.close(out)
        taken = b""
        try:
            while len(taken) < pipe_read:
                piece = os.read(reader, pipe_read - len(taken))
                if not piece:
                    break
                taken += piece
        finally:
            os.close(reader)
        try:
            status = process.wait(timeout=TOOL_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
        return subprocess.CompletedProcess(command, status, taken)


class HostDriver:
    """Serves the case's instances with zyn-adapter-sim in a private device folder."""

    platform = "linux"
    line_end = "\n"

    def __init__(self, tool, sim):
        self.tool = tool
        self.sim = sim
        self.process = None

    def start(self, case_dir, instances, options, trace_opens=False):
        """trace_opens is for drivers with device_opens(); the simulator has none."""
        runtime = os.path.join(case_dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.request_log = os.path.join(case_dir, "requests.log")
        self.open_log = os.path.join(case_dir, "opens.log")
        for log in (self.request_log, self.open_log):
            open(log, "w").close()
        if not instances:
            return
        command = [self.sim, *options, "--log", self.request_log, "--open-log", self.open_log,
                   *instances]
        self.process = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if ready != "ready\n":
            raise RuntimeError("simulator did not start: " + ready + self.process.stderr.read())

    def run_tool(self, work_dir, args, unprivileged=False, **start):
        """start: how the process starts (run_program's closed, pipe_read, file_size_limit).
        unprivileged: run as root without its capabilities, which is held to file modes."""
        wrapper = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"] \
            if unprivileged and os.geteuid() == 0 else []
        return run_program([*wrapper, *self.tool_command(args)], work_dir, self.env, **start)

    def tool_command(self, args):
        """The command that runs the tool with `args`, for callers that start it themselves
        (in self.env)."""
        return [self.tool, *args]

    def seen(self):
        """The opens and requests the driver saw: ([(path, verdict)], [[six words]])."""
        with open(self.open_log, encoding="latin-1") as opens, \
                open(self.request_log, encoding="latin-1") as requests:
            return parse_driver_log(list(opens) + list(requests))

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=DRIVER_START_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.process = None


def wine64_loader():
    """Wine's 64-bit loader: `wine64` where Wine puts it on the path, else where Debian keeps it
    (its `wine` script runs that one when Wine's 32-bit part is not installed)."""
    return shutil.which("wine64") or "/usr/lib/wine/wine64"


class WineDriver:
    """Serves the case's instances with zynsim.sys, loaded as a kernel service under Wine.

    One private prefix and one persistent wineserver serve the whole table: open_session()
    sets them up and installs the driver, close_session() ends the server (and with it every
    Wine process of the prefix). Each case writes the driver's parameters into the registry and
    starts the service; stop() stops it again, which deletes the devices.

    `arch` is the prefix's WINEARCH: "win32", or "win64" for a 64-bit prefix, whose kernel
    services are 64-bit, so `driver_dir` must then hold the x86-64 zynsim.sys and zynxfer.dll.
    """

    platform = "windows"
    line_end = "\r\n"

    SERVICE = "zynsim"
    PARAMETERS_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\zynsim\Parameters"
    LOG_FILE = r"C:\zynsim.log"
    # zyn-adapter-sim's fault options and the registry values zynsim.sys reads for them.
    FAULT_VALUES = fault_values()
    # Added by CreateFileW to every access mask it hands to NtCreateFile.
    CREATE_FILE_ADDED_ACCESS = 0x00100080  # SYNCHRONIZE | FILE_READ_ATTRIBUTES

    ARCHES = ("win32", "win64")

    def __init__(self, tool, driver_dir, arch="win32", wine="wine", wineserver="wineserver"):
        if arch not in self.ARCHES:
            raise ValueError("prefix architecture %r is none of %s" % (arch, ", ".join(self.ARCHES)))
        self.tool = tool
        self.driver_dir = driver_dir
        self.arch = arch
        self.wine = wine
        self.system_wine = wine if arch == "win32" else wine64_loader()
        self.wineserver = wineserver
        self.session = None
        self.started = False
        self.trace_path = None

    # ----- the session

    def open_session(self):
        # A caller that must clean up after a killed runner names the folder to use.
        self.session = tempfile.mkdtemp(prefix="zyn-wine-",
                                        dir=os.environ.get("ZYN_WINE_SESSION_PARENT"))
        self.logs = os.path.join(self.session, "logs")
        os.mkdir(self.logs)
        prefix = os.path.join(self.session, "prefix")
        os.mkdir(prefix)
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=self.arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.log_path = os.path.join(prefix, "drive_c", "zynsim.log")
        # A set-up that fails part way still ends the server it started, and Wine's processes.
        try:
            self._run("wineserver", [self.wineserver, "-p"])
            # The first command in a new prefix sets it up (not wineboot -i: under a persistent
            # server that started a second services.exe that knew nothing of our service).
            self._wine("init", "cmd", "/c", "exit")
            system32 = os.path.join(prefix, "drive_c", "windows", "system32")
            shutil.copy(os.path.join(self.driver_dir, "zynsim.sys"),
                        os.path.join(system32, "drivers"))
            shutil.copy(os.path.join(self.driver_dir, "zynxfer.dll"), system32)
            self._system("sc-create", "sc", "create", self.SERVICE, "type=", "kernel", "start=",
                         "demand", "binPath=", r"C:\windows\system32\drivers\zynsim.sys")
        except BaseException:
            self.close_session()
            raise

    def close_session(self):
        if self.session is None:
            return
        try:
            self._run("wineserver-kill", [self.wineserver, "-k"], check=False)
            self._run("wineserver-wait", [self.wineserver, "-w"], check=False)
        finally:
            shutil.rmtree(self.session, ignore_errors=True)
            self.session = None

    def _run(self, tag, command, check=True, timeout=60):
        """Runs one command with its output in files: Wine's background processes inherit
        whatever stdout and stderr a command has, and would keep pipes open."""
        with open(os.path.join(self.logs, tag + ".out"), "wb") as out, \
                open(os.path.join(self.logs, tag + ".err"), "wb") as err:
            status = subprocess.run(command, env=self.env, stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL, timeout=timeout).returncode
        if check and status != 0:
            with open(out.name, errors="replace") as o, open(err.name, errors="replace") as e:
                raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), status,
                                                             o.read(), e.read()[-2000:]))
        return status

    def _wine(self, tag, *args, check=True):
        return self._run(tag, [self.wine, *args], check=check)

    def _system(self, tag, *args, check=True):
        """Runs one of the prefix's own Windows tools (sc, reg, net) in the prefix's own
        architecture. Debian's `wine` is the 32-bit loader, which in a 64-bit prefix runs the
        32-bit (WoW64) builds from syswow64; and a service that a 32-bit sc creates is a 32-bit
        service there, as which a 64-bit driver cannot be loaded."""
        return self._run(tag, [self.system_wine, *args], check=check)

    # ----- one case

    def registry_file(self, instances, options, log=True):
        """The service's parameters for one case, as a .reg file that replaces the old ones;
        without `log` the driver keeps no log (for measurements)."""
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[-%s]" % self.PARAMETERS_KEY, "", "[%s]" % self.PARAMETERS_KEY]
        devices = "".join(name + "\0" for name in instances) + "\0"
        lines.append('"Devices"=hex(7):' + ",".join("%02x" % b for b in devices.encode("utf-16-le")))
        if log:
            lines.append('"LogFile"="%s"' % self.LOG_FILE.replace("\\", "\\\\"))
        for option, value in zip(options[::2], options[1::2]):
            if option not in self.FAULT_VALUES:
                raise ValueError("zynsim.sys has no counterpart of %s" % option)
            lines.append('"%s"=dword:%08x' % (self.FAULT_VALUES[option], int(value)))
        if len(options) % 2:
            raise ValueError("fault option without a value: %r" % options)
        return "\r\n".join(lines) + "\r\n"

    def start(self, case_dir, instances, options, trace_opens=False, log=True):
        self.case_dir = case_dir
        self.trace_path = os.path.join(case_dir, "wine-trace.txt") if trace_opens else None
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
        open(self.log_path, "w").close()
        if not instances:
            return
        reg = os.path.join(case_dir, "parameters.reg")
        with open(reg, "w", encoding="utf-16", newline="") as f:  # with a byte order mark
            f.write(self.registry_file(instances, options, log=log))
        self._system("reg-import", "reg", "import", reg)
        self._start_service()
        self.started = True

    def _start_service(self):
        """Starts the service. Under load a start can come while the service manager is still
        unloading the driver of the case before, and fail; such a start is tried again after a
        pause, a few times, before the failure counts (with the service's state in the error)."""
        for attempt in range(1, SERVICE_START_ATTEMPTS + 1):
            tag = "net-start-%d" % attempt
            if self._system(tag, "net", "start", self.SERVICE, check=False) == 0:
                return
            time.sleep(SERVICE_RETRY_SECONDS)
        self._system("sc-query", "sc", "query", self.SERVICE, check=False)
        with open(os.path.join(self.logs, "sc-query.out"), errors="replace") as state:
            raise RuntimeError("net start %s failed %d times; the service: %s"
                               % (self.SERVICE, SERVICE_START_ATTEMPTS, state.read()))

    def run_tool(self, work_dir, args, **start):
        """Runs the tool with stdout and stderr in files (start as for run_program: a limit on
        file sizes applies to the Wine process, which makes the tool's writes itself); with
        trace_opens, Wine's file channel traces into stderr the calls that open files and
        devices below the tool."""
        env = self.env
        if self.trace_path is not None:
            env = dict(env, WINEDEBUG="-all,trace+file")
        out_path = os.path.join(self.case_dir, "tool.out")
        err_path = self.trace_path or os.path.join(self.case_dir, "tool.err")
        if start.get("file_size_limit") is not None:
            # The limit would hold the stdout file too. A pipe is safe here: the session's
            # server and services run already, so nothing but the tool inherits it.
            out_path = None
        return run_program(self.tool_command(args), work_dir, env, stdout_path=out_path,
                           stderr_path=err_path, **start)

    def tool_command(self, args):
        """As HostDriver.tool_command."""
        return [self.wine, self.tool, *args]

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

    def stop(self):
        if self.started:
            self.started = False
            self._system("net-stop", "net", "stop", self.SERVICE)


def applies(case, platform):
    return platform in case.get("platforms", [platform])


def check_run(case, driver, work_dir, result):
    """What differs between one run of the tool and the case: its whole stdout, its exit status
    and every file the case names. Returns a list of problems."""
    problems = []
    want_stdout = expected_stdout(case["stdout"], driver.line_end)
    # A reader that closes its pipe early has taken only the beginning.
    want_stdout = want_stdout[:case.get("start", {}).get("pipe_read")]
    if result.stdout != want_stdout:
        problems.append("stdout differs:\n  want %r\n  got  %r" % (want_stdout[:400], result.stdout[:400]))
    if result.returncode != case["status"]:
        problems.append("exit status %d, want %d" % (result.returncode, case["status"]))

    for name, want in case.get("files", {}).items():
        path = os.path.join(work_dir, name)
        if want.get("absent"):
            if os.path.lexists(path):
                problems.append("%s exists, want it absent" % name)
            continue
        if not os.path.isfile(path):
            problems.append("%s is missing" % name)
            continue
        with open(path, "rb") as f:
            got = f.read()
        expected = (adapter_memory(*want["adapter"]) if "adapter" in want
                    else want["bytes"].encode("latin-1"))
        if got != expected:
            first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                         min(len(got), len(expected)))
            problems.append("%s: %d bytes, want %d; first difference at byte %d"
                            % (name, len(got), len(expected), first))
    return problems


def check_seen(case, driver):
    """What differs between the opens and requests the driver saw and the case's."""
    problems = []
    opens, requests = driver.seen()
    if "opens" in case:
        want_opens = [tuple(o) for o in case["opens"]]
        if opens != want_opens:
            problems.append("opens seen %r, want %r" % (opens, want_opens))
    if "requests" in case:
        got_requests = [[r[0], r[1]] for r in requests]
        if got_requests != case["requests"]:
            problems.append("requests seen %r, want %r" % (got_requests, case["requests"]))
    for words in requests:
        if words[2] == 0 or words[3:] != [0, 0, 0]:
            problems.append("malformed request block %s" % " ".join("%08x" % w for w in words))
            break
    return problems


def check_case(case, driver, case_dir):
    """Runs one case; returns a list of what differed.

    Cases made in Python may also have "start", how the tool's process starts (keyword arguments
    of the driver's run_tool, e.g. {"closed": [1]}), and "prepare", a function that readies the
    case's work folder."""
    work_dir = os.path.join(case_dir, "work")
    os.mkdir(work_dir)
    if "prepare" in case:
        case["prepare"](work_dir)
    for name, contents in case.get("before", {}).items():
        with open(os.path.join(work_dir, name), "wb") as f:
            f.write(contents.encode("latin-1"))

    # Opens as the platform received them, where the driver class can observe that.
    trace_opens = "device_opens" in case and hasattr(driver, "device_opens")
    driver.start(case_dir, case.get("instances", ["OrtuZyn3"]), case.get("driver", []),
                 trace_opens=trace_opens)
    try:
        result = driver.run_tool(work_dir, case["args"], **case.get("start", {}))
    finally:
        driver.stop()

    problems = check_run(case, driver, work_dir, result)
    if trace_opens:
        got = driver.device_opens()
        if got != case["device_opens"]:
            problems.append("device opens below the tool %r, want %r" % (got, case["device_opens"]))
    elif "device_opens" in case:
        problems.append("the %s driver cannot observe device_opens" % driver.platform)
    return problems + check_seen(case, driver)


def case_folder():
    """A fresh folder for one case, deleted afterwards."""
    return tempfile.TemporaryDirectory(prefix="zyn-e2e-")


class Report:
    """Prints one line per case ("ok" or "FAIL" with what differed) and the totals."""

    def __init__(self, driver):
        self.where = driver.platform + (" " + driver.arch if hasattr(driver, "arch") else "")
        self.passed = self.failed = 0
        self.started = time.monotonic()

    def add(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL %s\n  %s" % (name, "\n  ".join(problems)), flush=True)
        else:
            self.passed += 1
            print("ok   %s" % name, flush=True)

    def finish(self):
        """Prints the totals; returns the exit status."""
        print("%d passed, %d failed (%s, %.1f s)" % (self.passed, self.failed, self.where,
                                                    time.monotonic() - self.started))
        return 1 if self.failed or not self.passed else 0


def add_driver_arguments(parser):
    parser.add_argument("--platform", choices=["linux", "windows"], default="linux")
    parser.add_argument("--tool", "--exe", dest="tool",
                        help="the ZynMemDump binary (ZynMemDump.exe for windows)")
    parser.add_argument("--sim", help="linux: the zyn-adapter-sim binary")
    parser.add_argument("--driver-dir", help="windows: the folder with zynsim.sys and zynxfer.dll")
    parser.add_argument("--wine-arch", choices=WineDriver.ARCHES, default="win32",
                        help="windows: the prefix's architecture (win64: the 64-bit driver's folder)")


def driver_from_arguments(parser, options):
    """The driver the arguments name; None (after saying why) when Wine is missing."""
    if options.tool is None:
        parser.error("--tool is needed")
    if options.platform == "linux":
        if options.sim is None:
            parser.error("--sim is needed for linux")
        return HostDriver(os.path.abspath(options.tool), os.path.abspath(options.sim))
    if options.driver_dir is None:
        parser.error("--driver-dir is needed for windows")
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        print("wine is not installed (tools/install-windows-deps installs it)")
        return None
    if options.wine_arch == "win64" and not os.access(wine64_loader(), os.X_OK):
        print("wine64 is not installed (tools/install-windows-deps installs it)")
        return None
    return WineDriver(os.path.abspath(options.tool), os.path.abspath(options.driver_dir),
                      arch=options.wine_arch)


@contextlib.contextmanager
def driver_session(driver):
    """The driver's session (one Wine prefix) around a whole run; a terminated run still ends
    it, and Wine's processes with it."""
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    if hasattr(driver, "open_session"):
        driver.open_session()
    try:
        yield driver
    finally:
        if hasattr(driver, "close_session"):
            driver.close_session()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_driver_arguments(parser)
    parser.add_argument("--cases", default=os.path.join(os.path.dirname(__file__), "cases.json"))
    parser.add_argument("--only", help="run just the case of this name")
    parser.add_argument("--list", action="store_true", help="print the case names and stop")
    options = parser.parse_args()

    driver = driver_from_arguments(parser, options)
    if driver is None:
        return SKIPPED
    with open(options.cases) as f:
        cases = [c for c in json.load(f)["cases"] if applies(c, driver.platform)]
    if options.list:
        print("\n".join(c["name"] for c in cases))
        return 0
    if options.only is not None:
        cases = [c for c in cases if c["name"] == options.only]
        if not cases:
            print("no case named %r" % options.only)
            return 2

    report = Report(driver)
    with driver_session(driver):
        for case in cases:
            with case_folder() as case_dir:
                report.add(case["name"], check_case(case, driver, case_dir))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
