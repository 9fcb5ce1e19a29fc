"""The servers a check starts (a simulator, a test peer), each ended by the one owner that
started it."""
import resource
import signal
import subprocess

from harness.entry import SetupFailed
from harness.marks import environment
from harness.timeouts import SERVER_STOP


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
                process.wait(timeout=SERVER_STOP)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()
