#!/usr/bin/env python3
"""What the test command runs and expects, against the presets that define it: the configure
preset "everything" registers one test for each workflow preset but itself, each running that
workflow; the workflow lint builds with its analysers on; and the totals (tools/test_totals.py),
given no workflow, expect the results of every workflow preset with a test step and of every
kernel series of the kernel matrix."""
import json
import os
import subprocess
import tempfile

from harness import entry
from harness.entry import Report
from harness.presets import Presets
from harness.totals_test import junit, totals_of
from harness.timeouts import SELF_TEST_STEP
from kernel import matrix

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PRESETS = os.path.join(TOP, "CMakePresets.json")
EVERYTHING = "everything"
LINT = ("lint", "ZYN_LINT")  # the workflow of the analysers, and the option that runs them


def everything_tests(options):
    """{test name: its command} as the configure preset "everything" registers them, in a
    build folder of this check's own."""
    presets = Presets(PRESETS)
    variables = presets.cache_variables(presets.configure_of(EVERYTHING))
    with tempfile.TemporaryDirectory(prefix="zyn-everything-") as build:
        subprocess.run([options.cmake, "-S", TOP, "-B", build,
                        *["-D%s=%s" % item for item in variables.items()]],
                       check=True, capture_output=True, timeout=SELF_TEST_STEP)
        listed = subprocess.run([options.ctest, "--test-dir", build, "-N",
                                 "--show-only=json-v1"], check=True, capture_output=True,
                                text=True, timeout=SELF_TEST_STEP)
    return {test["name"]: test.get("command", []) for test in json.loads(listed.stdout)["tests"]}


def check_everything(options):
    presets = Presets(PRESETS)
    with entry.setting_up("the configure preset %s" % EVERYTHING):
        tests = everything_tests(options)
    workflows = [w for w in presets.workflows() if w != EVERYTHING]
    for workflow in sorted(set(workflows) | set(tests)):
        problems = []
        if workflow not in tests:
            problems.append("the workflow preset %s is no test of %s" % (workflow, EVERYTHING))
        elif "-DWORKFLOW=" + workflow not in tests[workflow]:
            problems.append("its test runs %r, not that workflow" % tests[workflow])
        if workflow not in workflows:
            problems.append("a test of %s that is no workflow preset" % EVERYTHING)
        yield "%s runs the workflow %s" % (EVERYTHING, workflow), problems
    workflow, option = LINT
    steps = presets.workflows().get(workflow)
    if steps is None:
        yield "the workflow %s" % workflow, ["there is no workflow preset %s" % workflow]
        return
    problems = ["it has no build step, by which its analysers run"] if not any(
        kind == "build" for kind, _ in steps) else []
    configure = presets.configure_of(workflow)
    if not presets.is_on(configure, option):
        problems.append("its configure preset %s leaves %s off" % (configure, option))
    yield "the workflow %s builds with %s on" % (workflow, option), problems


def check_expected():
    """The totals with no --workflow, on results of one workflow: every other must be missed."""
    presets = Presets(PRESETS)
    wanted = [w for w, steps in presets.workflows().items()
              if w != EVERYTHING and any(kind == "test" for kind, _ in steps)]
    guests = [matrix.results_name(series) for series in matrix.SERIES]
    given = wanted[0]
    lines, status, errors = totals_of({given: junit(("a", "passed", ""))}, [])
    want = ["  %-14s 1 passed, 0 failed, 0 skipped" % name if name == given else
            "  FAIL %s: no results: %s" % (name, "its guest delivered none of its kernel"
                                          if name in guests else
                                          "its test step wrote no JUnit file")
            for name in sorted(wanted + guests)] + ["tests: 1 passed, 0 failed, 0 skipped"]
    yield "the totals expect every workflow with tests and every kernel series", \
        [] if (lines, status) == (want, 1) else [
            "gave %r, exit status %d (%s); want %r, 1" % (lines, status, errors, want)]


def main():
    parser = entry.arguments(__doc__, ("--cmake", "the cmake program"),
                             ("--ctest", "the ctest program"))
    options = parser.parse_args()
    report = Report("the workflows the test command runs and expects")
    for parts in (lambda: check_everything(options), check_expected):
        for label, problems in entry.guarded("the checks", parts):
            report.add(label, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
