#!/usr/bin/env python3
"""The lint build's clang-tidy that remembers its passes (cmake/tidy_cache.py), step by step on
one source of a small tree, against a clang-tidy played by a script that logs each run: a pass
is given again without a run while nothing clang-tidy reads has changed, also to another clone
of the same sources, and clang-tidy runs again whenever one thing it reads has changed; a
finding is said and its status given every time, and never remembered."""
import os
import shutil
import subprocess
import sys
import tempfile

from harness import entry
from harness.entry import Report
from harness.timeouts import SELF_TEST_STEP

# The clang-tidy of the tests: its version is the file VERSION beside it, and it finds what the
# file FINDING beside it holds (nothing: a pass).
FAKE_TIDY = r'''#!%s
import os, sys
here = os.path.dirname(os.path.abspath(__file__))
def text(name):
    with open(os.path.join(here, name)) as read:
        return read.read()
if sys.argv[1:] == ["--version"]:
    print(text("VERSION"))
    sys.exit(0)
with open(os.path.join(here, "RUNS"), "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
sys.stdout.write(text("FINDING"))
sys.exit(1 if text("FINDING") else 0)
''' % sys.executable
FINDING = "src/dump.cpp:3:10: error: use nullptr [modernize-use-nullptr,-warnings-as-errors]\n"


class Tree:
    """The sources (ROOT/src, ROOT/.clang-tidy), a build folder in them, and the cache and the
    fake clang-tidy beside them."""

    def __init__(self, top, compiler):
        self.top, self.compiler = top, compiler
        self.root = os.path.join(top, "clone")
        self.tidy_folder = os.path.join(top, "tidy")
        self.options = ["-std=c++17"]
        self.environment = {}
        for name, text in [("src/dump.cpp", '#include "dump.h"\nint dump() { return DUMP; }\n'),
                           ("src/dump.h", "#define DUMP 1\n"),
                           ("src/other.h", "#define OTHER 2\n"),
                           (".clang-tidy", "Checks: '-*,modernize-*'\n")]:
            self.write(name, text)
        os.makedirs(os.path.join(self.root, "build"))
        os.makedirs(self.tidy_folder)
        self.tidy = os.path.join(self.tidy_folder, "clang-tidy")
        self.tidy_says("VERSION", "LLVM version 14.0.6")
        self.tidy_says("FINDING", "")
        with open(self.tidy, "w") as out:
            out.write(FAKE_TIDY)
        os.chmod(self.tidy, 0o755)

    def write(self, name, text):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)

    def tidy_says(self, name, text):
        with open(os.path.join(self.tidy_folder, name), "w") as out:
            out.write(text)

    def runs(self):
        try:
            with open(os.path.join(self.tidy_folder, "RUNS")) as log:
                return len(log.readlines())
        except FileNotFoundError:
            return 0

    def lint(self, script):
        """clang-tidy through the cache as the lint build runs it: (ran, status, stdout), and its
        stderr."""
        source = os.path.join(self.root, "src", "dump.cpp")
        compile_command = [self.compiler, "-I" + os.path.join(self.root, "src"), *self.options,
                           "-MD", "-MT", "dump.o", "-MF", "dump.o.d", "-o", "dump.o", "-c", source]
        before = self.runs()
        done = subprocess.run([sys.executable, script, self.root, self.tidy, "--quiet", source,
                               "--", *compile_command],
                              cwd=os.path.join(self.root, "build"), capture_output=True, text=True,
                              timeout=SELF_TEST_STEP,
                              env={**os.environ, "ZYN_TIDY_CACHE": os.path.join(self.top, "cache"),
                                   "ZYN_CCACHE": "1", **self.environment})
        return (self.runs() > before, done.returncode, done.stdout), done.stderr


def another_clone(tree):
    clone = os.path.join(tree.top, "another clone")
    shutil.copytree(tree.root, clone)
    tree.root = clone


def append(name, text):
    def change(tree):
        with open(os.path.join(tree.root, name), "a") as out:
            out.write(text)
    return change


def compile_option(option):
    def change(tree):
        tree.options.append(option)
    return change


def tidy_says(name, text):
    def change(tree):
        tree.tidy_says(name, text)
    return change


def environment(variable, value):
    def change(tree):
        tree.environment[variable] = value
    return change


def unchanged(_):
    pass


def compose(*changes):
    def change(tree):
        for each in changes:
            each(tree)
    return change


STEP_KEYS = {"name", "change", "ran", "status", "stdout"}
PASS = {"ran": False, "status": 0, "stdout": ""}  # a pass remembered
RUN = {"ran": True, "status": 0, "stdout": ""}  # clang-tidy run, and passed
FOUND = {"ran": True, "status": 1, "stdout": FINDING}
# One tree, step by step: each step changes one thing (or none) and lints the source again.
STEPS = [
    {"name": "the first lint", "change": unchanged, **RUN},
    {"name": "the same again", "change": unchanged, **PASS},
    {"name": "another clone of the same sources", "change": another_clone, **PASS},
    {"name": "a header it includes changed", "change": append("src/dump.h", "// x\n"), **RUN},
    {"name": "a header it does not include changed", "change": append("src/other.h", "// x\n"),
     **PASS},
    {"name": "the source changed", "change": append("src/dump.cpp", "// NOLINT\n"), **RUN},
    {"name": "the .clang-tidy above it changed",
     "change": append(".clang-tidy", "WarningsAsErrors: '*'\n"), **RUN},
    {"name": "a compile option changed", "change": compile_option("-DLEVEL=2"), **RUN},
    {"name": "clang-tidy's version changed",
     "change": tidy_says("VERSION", "LLVM version 14.0.7"), **RUN},
    {"name": "a finding", "change": compose(append("src/dump.cpp", "int *none = 0;\n"),
                                            tidy_says("FINDING", FINDING)), **FOUND},
    {"name": "the same finding again", "change": unchanged, **FOUND},
    {"name": "a passing source whose header cannot be found",
     "change": compose(tidy_says("FINDING", ""), append("src/dump.cpp", '#include "late.h"\n')),
     **RUN},
    {"name": "the same again, as nothing could be remembered", "change": unchanged, **RUN},
    {"name": "the header there", "change": append("src/late.h", "\n"), **RUN},
    {"name": "the same again", "change": unchanged, **PASS},
    {"name": "with ZYN_CCACHE=0", "change": environment("ZYN_CCACHE", "0"), **RUN},
]


def main():
    parser = entry.arguments(__doc__)
    parser.add_argument("--script", required=True, help="cmake/tidy_cache.py")
    parser.add_argument("--compiler", required=True, help="the C++ compiler that lists includes")
    args = parser.parse_args()
    report = Report("the clang-tidy cache")
    top = tempfile.mkdtemp(prefix="zyn-tidy-cache-")
    try:
        tree = Tree(top, args.compiler)
        for step in STEPS:
            if set(step) != STEP_KEYS:
                raise entry.SetupFailed("step %r: keys %s, not %s"
                                        % (step.get("name"), sorted(step), sorted(STEP_KEYS)))
            step["change"](tree)
            want = (step["ran"], step["status"], step["stdout"])
            got, stderr = tree.lint(os.path.abspath(args.script))
            report.add(step["name"], [] if got == want else [
                "(clang-tidy ran, status, stdout) %r, not %r; stderr: %r" % (got, want, stderr)])
    finally:
        shutil.rmtree(top)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
