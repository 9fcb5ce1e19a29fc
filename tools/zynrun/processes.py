"""The servers a run starts (a simulator, a test peer): each started with its ready line
awaited, and every one ended, by its pid, when its one owner closes, also after a failure."""
import contextlib
import os
import resource
import select
import signal
import subprocess
import time

from zynrun.defines import server_ready_line
from zynrun.errors import SetupFailed
from zynrun.limits import SERVER_READY, SERVER_READY_POLL, SERVER_STALL, SERVER_STOP


def ended_within(process, seconds):
    """Waits for `process` to end, at most `seconds`, and kills it then; its status."""
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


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


def stat_fields(pid):
    """The fields of /proc/PID/stat that follow the command's name, its state first (a name may
    hold spaces and parentheses, so it is cut off at its last ")"). OSError once it is gone."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def process_work(pids):
    """What the processes `pids` have done: the processor time they used (in clock ticks) and
    the bytes they read and wrote. It grows while one of them does anything; one that has ended
    counts for nothing."""
    ticks = moved = 0
    for pid in pids:
        with contextlib.suppress(OSError, IndexError, ValueError):
            fields = stat_fields(pid)
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
            with open("/proc/%d/io" % pid) as io:
                moved += sum(int(line.split()[1]) for line in io
                             if line.startswith(("rchar:", "wchar:")))
    return ticks, moved


def _first_line(process, stall, limit):
    """The process's first line of stdout and what kept it from coming whole: None, or why it
    was given up on (at its end, what came before): no progress of the process for `stall`
    seconds (it used no processor, read or wrote nothing), or `limit` seconds in all. Read from
    the pipe itself, a byte at a time, so that nothing after the line is taken into the
    stream's buffer, where a later reader of the stream finds it."""
    pipe = process.stdout.fileno()
    started = last_work = time.monotonic()
    work = None
    line = b""
    while not line.endswith(b"\n"):
        if not select.select([pipe], [], [], SERVER_READY_POLL)[0]:
            now, was = time.monotonic(), work
            work = process_work([process.pid])
            if work != was:
                last_work = now
            if now - last_work > stall:
                return line, "made no progress for %d s" % stall
            if now - started > limit:
                return line, "did not say it within %d s" % limit
            continue
        byte = os.read(pipe, 1)
        if not byte:
            break
        line += byte
    return line, None


def _pipe_contents(stream):
    """What an ended process's pipe holds, without waiting for a writer that is still there (a
    child it left)."""
    os.set_blocking(stream.fileno(), False)
    held = b""
    try:
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            held += chunk
    except BlockingIOError:
        pass
    return held


class Processes:
    """The servers a run starts: each is started with its ready line awaited, and every one is
    ended, by its pid, when the owner closes (also after a failure). `mark(env)` gives the
    environment a server starts with (by default `env` itself, or ours): a starter's way of
    marking what it starts."""

    def __init__(self, mark=None):
        self.mark = mark or (lambda env: dict(os.environ if env is None else env))
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, command, ready=True, env=None, files=None, stall=SERVER_STALL):
        """Starts a server (stdout and stderr piped; with at most `files` descriptors, if given)
        and waits for its ready line, unless `ready` is False: as long as it makes progress
        (for `stall` seconds without), at most SERVER_READY seconds.
        Returns the process. A server that does not say it is ready in time is ended, and a
        set-up failure: the tool has not run yet."""
        limit = None if files is None else (
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files)))
        process = subprocess.Popen(command, env=self.mark(env), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   preexec_fn=limit)
        self.processes.append(process)
        if ready:
            ready = server_ready_line()
            line, given_up = _first_line(process, stall, SERVER_READY)
            if line != ready:
                # One that gave up ends by itself, its reason on stderr; one that hangs is ended.
                ended_within(process, 0 if given_up else SERVER_STOP)
                said = "said no whole line (%r): it %s" % (line, given_up) if given_up else \
                    "said %r" % line
                raise SetupFailed("%s did not start: it %s, not %r; stderr %r" % (
                    command[0], said, ready, _pipe_contents(process.stderr)))
        return process

    def close(self):
        while self.processes:
            process = self.processes.pop()
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            ended_within(process, SERVER_STOP)
            process.stdout.close()
            process.stderr.close()
