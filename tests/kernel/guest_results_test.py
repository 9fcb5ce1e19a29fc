#!/usr/bin/env python3
"""The kernel matrix's verdicts on runs that are wrong, no QEMU needed: what a guest leaves in
its results folder counts only when it is the package's kernel's and holds a test that passed;
the guest's script, run on this host as a mistaken runner would run it, refuses an empty
selection, keeps a failed case where the path it prints names it, brings back no older host
failure, and is refused for its host kernel; a guest that cannot be had here is a skip that the
totals list with its reason, and fail where the test command set the machine up; the totals
require each series' results and fail a skip in a guest where the machine was set up; the
README's table of kernels is the matrix's."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from harness import entry
from harness.entry import Report
from harness.timeouts import SELF_TEST_STEP
from harness.totals_test import junit, totals_of
from kernel import matrix
from kernel.run_on_kernel import GUEST_ENVIRONMENT, JUNIT, UNAME, delivered, guest_script

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_ON_KERNEL = os.path.join(HERE, "run_on_kernel.py")
TESTS = os.path.dirname(HERE)
RELEASE = "6.1.0-50-amd64"  # the package's kernel, in the table below
HOST = "6.18.1-zyn"  # this host's, in the table below
TWO_PASSED = junit(("a", "passed", ""), ("b", "passed", ""))

# (what is wrong, the results folder's files, the package's kernel, the whole problems)
RESULTS = [
    ("sound results", {UNAME: RELEASE + "\n", JUNIT: TWO_PASSED}, RELEASE, []),
    ("no uname -r", {JUNIT: TWO_PASSED}, RELEASE,
     ["no uname: nothing says which kernel ran the tests"]),
    ("the tests ran on the host", {UNAME: HOST + "\n", JUNIT: TWO_PASSED}, RELEASE,
     ["the tests ran on Linux %s, this host's own kernel, which tells nothing of the package's"
      % HOST]),
    ("the package's kernel is the host's", {UNAME: HOST + "\n", JUNIT: TWO_PASSED}, HOST,
     ["the tests ran on Linux %s, this host's own kernel, which tells nothing of the package's"
      % HOST]),
    ("another kernel", {UNAME: "6.12.95+deb12-amd64\n", JUNIT: TWO_PASSED}, RELEASE,
     ["the tests ran on Linux 6.12.95+deb12-amd64, not on the package's %s" % RELEASE]),
    ("no results, as a guest that ran /bin/true leaves it", {}, RELEASE,
     ["no uname: nothing says which kernel ran the tests",
      "no junit.xml: the guest's ctest left no results"]),
    ("results cut off", {UNAME: RELEASE, JUNIT: TWO_PASSED[:90]}, RELEASE,
     ["junit.xml cannot be read: unclosed token: line 2, column 0"]),
    ("results of no test", {UNAME: RELEASE, JUNIT: junit()}, RELEASE, ["junit.xml holds no test"]),
    ("every test skipped", {UNAME: RELEASE, JUNIT: junit(
        ("a", "skipped", "SKIP (kernel): no such option\n"), ("b", "skipped", ""))}, RELEASE,
     ["no test of the 2 in junit.xml passed (2 notrun)"]),
    ("every test failed", {UNAME: RELEASE, JUNIT: junit(("a", "failed", ""))}, RELEASE,
     ["no test of the 1 in junit.xml passed (1 fail)"]),
]

# A project of a passing test and one that fails and keeps a case through the harness, as a
# runner does, with ZYN_FAILED_CASES as harness.cmake gives it to every test.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(mini NONE)
enable_testing()
add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E true)
add_test(NAME keeps COMMAND %(python)s ${CMAKE_SOURCE_DIR}/keeps.py)
set_tests_properties(keeps PROPERTIES ENVIRONMENT
                     "PYTHONPATH=%(tests)s;ZYN_FAILED_CASES=${CMAKE_BINARY_DIR}/failed-cases")
"""
KEEPS = """import os, sys, tempfile, types
from harness.cases import FailedCases
from harness.timeouts import SELF_TEST_STEP
failed = FailedCases(types.SimpleNamespace(where="linux", tool=sys.argv[0]), "keeps")
with tempfile.TemporaryDirectory() as case:
    with open(os.path.join(case, "seen.txt"), "w") as f:
        f.write("this run's case\\n")
    print("KEPT " + failed.keep(case, "a case"))
sys.exit(1)
"""
# What an earlier failure on the host left in the build folder.
STALE = os.path.join("failed-cases", "linux-keeps-an-older-case")


def check_delivered():
    for label, files, release, want in RESULTS:
        with tempfile.TemporaryDirectory(prefix="zyn-guest-results-") as results:
            for name, text in files.items():
                with open(os.path.join(results, name), "w") as f:
                    f.write(text)
            got = delivered(results, release, HOST)
        yield label, [] if got == want else ["gave %r, want %r" % (got, want)]


def mini_build(options, folder):
    source, build = os.path.join(folder, "source"), os.path.join(folder, "build")
    os.mkdir(source)
    with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT % {"python": sys.executable, "tests": TESTS})
    with open(os.path.join(source, "keeps.py"), "w") as f:
        f.write(KEEPS)
    subprocess.run([options.cmake, "-S", source, "-B", build], check=True, capture_output=True,
                   timeout=SELF_TEST_STEP)
    os.makedirs(os.path.join(build, STALE))
    return build


def run_script(options, folder, build, *selection):
    """The guest's script run here, with a results folder of its own; (status, its output,
    the results folder)."""
    results = tempfile.mkdtemp(prefix="results-", dir=folder)
    environment = dict(GUEST_ENVIRONMENT, XDG_RUNTIME_DIR=os.path.join(results, "runtime"),
                       PATH=os.environ["PATH"])
    script = guest_script(build, options.ctest, 1, list(selection), results, environment)
    done = subprocess.run(["sh", "-c", script], capture_output=True, text=True, timeout=SELF_TEST_STEP)
    return done.returncode, done.stdout + done.stderr, results


def check_script(options):
    with tempfile.TemporaryDirectory(prefix="zyn-guest-script-") as folder:
        with entry.setting_up("the project of two tests"):
            build = mini_build(options, folder)
        status, output, results = run_script(options, folder, build, "-R", "^no such test$")
        yield "an empty selection fails", [] if status != 0 else [
            "the script exited 0 on a selection of no test:\n" + output]
        status, output, results = run_script(options, folder, build)
        problems = [] if status != 0 else ["the script exited 0, and a test failed:\n" + output]
        kept = [line[len("KEPT "):] for line in output.splitlines() if line.startswith("KEPT ")]
        if len(kept) != 1:
            problems.append("no one line KEPT PATH:\n" + output)
        elif not kept[0].startswith(os.path.join(results, "failed-cases") + os.sep):
            problems.append("the case was kept in %s, not in the results folder %s"
                            % (kept[0], results))
        elif not os.path.isfile(os.path.join(kept[0], "seen.txt")):
            problems.append("%s, the path printed, holds no seen.txt" % kept[0])
        found = sorted(os.listdir(os.path.join(results, "failed-cases"))) \
            if os.path.isdir(os.path.join(results, "failed-cases")) else []
        if found != ["linux-keeps"]:
            problems.append("the results' failed cases are %r, want this run's alone" % found)
        yield "a failed case is kept in the results folder, which alone comes back", problems
        got = delivered(results, RELEASE, os.uname().release)
        want = ["the tests ran on Linux %s, this host's own kernel, which tells nothing of the"
                " package's" % os.uname().release]
        yield "its results, made on this host, are refused", [] if got == want else [
            "gave %r, want %r" % (got, want)]


def check_unavailable(options):
    """Where no QEMU is found: each series skips, its results say so, the totals list it."""
    with tempfile.TemporaryDirectory(prefix="zyn-guest-missing-") as folder:
        with entry.setting_up("the project of two tests"):
            build = mini_build(options, folder)
        nothing = os.path.join(folder, "empty-path")
        os.mkdir(nothing)
        said, files, problems = {}, {}, []
        for series in matrix.SERIES:
            done = subprocess.run(
                [sys.executable, RUN_ON_KERNEL, series, "--build", build, "--ctest", options.ctest,
                 "--results", os.path.join(folder, "kernel-" + series)],
                env=dict(os.environ, PATH=nothing, ZYN_TEST_RESULTS=folder), capture_output=True,
                text=True, timeout=SELF_TEST_STEP)
            said[series] = done.stdout.rstrip("\n")
            if (done.returncode, done.stdout.count("\n")) != (entry.SKIPPED, 1) or \
                    not said[series].startswith("SKIP (needs-package): "):
                problems.append("run_on_kernel.py %s exited %d, want %d and one SKIP line:\n%s%s"
                                % (series, done.returncode, entry.SKIPPED, done.stdout,
                                   done.stderr))
            name = matrix.results_name(series)
            with open(os.path.join(folder, name + ".xml")) as f:
                files[name] = f.read()
        yield "no QEMU: each series skips and its results say why", problems
        # The kernels workflow's own results, as ctest writes them for those skips.
        files["kernels"] = junit(*[("kernel %s: the tests" % s, "skipped", said[s] + "\n")
                                   for s in matrix.SERIES],
                                 ("harness: no process is left", "passed", ""))
        count = len(matrix.SERIES)
        skips = [(matrix.results_name(s), "the guest of Linux " + s, s) for s in matrix.SERIES] + \
            [("kernels", "kernel %s: the tests" % s, s) for s in matrix.SERIES]
        for set_up_here in (False, True):
            want = ["  %-14s 0 passed, 0 failed, 1 skipped" % matrix.results_name(s)
                    for s in matrix.SERIES]
            want += ["  kernels        1 passed, 0 failed, %d skipped" % count,
                     "tests: 1 passed, 0 failed, %d skipped" % (2 * count), "skipped, and why:"]
            for workflow, test, series in skips:
                want += ["  %s%s: %s" % ("FAIL " if set_up_here else "", workflow, test),
                         "      " + said[series]]
                if set_up_here:
                    want.append("      a skip that does not stand: this machine was set up by the"
                                " test command, as root, so what it needs should be here"
                                " (needs-package): " + said[series][len("SKIP (needs-package): "):])
            lines, status, errors = totals_of(files, ["--workflow", "kernels"] +
                                              (["--set-up-here"] if set_up_here else []))
            yield ("no QEMU: the totals list each series as skipped, and fail it %s"
                   % ("where the machine was set up" if set_up_here else "nowhere else")), \
                [] if (lines, status) == (want, int(set_up_here)) else [
                    "gave %r, %d (%s); want %r, %d" % (lines, status, errors, want,
                                                       int(set_up_here))]


def check_totals():
    """The totals require each series' results, and a skip in a guest fails where the test
    command set the machine up."""
    first, last = matrix.results_name(matrix.SERIES[0]), matrix.results_name(matrix.SERIES[-1])
    kernels = junit(*[("kernel %s" % s, "passed", "") for s in matrix.SERIES])
    passed = {matrix.results_name(s): TWO_PASSED for s in matrix.SERIES}
    lines, status, _ = totals_of(dict(passed, kernels=kernels), ["--workflow", "kernels"])
    yield "every series' results: the totals pass", [] if status == 0 else [
        "exit status %d: %r" % (status, lines)]
    without_last = {name: text for name, text in passed.items() if name != last}
    lines, status, _ = totals_of(dict(without_last, kernels=kernels), ["--workflow", "kernels"])
    wanted = "  FAIL %s: no results: its guest delivered none of its kernel" % last
    yield "a series without results fails", [] if status == 1 and wanted in lines else [
        "exit status %d, want 1, and a line %r: %r" % (status, wanted, lines)]
    skip = dict(passed, kernels=kernels, **{first: junit(
        ("a", "passed", ""), ("b", "skipped", "SKIP (kernel): no such option\n"))})
    for set_up_here in (False, True):
        lines, status, _ = totals_of(skip, ["--workflow", "kernels"] +
                                     (["--set-up-here"] if set_up_here else []))
        want = ["skipped, and why:", "  %s%s: b" % ("FAIL " if set_up_here else "", first),
                "      SKIP (kernel): no such option"]
        if set_up_here:
            want.append("      a skip that does not stand: it ran in a kernel guest on a machine"
                        " that the test command set up, as root, where every check of the guest's"
                        " kernel should run")
        yield ("a skip in a guest %s" % ("fails where the machine was set up" if set_up_here
                                         else "is listed elsewhere")), \
            [] if (lines[-len(want):], status) == (want, int(set_up_here)) else [
                "gave %r, %d; want it to end %r, %d" % (lines, status, want, int(set_up_here))]


def check_documented():
    """The README's table of the kernels names each series of the matrix, and no other: a series
    dropped from the matrix, or added, is seen there."""
    with open(os.path.join(TESTS, "..", "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("### On other kernels", 1)[-1].split("\n#", 1)[0]
    rows = re.findall(r"^\| Linux ([0-9.]+) \|", section, re.MULTILINE)
    yield "the README's table of kernels names every series", [] if rows == matrix.SERIES else [
        "its rows are Linux %s, the matrix's series %s" % (", ".join(rows) or "none",
                                                          ", ".join(matrix.SERIES))]


def main():
    parser = entry.arguments(__doc__, ("--cmake", "the cmake program"),
                             ("--ctest", "the ctest program"))
    options = parser.parse_args()
    if shutil.which("sh") is None:
        raise entry.SetupFailed("no sh on PATH")
    report = Report("the kernel matrix's verdicts")
    for parts in (check_delivered, lambda: check_script(options),
                  lambda: check_unavailable(options), check_totals, check_documented):
        for label, problems in entry.guarded("the checks", parts):
            report.add(label, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
