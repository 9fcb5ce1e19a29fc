"""A program as the harness starts it: marked as the run's, put together from independent parts,
and stopped or waited for.

Every process the harness starts carries STARTED_MARK, naming the run, in its environment
(environment()), and so does every process it starts in turn (Wine's servers and services too),
which is how `harness.leftovers` tells what the run's runners left behind from anything else on
the machine.

run_program puts a run together from three independent parts, each of which goes with any
choice of the others: how the process starts (_child_setup), how its stdout is taken
(_stdout_way: one way a run, as a run has one stdout), and what is done while it is stopped
(_when_stopped, beside the run): it stops itself (the pause library's stop), or what takes its
stdout stops it (on_output).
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

# The one wait for an end, and where a process's marks and state are read (harness.leftovers).
from zynrun.processes import ended_within, process_environments, stat_fields  # noqa: F401

from harness.timeouts import PAUSE_POLL, PIPE_POLL, TOOL_RUN

# ----- the marks of a run

# A script names its run in the environment variable RUN_VARIABLE for every runner it starts;
# by default the run is this source tree's harness. Only what the harness starts carries
# STARTED_MARK.
RUN_VARIABLE = "ZYN_HARNESS_RUN"
STARTED_MARK = "ZYN_HARNESS_STARTED_BY"
RUN = os.environ.get(RUN_VARIABLE) or os.path.dirname(os.path.abspath(__file__))
# Under CTest each runner has its test's name in TEST_NAME (harness.cmake). What it starts carries
# that name, so that a leftover names the test that left it, and CTEST_RUN_MARK, the ctest run's
# own mark, by which that run's last test finds what its tests left without touching another
# run's processes (several ctest runs go at once under tools/test-everything).
TEST_NAME = "ZYN_HARNESS_TEST"
CTEST_RUN_MARK = "ZYN_HARNESS_CTEST_RUN"


def ctest_run(pid):
    """The mark of the ctest run whose process is `pid`, the parent of each of its tests: its pid
    and the time it started, which no process before or after it shares."""
    started = stat_fields(pid)[19]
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


# ----- starting, stopping

OTHER_UID = 65534  # the throwaway second user of checks that need one (as root)
STALLED_PIPE_BYTES = 4096  # one page, the least a pipe holds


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


def read_then_close(reader, most):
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


def stopped(process):
    """Whether `process` (not yet waited for) is stopped by a signal."""
    try:
        return stat_fields(process.pid)[0] == "T"
    except OSError:
        return False


def until_stopped(process, seconds):
    """Waits until `process` stops or ends; whether it stopped. It is killed when it does
    neither in `seconds` (TimeoutExpired)."""
    deadline = time.monotonic() + seconds
    while process.poll() is None and not stopped(process):
        if time.monotonic() > deadline:
            process.kill()
            raise subprocess.TimeoutExpired(process.args, seconds)
        time.sleep(PAUSE_POLL)
    return process.poll() is None


# ----- the parts of a run

def _child_setup(closed, file_size_limit):
    """What the child does before the program starts: a limit on the files it writes, and the
    standard descriptors it starts without (None when there is nothing to do)."""
    if not closed and file_size_limit is None:
        return None

    def setup():
        if file_size_limit is not None:
            # The write then fails, instead of the signal ending the program.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        for fd in closed:
            os.close(fd)
    return setup


class _Way:
    """One way of taking a program's stdout: `target` is what the process gets as its stdout (a
    pipe when `pipe` is set: then take(reader, process, seconds) reads and closes its reader
    while the program runs); `after(process, taken)` gives the stdout once it has ended."""

    def __init__(self, target=None, take=None, pipe_size=None, after=None):
        self.target, self.take, self.pipe_size = target, take, pipe_size
        self.pipe = take is not None
        self.after = after or (lambda process, taken: taken)


def _kept_in_file(path):
    """stdout kept whole in the file `path`, read once the program has ended."""
    def read(process, taken):
        with open(path, "rb") as kept:
            return kept.read()
    return _Way(target=path, after=read)


def _read_whole(reader, process, seconds):
    """Reads `reader` to its end, then closes it; the program is killed when its stdout says
    nothing for `seconds` (TimeoutExpired). A dump says a mark for each chunk: one that goes on
    is waited for, however slowly a loaded machine runs it."""
    taken = bytearray()
    try:
        while True:
            ready, _, _ = select.select([reader], [], [], seconds)
            if not ready:
                process.kill()
                raise subprocess.TimeoutExpired(process.args, seconds)
            piece = os.read(reader, 65536)
            if not piece:
                return bytes(taken)
            taken += piece
    finally:
        os.close(reader)


def _stalled(reader, process, stdout_bytes, action):
    """Takes `stdout_bytes` of the program's stdout, then calls action(process) while the
    program waits on its full pipe, then takes the rest."""
    try:
        taken = _take(reader, stdout_bytes)
        action(process)
        return taken + _take_until_ended(reader, process)
    finally:
        os.close(reader)


def _streamed(reader, process, on_output):
    """Reads `reader` to its end, handing each piece to on_output(process, piece) as it
    comes."""
    taken = bytearray()
    with os.fdopen(reader, "rb", buffering=0) as pipe:
        for piece in iter(lambda: pipe.read(4096), b""):
            taken += piece
            on_output(process, piece)
    return bytes(taken)


def _stdout_way(closed, stdout_pipe_read, stalled, on_output, stdout_path):
    """The one way a run's stdout is taken: none, for a run started without it; the first
    bytes, by a reader that then quits; a stall mid-dump; each piece as it comes; else whole."""
    if 1 in closed:
        return _Way(target=subprocess.DEVNULL, after=lambda process, taken: b"")
    if stdout_pipe_read is not None:
        return _Way(take=lambda reader, _, __: read_then_close(reader, stdout_pipe_read))
    if stalled is not None:
        return _Way(take=lambda reader, process, _: _stalled(reader, process, *stalled),
                    pipe_size=STALLED_PIPE_BYTES)
    if on_output is not None:
        return _Way(take=lambda reader, process, _: _streamed(reader, process, on_output))
    if stdout_path is not None:
        return _kept_in_file(stdout_path)
    return _Way(take=_read_whole)


class _Beside:
    """function() run in a thread of its own, beside the run: start() it, and finish() waits
    for it and raises again what it raised."""

    def __init__(self, function):
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(function,), daemon=True)

    def _run(self, function):
        try:
            function()
        except BaseException as error:  # raised again in the caller's thread
            self.error = error

    def start(self):
        self.thread.start()

    def finish(self):
        self.thread.join()
        if self.error is not None:
            raise self.error


def _when_stopped(process, action, seconds):
    """Waits until `process` stops, calls action(process), and lets it go on. Nothing is
    called when it ends first; it is killed when it neither stops nor ends in `seconds`."""
    if until_stopped(process, seconds):
        try:
            action(process)
        finally:
            process.send_signal(signal.SIGCONT)


def _started(command, cwd, env, err, out, way, preexec):
    """The program started, its stdout `out`, or a pipe when `way` reads one: (its process, the
    pipe's reader or None)."""
    reader, writer = os.pipe() if way.pipe else (None, None)
    try:
        if way.pipe_size is not None:
            fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, way.pipe_size)
        return subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=out if writer is None else writer, stderr=err,
                                preexec_fn=preexec), reader
    except BaseException:
        if reader is not None:
            os.close(reader)
        raise
    finally:
        if writer is not None:
            os.close(writer)


def run_program(command, cwd, env, stdout_path=None, stderr_path=None, closed=(),
                stdout_pipe_read=None, file_size_limit=None, unprivileged=False, on_output=None,
                stalled=None, when_stopped=None, seconds=TOOL_RUN):
    """Runs one program the way a case starts the tool, and returns its CompletedProcess.
    closed, stdout_pipe_read, file_size_limit and unprivileged are the case keys of those names
    (harness.cases says what each means); the others are the harness's own:

    stdout_path: where stdout is kept whole (else a pipe keeps it), unless another way is asked.
    on_output: on_output(process, piece) is called with each piece of stdout as it comes
    (through a pipe); one that stops the process (SIGSTOP) has when_stopped act then.
    stalled: (N, action): stdout is a pipe of STALLED_PIPE_BYTES that is read only up to N bytes;
    then action(process) is called, with the program stalled in its next write if it has more to
    say, and the rest is read.
    when_stopped: action(process), called once the program has stopped (SIGSTOP: itself, or
    by on_output), before it is let go on (SIGCONT), whatever way its stdout is taken.
    seconds: how long it may take before it is killed (TimeoutExpired); where its stdout is
    read whole through a pipe, how long that stdout may say nothing.
    stderr goes to stderr_path when given, else where the caller's goes.
    """
    command = [*(without_capabilities() if unprivileged else []), *command]
    way = _stdout_way(closed, stdout_pipe_read, stalled, on_output, stdout_path)
    with contextlib.ExitStack() as files:
        err = files.enter_context(open(stderr_path, "wb")) if stderr_path else None
        out = files.enter_context(open(way.target, "wb")) if isinstance(way.target, str) \
            else way.target
        process, reader = _started(command, cwd, env, err, out, way,
                                   _child_setup(closed, file_size_limit))
        watcher = _Beside(lambda: _when_stopped(process, when_stopped, seconds)) \
            if when_stopped is not None else None
        try:
            if watcher is not None:
                watcher.start()
            taken = way.take(reader, process, seconds) if way.pipe else b""
            status = process.wait(timeout=seconds)
        except BaseException:
            process.kill()
            process.wait()
            if watcher is not None:
                watcher.thread.join()  # it sees the end; the run's own error is the one raised
            raise
        if watcher is not None:
            watcher.finish()
    return subprocess.CompletedProcess(command, status, way.after(process, taken))
