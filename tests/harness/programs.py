"""Running a program the way a case starts the tool: one small function per way its stdout is
taken, and run_program, which picks the one the case asks for. The environment a caller passes
is marked as the run's (harness.marks.environment).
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

from harness.marks import stat_fields
from harness.timeouts import PAUSE_POLL, PIPE_POLL, TOOL_RUN

OTHER_UID = 65534  # the throwaway second user of checks that need one (as root)
HELD_PIPE_BYTES = 4096  # one page, the least a pipe holds


def preloaded(env, library, **extra):
    """`env` with `library` preloaded into the program (and `extra` set). A sanitized program
    wants its runtime first among the libraries; a preloaded one of the tests only passes calls
    on or fails them."""
    asan = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return dict(env, LD_PRELOAD=library, ASAN_OPTIONS=asan, **extra)


def without_capabilities():
    """A command prefix that runs a program as root without its capabilities, which holds it to
    file modes (none when not root)."""
    return ["setpriv", "--bounding-set=-all", "--inh-caps=-all"] if os.geteuid() == 0 else []


def as_other_user(*extra, uid=OTHER_UID):
    """A command prefix that runs a program as another user, by default the throwaway one (with
    `extra` setpriv arguments)."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", *extra]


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
        ready, _, _ = select.select([reader], [], [], PIPE_POLL)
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
        return stat_fields(process.pid)[0] == "T"
    except OSError:
        return False


def until_stopped(process, seconds):
    """Waits until `process` stops itself or ends; whether it stopped. It is killed when it does
    neither in `seconds` (TimeoutExpired)."""
    deadline = time.monotonic() + seconds
    while process.poll() is None and not stopped(process):
        if time.monotonic() > deadline:
            process.kill()
            raise subprocess.TimeoutExpired(process.args, seconds)
        time.sleep(PAUSE_POLL)
    return process.poll() is None


def _paused(process, action, seconds):
    """Waits until `process` stops itself, calls action(process), and lets it go on. Nothing is
    called when it ends first; it is killed when it neither stops nor ends in `seconds`."""
    if until_stopped(process, seconds):
        try:
            action(process)
        finally:
            process.send_signal(signal.SIGCONT)


class _Start:
    """What every way of running a program shares: its command, folder, environment, stderr and
    what the child does before the program starts."""

    def __init__(self, command, cwd, env, err, preexec):
        self.command, self.cwd, self.env, self.err, self.preexec = command, cwd, env, err, preexec

    def run(self, out, seconds):
        """The program run to its end (killed after `seconds`: TimeoutExpired)."""
        return subprocess.run(self.command, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=self.err, preexec_fn=self.preexec,
                              timeout=seconds)

    def popen(self, out):
        return subprocess.Popen(self.command, cwd=self.cwd, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=self.err,
                                preexec_fn=self.preexec)


def _kept_whole(start, stdout_path, seconds):
    """stdout kept whole: in the file stdout_path when given, else through a pipe."""
    if stdout_path is None:
        return start.run(subprocess.PIPE, seconds)
    with open(stdout_path, "wb") as out:
        result = start.run(out, seconds)
    with open(stdout_path, "rb") as kept:
        result.stdout = kept.read()
    return result


def _stdout_closed(start, seconds):
    """The program starts without stdout, and so shows nothing."""
    result = start.run(subprocess.DEVNULL, seconds)
    result.stdout = b""
    return result


def _through_pipe(start, seconds, take, pipe_size=None):
    """stdout is a pipe (of `pipe_size` bytes, when given) that take(reader, process) reads and
    closes while the program runs; what it returns is the stdout."""
    reader, out = os.pipe()
    try:
        if pipe_size is not None:
            fcntl.fcntl(out, getattr(fcntl, "F_SETPIPE_SZ", 1031), pipe_size)
        process = start.popen(out)
    except BaseException:
        os.close(reader)
        raise
    finally:
        os.close(out)
    try:
        taken = take(reader, process)
        status = process.wait(timeout=seconds)
    except BaseException:
        process.kill()
        process.wait()
        raise
    return subprocess.CompletedProcess(start.command, status, taken)


def _stopping_itself(start, action, seconds):
    """A program that stops itself: action(process) while it is stopped, its stdout a pipe
    taken whole once it goes on."""
    with start.popen(subprocess.PIPE) as process:
        try:
            _paused(process, action, seconds)
            taken, _ = process.communicate(timeout=seconds)
        except BaseException:
            process.kill()
            raise
    return subprocess.CompletedProcess(start.command, process.returncode, taken)


def _streamed(reader, on_output):
    """Reads `reader` to its end, handing each piece to on_output as it comes."""
    taken = bytearray()
    with os.fdopen(reader, "rb", buffering=0) as pipe:
        for piece in iter(lambda: pipe.read(4096), b""):
            taken += piece
            on_output(piece)
    return bytes(taken)


def run_program(command, cwd, env, stdout_path=None, stderr_path=None, closed=(),
                stdout_pipe_read=None, file_size_limit=None, unprivileged=False, on_output=None,
                hold=None, paused=None, seconds=TOOL_RUN):
    """Runs one program the way a case starts the tool, and returns its CompletedProcess.
    closed, stdout_pipe_read, file_size_limit and unprivileged are the case keys of those names
    (harness.case_keys says what each means); the others are the harness's own:

    stdout_path: where stdout is kept whole (else a pipe keeps it), unless another way is asked.
    on_output: called with each piece of stdout as it comes (through a pipe).
    hold: (N, action): stdout is a pipe of HELD_PIPE_BYTES that is read only up to N bytes; then
    action(process) is called, with the program held in its next write if it has more to say,
    and the rest is read.
    paused: action(process), called once the program has stopped itself (SIGSTOP), before it is
    let go on (SIGCONT); stdout is then a pipe taken whole (the other ways do not apply).
    seconds: how long it may take before it is killed (TimeoutExpired).
    stderr goes to stderr_path when given, else where the caller's goes.
    """
    def start_process():
        if file_size_limit is not None:
            # The write then fails, instead of the signal ending the program.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        for fd in closed:
            os.close(fd)

    command = [*(without_capabilities() if unprivileged else []), *command]
    preexec = start_process if closed or file_size_limit is not None else None
    with contextlib.ExitStack() as files:
        err = files.enter_context(open(stderr_path, "wb")) if stderr_path else None
        start = _Start(command, cwd, env, err, preexec)
        if paused is not None:
            return _stopping_itself(start, paused, seconds)
        if 1 in closed:
            return _stdout_closed(start, seconds)
        if stdout_pipe_read is not None:
            return _through_pipe(start, seconds,
                                 lambda reader, _: _read_pipe(reader, stdout_pipe_read))
        if hold is not None:
            return _through_pipe(start, seconds,
                                 lambda reader, process: _held(reader, process, *hold),
                                 pipe_size=HELD_PIPE_BYTES)
        if on_output is not None:
            return _through_pipe(start, seconds, lambda reader, _: _streamed(reader, on_output))
        return _kept_whole(start, stdout_path, seconds)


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
