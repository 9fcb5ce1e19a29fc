#!/usr/bin/env python3
"""The main job's ends other than "verified": each says why in a user's words, and exits with the
status tools/demo's header and the README name (tools/demo_dump.py's own, never a test
runner's).

    demo_statuses.py --sim build/host/standin/zyn-adapter-sim
"""
import os
import subprocess
import sys
import tempfile

from harness import entry
from harness.entry import Report
from harness.timeouts import TOOL_RUN

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo_dump.py")
NO_WINE = "/nonexistent-zyn-path"  # a PATH without Wine

# (name, the demo's arguments ({sim}, {images} filled in), PATH or None, status, its last line)
CASES = [
    ("Wine missing: the package named, with the command that installs it",
     ["--windows", "--tool", "ZynMemDump.exe", "--driver-dir", ".", "--images", "{images}"],
     NO_WINE, 3, "To install it, run as root: tools/install-deps windows"),
    ("a simulator that never says it is ready: a set-up that failed",
     ["--tool", "/bin/true", "--sim", "/bin/false", "--images", "{images}"], None, 4,
     "The demo could not set up the adapter's stand-in: /bin/false did not start: it said b'', "
     "not b'ready\\n'; stderr b''"),
    ("a dump that fails: said so, the partial image not taken for a verified one",
     ["--tool", "/bin/false", "--sim", "{sim}", "--images", "{images}"], None, 1,
     "FAILED: ZynMemDump did not complete the dump (status 1, its message above)"),
    ("an argument it does not know: the usage",
     ["--tool", "x", "--images", "{images}", "--sim", "{sim}", "--frobnicate"], None, 2,
     "demo_dump.py: error: unrecognized arguments: --frobnicate"),
]


def main():
    parser = entry.arguments(__doc__, ("--sim", "the zyn-adapter-sim program"))
    options = parser.parse_args()
    report = Report("the demo's ends")
    with tempfile.TemporaryDirectory(prefix="zyn-demo-ends-") as folder:
        for name, args, path, status, last in CASES:
            images = os.path.join(folder, "images")
            filled = [a.format(sim=os.path.abspath(options.sim), images=images) for a in args]
            env = dict(os.environ, **({"PATH": path} if path else {}))
            run = subprocess.run([sys.executable, DEMO, *filled], env=env, capture_output=True,
                                 text=True, timeout=TOOL_RUN, stdin=subprocess.DEVNULL)
            said = (run.stdout + run.stderr).rstrip("\n").split("\n")[-1]
            problems = []
            if run.returncode != status:
                problems.append("exit status %d, not %d" % (run.returncode, status))
            if said != last:
                problems.append("its last line %r, not %r" % (said, last))
            report.add(name, problems + (["it printed:\n" + run.stdout + run.stderr]
                                         if problems else []))
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
