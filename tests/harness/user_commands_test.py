#!/usr/bin/env python3
"""Commands a user runs by hand, as they end: tools/install-deps's message to a user who is not
root, against a machine that fake dpkg, dpkg-query and id play (which packages it has, whether it
has the i386 architecture); and each runner's listing whose reader stops reading at once, as
`| head` does, which ends quietly with status 0."""
import os
import subprocess
import sys
import tempfile

from harness import entry
from harness.entry import Report
from harness.timeouts import SELF_TEST_STEP

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALL_DEPS = os.path.join(TESTS, "..", "tools", "install-deps")
I386_NOTE = "(and the i386 architecture)"

# What the fakes answer, from the environment the test gives them.
FAKES = {
    "dpkg": 'if [ "$1" = --print-foreign-architectures ]; then printf "%s" "$FAKE_ARCHES"; exit 0; fi\n'
            'echo "fake dpkg: no $*" >&2; exit 2\n',
    "dpkg-query": 'for p in $FAKE_INSTALLED; do [ "${@: -1}" = "$p" ] && printf "install ok installed";'
                  ' done; exit 0\n',
    "id": 'if [ "$1" = -u ]; then echo 1000; exit 0; fi; exec /usr/bin/id "$@"\n',
}

# (what the machine is, the job, its foreign architectures, the packages it has, whether the
# message must end with the note that the architecture is to be added)
NOT_ROOT = [
    ("the Windows job with i386 already there", "windows", "i386\n", ["cmake"], False),
    ("the Windows job without i386", "windows", "", [], True),
    ("the Windows job with another foreign architecture", "windows", "armhf\n", [], True),
    ("the demo, which needs no i386", "demo", "", ["python3"], False),
]


def packages_of(job):
    """The packages that `install-deps --list JOB` names, and whether it adds i386."""
    listed = subprocess.run([INSTALL_DEPS, "--list", job], capture_output=True, text=True,
                            check=True, timeout=SELF_TEST_STEP).stdout.splitlines()
    return [line for line in listed if line != I386_NOTE], I386_NOTE in listed


def install_deps_as_user(fakes, job, arches, installed):
    env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"], FAKE_ARCHES=arches,
               FAKE_INSTALLED=" ".join(installed))
    done = subprocess.run([INSTALL_DEPS, job], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=SELF_TEST_STEP)
    return done.returncode, done.stdout, done.stderr


def install_deps_messages():
    with tempfile.TemporaryDirectory(prefix="zyn-fake-dpkg-") as fakes:
        for name, script in FAKES.items():
            path = os.path.join(fakes, name)
            with open(path, "w") as f:
                f.write("#!/usr/bin/env bash\n" + script)
            os.chmod(path, 0o755)
        for label, job, arches, installed, noted in NOT_ROOT:
            packages, _ = packages_of(job)
            wanted = [p for p in packages if p not in installed] + ([I386_NOTE] if noted else [])
            want = (1, "", "install-deps: run as root to install: %s\n" % " ".join(wanted))
            got = install_deps_as_user(fakes, job, arches, installed)
            yield "install-deps: " + label, [] if got == want else ["gave %r, want %r"
                                                                   % (got, want)]


# (the runner and its listing's arguments)
LISTINGS = [
    ("fault_matrix.py --list", [os.path.join(TESTS, "faults", "fault_matrix.py"), "--list"]),
    ("fault_matrix.py --groups", [os.path.join(TESTS, "faults", "fault_matrix.py"), "--groups"]),
    ("run_cases.py --list", [os.path.join(TESTS, "e2e", "run_cases.py"), "--list"]),
]


def listings_into_a_closed_pipe():
    """Each listing into a pipe whose reader has gone before the first line: no traceback, no
    failure, status 0."""
    for label, command in LISTINGS:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run([sys.executable, *command], stdout=write_end,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  timeout=SELF_TEST_STEP)
        finally:
            os.close(write_end)
        got = (done.returncode, done.stderr.decode(errors="replace"))
        yield "listing: %s | head" % label, [] if got == (0, "") else [
            "status %d, stderr %r; want 0 and nothing" % got]


def main():
    report = Report("the commands a user runs")
    for group in (install_deps_messages, listings_into_a_closed_pipe):
        for label, problems in entry.guarded(group.__name__, group):
            report.add(label, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
