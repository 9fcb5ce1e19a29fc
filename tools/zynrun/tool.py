"""Running the tool with its output shown as it comes."""
import os
import select
import subprocess
import time

from zynrun.limits import TOOL_RUN


def run_shown(command, cwd, env, show, seconds=TOOL_RUN):
    """Runs `command` in `cwd` with `env`, calling show(piece) with each piece of its stdout as
    it comes; its exit status. It is killed when it has not ended in `seconds`
    (TimeoutExpired)."""
    deadline = time.monotonic() + seconds
    with subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE) as process:
        try:
            pipe = process.stdout.fileno()
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([pipe], [], [], left)[0]:
                    raise subprocess.TimeoutExpired(command, seconds)
                piece = os.read(pipe, 4096)
                if not piece:
                    break
                show(piece)
            return process.wait(timeout=max(0, deadline - time.monotonic()))
        except BaseException:
            process.kill()
            raise
