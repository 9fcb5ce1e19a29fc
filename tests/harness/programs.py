"""Running programs for the checks: the tool as a case starts it, and the servers a check
starts, each ended by the one owner that started it.

Every process started through here carries STARTED_MARK, naming the run, in its environment, and
so does every process it starts in turn (Wine's servers and services too), which is how
`harness.leftovers` tells what the run's runners left behind from anything else on the machine.
"""
import contextlib
import fcntl
import os
import resource
import select
import signal
import subprocess
import threading
import time

from harness.entry import SetupFailed

TOOL_SECONDS = 120
SERVER_STOP_SECONDS = 10
OTHER_UID = 65534  # the throwaway second user of checks that need one (as root)
HELD_PIPE_BYTES = 4096  # one page, the least a pipe holds
PIPE_POLL_SECONDS = 0.2
PAUSE_POLL_SECONDS = 0.005

# A script names its run in RUN_NAME for every runner it starts; by default the run is this
# source tree's harness. Only what the harness starts carries STARTED_MARK.
RUN_NAME = "ZYN_HARNESS_RUN"
STARTED_MARK = "ZYN_HARNESS_STARTED_BY"
RUN = os.environ.get(RUN_NAME) or os.path.dirname(os.path.abspath(__file__))
# Under CTest each runner has its test's name in TEST_NAME (harness.cmake). What it starts carries
# that name, so that a leftover names the test that left it, and CTEST_RUN_MARK, the ctest run's
# own mark, by which that run's last test finds what its tests left without touching another
# run's processes (several ctest runs go at once under tools/test-everything).
TEST_NAME = "ZYN_HARNESS_TEST"
CTEST_RUN_MARK = "ZYN_HARNESS_CTEST_RUN"


def ctest_run(pid):
    """The mark of the ctest run whose process is `pid`, the parent of each of its tests: its pid
    and the time it started, which no process before or after it shares."""
    with open("/proc/%d/stat" % pid) as f:
        started = f.read().rsplit(")", 1)[1].split()[19]
    return "ctest pid %d, started at tick %s" % (pid, started)


# A runner started by another process of the harness keeps the ctest run it inherited.
_TEST_MARKS = {TEST_NAME: os.environ[TEST_NAME],
               CTEST_RUN_MARK: os.environ.get(CTEST_RUN_MARK) or ctest_run(os.getppid())} \
    if os.environ.get(TEST_NAME) else {}


def environment(base=None, **extra):
    """The environment of a process the harness starts: `base` (default ours), marked as this
    run's (and this test's), with `extra` set."""
    return dict(os.environ if base is None else base, **{STARTED_MARK: RUN}, **_TEST_MARKS,
                **extra)


def preloaded(env, library, **extra):
    """`env` with `library` preloaded into the program (and `extra` set). A sanitized program
    wants its runtime first among the libraries; a preloaded one of the tests only passes calls
    on or fails them."""
    asan = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return dict(env, LD_PRELOAD=library, ASAN_OPTIONS=asan, **extra)


def process_environments():
    """{pid: {NAME: value}} of every process whose environment this one may read (as bytes)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                pairs = [item.partition(b"=") for item in f.read().split(b"\0") if item]
        except OSError:
            continue  # gone meanwhile, or not ours to read
        found[int(entry)] = {name: value for name, _, value in pairs}
    return found


def without_capabilities():
    """A command prefix that runs a program as root without its capabilities, which holds it to
    file modes (none when not root)."""
    return ["setpriv", "--bounding-set=-all", "--inh-caps=-all"] if os.geteuid() == 0 else []


def as_other_user(*extra):
    """A command prefix that runs a program as the throwaway user (with `extra` setpriv
    arguments)."""
    return ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups", *extra]


def _take(reader, most=None):
    """Reads at most `most` bytes from `reader` (None: all), fewer only where it ends."""
    taken = bytearray()
    while most is None or len(taken) < most:
        piece = os.read(reader, 65536 if most is None else min(65536, most - len(taken)))
        if not piece:
            break
        taken += piece
    return bytes(taken)


def _read_pipe(reader, most):
    """Takes at most `most` bytes from `reader`, then closes it."""
    try:
        return _take(reader, most)
    finally:
        os.close(reader)


def _take_until_ended(reader, process):
    """Reads `reader` to its end, or until `process` has ended and the pipe has nothing more.

    A program that a signal ends under Wine may leave its stdout open in the session's server,
    so that the end of the pipe never comes; what the program wrote is in the pipe by the time
    its process has ended all the same."""
    taken = bytearray()
    while True:
        ready, _, _ = select.select([reader], [], [], PIPE_POLL_SECONDS)
        if ready:
            piece = os.read(reader, 65536)
            if not piece:
                break
            taken += piece
        elif process.poll() is not None:
            break
    return bytes(taken)


def _held(reader, process, stdout_bytes, action):
    """Takes `stdout_bytes` of the program's stdout, then calls action(process) while the
    program waits on its full pipe, then takes the rest."""
    try:
        taken = _take(reader, stdout_bytes)
        action(process)
        return taken + _take_until_ended(reader, process)
    finally:
        os.close(reader)


def stopped(process):
    """Whether `process` (not yet waited for) is stopped by a signal."""
    try:
        with open("/proc/%d/stat" % process.pid) as f:
            return f.read().rpartition(")")[2].split()[0] == "T"
    except OSError:
        return False


def _paused(process, action, seconds):
    """Waits until `process` stops itself, calls action(process), and lets it go on. Nothing is
    called when it ends first; it is killed when it neither stops nor ends in `seconds`."""
    deadline = time.monotonic() + seconds
    while process.poll() is None and not stopped(process):
        if time.monotonic() > deadline:
            process.kill()
            raise subprocess.TimeoutExpired(process.args, seconds)
        time.sleep(PAUSE_POLL_SECONDS)
    if process.poll() is None:
        try:
            action(process)
        finally:
            process.send_signal(signal.SIGCONT)


def _run_paused(command, cwd, env, err, preexec, action, seconds):
    """run_program for a program that stops itself: its stdout taken whole once it goes on."""
    with subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=err, preexec_fn=preexec) as process:
        try:
            _paused(process, action, seconds)
            taken, _ = process.communicate(timeout=seconds)
        except BaseException:
            process.kill()
            raise
    return subprocess.CompletedProcess(command, process.returncode, taken)


def run_program(command, cwd, env, stdout_path=None, stderr_path=None, closed=(),
                stdout_pipe_read=None, file_size_limit=None, unprivileged=False, on_output=None,
                hold=None, paused=None, seconds=TOOL_SECONDS):
    """Runs one program the way a case starts the tool, and returns its CompletedProcess. The
    ways it may start are named as the case keys that ask for them (case_keys.START_KEYS).

    By default stdout is kept whole: in the file stdout_path when given, else through a pipe.
    closed: standard descriptors (0, 1) the process starts without; a closed stdout yields b"".
    stdout_pipe_read: stdout is a pipe whose reader takes at most this many bytes and then closes it;
    what it took is the stdout returned.
    file_size_limit: no file the process writes may grow past this many bytes (RLIMIT_FSIZE, with
    SIGXFSZ ignored so that the write fails instead), which is a full disk to the program.
    unprivileged: as root without its capabilities (see without_capabilities()).
    on_output: called with each piece of stdout as it comes (through a pipe).
    hold: (N, action): stdout is a pipe of HELD_PIPE_BYTES that is read only up to N bytes; then
    action(process) is called, with the program held in its next write if it has more to say,
    and the rest is read.
    paused: action(process), called once the program has stopped itself (SIGSTOP), before it is
    let go on (SIGCONT); stdout is then a pipe taken whole (the other forms do not apply).
    seconds: how long it may take before it is killed (TimeoutExpired).
    stderr goes to stderr_path when given, else where the caller's goes.
    """
    def start_process():
        if file_size_limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        for fd in closed:
            os.close(fd)

    command = [*(without_capabilities() if unprivileged else []), *command]
    preexec = start_process if closed or file_size_limit is not None else None
    streaming = stdout_pipe_read is not None or on_output is not None or hold is not None
    with contextlib.ExitStack() as files:
        err = files.enter_context(open(stderr_path, "wb")) if stderr_path else None
        if paused is not None:
            return _run_paused(command, cwd, env, err, preexec, paused, seconds)
        if 1 in closed:
            out = subprocess.DEVNULL
        elif streaming:
            reader, out = os.pipe()
            if hold is not None:
                fcntl.fcntl(out, getattr(fcntl, "F_SETPIPE_SZ", 1031), HELD_PIPE_BYTES)
        elif stdout_path is not None:
            out = files.enter_context(open(stdout_path, "wb"))
        else:
            out = subprocess.PIPE
        if not streaming:
            result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, preexec_fn=preexec,
                                    timeout=seconds)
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
        try:
            if stdout_pipe_read is not None:
                taken = _read_pipe(reader, stdout_pipe_read)
            elif hold is not None:
                taken = _held(reader, process, *hold)
            else:
                taken = _stream(reader, on_output)
            status = process.wait(timeout=seconds)
        except BaseException:
            process.kill()
            process.wait()
            raise
        return subprocess.CompletedProcess(command, status, taken)


def _stream(reader, on_output):
    taken = bytearray()
    with os.fdopen(reader, "rb", buffering=0) as pipe:
        for piece in iter(lambda: pipe.read(4096), b""):
            taken += piece
            on_output(piece)
    return bytes(taken)


class Fifo:
    """A FIFO in `folder` whose reader takes `most` bytes and then quits, with a pipe buffer of
    `pipe_size` bytes; `got` is what it took once close() has run."""

    def __init__(self, folder, name, most, pipe_size):
        path = os.path.join(folder, name)
        os.mkfifo(path)
        self.reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.keeper = os.open(path, os.O_WRONLY)  # so that reads wait for the tool's bytes
        os.set_blocking(self.reader, True)
        got = fcntl.fcntl(self.reader, getattr(fcntl, "F_SETPIPE_SZ", 1031), pipe_size)
        if got != pipe_size:
            os.close(self.reader)
            os.close(self.keeper)
            raise RuntimeError("the FIFO holds %d bytes, not the %d asked for" % (got, pipe_size))
        self.got = None
        self.thread = threading.Thread(target=self._take, args=(most,))
        self.thread.start()

    def _take(self, most):
        self.got = _read_pipe(self.reader, most)

    def close(self):
        os.close(self.keeper)  # the writer is gone: a reader still waiting sees the end
        self.thread.join()


class Processes:
    """The servers a check starts: each is started with its line `ready` awaited, and every one
    is ended, by its pid, when the owner closes (also after a failure)."""

    def __init__(self):
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, command, ready=b"ready", env=None, files=None):
        """Starts a server (stdout and stderr piped; with at most `files` descriptors, if given)
        and waits for its line `ready`; None as `ready` waits for nothing. Returns the process.
        A server that does not say it is ready is a set-up failure: no check has run yet."""
        limit = None if files is None else (
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files)))
        process = subprocess.Popen(command, env=environment(env), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   preexec_fn=limit)
        self.processes.append(process)
        if ready is not None:
            line = process.stdout.readline()
            if line != ready + b"\n":
                raise SetupFailed("%s did not start: %r %r"
                                  % (command[0], line, process.stderr.read()))
        return process

    def close(self):
        while self.processes:
            process = self.processes.pop()
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=SERVER_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()
