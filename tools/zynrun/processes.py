"""The servers a run starts (a simulator, a test peer): each started with its ready line
awaited, and every one ended, by its pid, when its one owner closes, also after a failure."""
import os
import resource
import select
import signal
import subprocess
import time

from zynrun.defines import server_ready_line
from zynrun.errors import SetupFailed
from zynrun.limits import SERVER_READY, SERVER_STOP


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


def _first_line(process, seconds):
    """The process's first line of stdout and whether it came whole within `seconds` (at its
    end, what came before). Read from the pipe itself, a byte at a time, so that nothing after
    the line is taken into the stream's buffer, where a later reader of the stream finds it."""
    pipe = process.stdout.fileno()
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            return line, False
        byte = os.read(pipe, 1)
        if not byte:
            break
        line += byte
    return line, True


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

    def start(self, command, ready=True, env=None, files=None):
        """Starts a server (stdout and stderr piped; with at most `files` descriptors, if given)
        and waits for its ready line, at most SERVER_READY seconds, unless `ready` is False.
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
            line, in_time = _first_line(process, SERVER_READY)
            if line != ready:
                # One that gave up ends by itself, its reason on stderr; one that hangs is ended.
                ended_within(process, SERVER_STOP if in_time else 0)
                said = "said %r" % line if in_time else "said no whole line (%r) within %s s" % (
                    line, SERVER_READY)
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
