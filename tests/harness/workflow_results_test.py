#!/usr/bin/env python3
"""The test command's chain from a workflow to its totals, on a project of three tests: the
workflow runs through cmake/run_workflow.cmake as the test command runs it, its test step's
results land in ZYN_TEST_RESULTS, and tools/test_totals.py counts them, the skip with its
reason. A workflow whose test fails fails, and its totals say so; one whose limit passes
($ZYN_WORKFLOW_LIMIT) fails, its finished tests still count, and the runner that was running
ends itself before ctest would, and fails."""
import json
import os
import subprocess
import sys
import tempfile
import time

from harness import entry
from harness.entry import Report, SKIPPED, setting_up
from harness.timeouts import SELF_TEST_STEP, SLOWEST

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RUN_WORKFLOW = os.path.join(TOP, "cmake", "run_workflow.cmake")
TOTALS = os.path.join(TOP, "tools", "test_totals.py")

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(mini NONE)
enable_testing()
add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E true)
add_test(NAME skips COMMAND %(python)s -c "print('SKIP (platform): not here'); exit(%(skipped)d)")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE %(skipped)d)
if(MINI_FAILS)
  add_test(NAME fails COMMAND ${CMAKE_COMMAND} -E false)
endif()
if(MINI_HANGS)
  # A runner of the harness that would take far longer than the workflow may, and a test that
  # begins after the runner has ended itself and is still running at the limit.
  add_test(NAME hangs COMMAND %(python)s -c "import time; from harness import entry; entry.main(lambda: time.sleep(%(hang)d))")
  set_tests_properties(hangs PROPERTIES DEPENDS passes ENVIRONMENT PYTHONPATH=%(harness)s)
  add_test(NAME later COMMAND ${CMAKE_COMMAND} -E sleep %(hang)d)
  set_tests_properties(later PROPERTIES DEPENDS hangs)
endif()
"""
# The workflow's limit when it hangs, and how long before it its runner ends itself, in seconds:
# on a quiet machine these; on a loaded one, where a workflow of this project takes longer than
# the quiet second or two (the sound one, run first, measures it), as many times longer, up to
# SLOWEST times.
LIMIT = 20
WIND_UP = 5
QUIET_WORKFLOW = 2
HANG = 10  # how many times the limit a hanging test would take if nothing ended it


def presets(name, fails):
    switches = {"MINI_FAILS": "fails", "MINI_HANGS": "hangs"}
    return {"version": 6,
            "configurePresets": [{"name": name, "binaryDir": "${sourceDir}/build/" + name,
                                  "cacheVariables": {switch: "ON" if fails == how else "OFF"
                                                     for switch, how in switches.items()}}],
            "buildPresets": [{"name": name, "configurePreset": name}],
            "testPresets": [{"name": name, "configurePreset": name,
                             "output": {"outputOnFailure": True}}],
            "workflowPresets": [{"name": name, "steps": [
                {"type": "configure", "name": name}, {"type": "build", "name": name},
                {"type": "test", "name": name}]}]}


# (the workflow, whether a test fails or hangs, run_workflow's status is 0, what its output must
# hold, the totals' lines and status)
WORKFLOWS = [
    ("sound", None, True, [],
     ["  sound          1 passed, 0 failed, 1 skipped", "tests: 1 passed, 0 failed, 1 skipped",
      "skipped, and why:", "  sound: skips", "      SKIP (platform): not here"], 0),
    ("failing", "fails", False, [],
     ["  failing        1 passed, 1 failed, 1 skipped", "tests: 1 passed, 1 failed, 1 skipped",
      "skipped, and why:", "  failing: skips", "      SKIP (platform): not here"], 1),
    ("late", "hangs", False,
     ["ENDED: its workflow ran out of time", "- hangs (Failed)", "- later (Timeout)",
      "workflow late: its limit of %(limit)d s passed in its test step late"],
     ["  late           1 passed, 2 failed, 1 skipped", "tests: 1 passed, 2 failed, 1 skipped",
      "skipped, and why:", "  late: skips", "      SKIP (platform): not here"], 1),
]


def run_chain(options, folder, name, fails, limit, wind_up):
    """The workflow run as the test command runs it, with the limit `limit` and `wind_up` where
    it hangs; (its status, the totals' lines, status)."""
    project = os.path.join(folder, name)
    results = os.path.join(folder, name + "-results")
    os.mkdir(project)
    os.mkdir(results)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT % {"python": sys.executable, "skipped": SKIPPED,
                           "harness": os.path.join(TOP, "tests"), "hang": HANG * limit})
    with open(os.path.join(project, "CMakePresets.json"), "w") as f:
        json.dump(presets(name, fails), f)
    env = dict(os.environ, ZYN_TEST_RESULTS=results)
    env.pop("ZYN_RUN_DEADLINE", None)  # this test's own workflow's
    if fails == "hangs":
        env["ZYN_WORKFLOW_LIMIT"] = str(limit)
    workflow = subprocess.run([options.cmake, "-DWORKFLOW=" + name, "-DCTEST=" + options.ctest,
                               "-DWIND_UP=%d" % wind_up, "-P", RUN_WORKFLOW], cwd=project,
                              capture_output=True, text=True, env=env,
                              timeout=limit + SELF_TEST_STEP)
    totals = subprocess.run([sys.executable, TOTALS, "--workflow", name, results],
                            capture_output=True, text=True, timeout=SELF_TEST_STEP)
    return workflow, totals.stdout.splitlines(), totals.returncode


def main():
    parser = entry.arguments(__doc__, ("--cmake", "the cmake program"),
                             ("--ctest", "the ctest program"))
    options = parser.parse_args()
    report = Report("from a workflow to its totals")
    slower = 1  # how many times slower than a quiet machine this one runs the sound workflow
    with tempfile.TemporaryDirectory(prefix="zyn-workflow-") as folder:
        for name, fails, passes, said, want_lines, want_status in WORKFLOWS:
            limit, wind_up = int(LIMIT * slower), int(WIND_UP * slower)
            with setting_up("the workflow %s" % name):
                started = time.monotonic()
                workflow, lines, status = run_chain(options, folder, name, fails, limit, wind_up)
                if fails is None:
                    slower = min(SLOWEST, max(1, (time.monotonic() - started) / QUIET_WORKFLOW))
            said = [line % {"limit": limit} for line in said]
            problems = []
            if (workflow.returncode == 0) != passes:
                problems.append("run_workflow.cmake exited %d:\n%s%s" % (
                    workflow.returncode, workflow.stdout, workflow.stderr))
            output = workflow.stdout + workflow.stderr
            problems += ["its output does not say %r:\n%s" % (line, output)
                         for line in said if line not in " ".join(output.split())]
            if (lines, status) != (want_lines, want_status):
                problems.append("the totals gave %r, %d; want %r, %d"
                                % (lines, status, want_lines, want_status))
            report.add("workflow " + name, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
