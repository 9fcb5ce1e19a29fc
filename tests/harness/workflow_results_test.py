#!/usr/bin/env python3
"""The test command's chain from a workflow to its totals, on a project of three tests: the
workflow runs through cmake/run_workflow.cmake as the test command runs it, its test step's
results land in ZYN_TEST_RESULTS, and tools/test_totals.py counts them, the skip with its
reason. A workflow whose test fails fails, and its totals say so."""
import json
import os
import subprocess
import sys
import tempfile

from harness import entry
from harness.cases import Report
from harness.entry import SKIPPED, setting_up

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
"""


def presets(name, fails):
    return {"version": 6,
            "configurePresets": [{"name": name, "binaryDir": "${sourceDir}/build/" + name,
                                  "cacheVariables": {"MINI_FAILS": "ON" if fails else "OFF"}}],
            "buildPresets": [{"name": name, "configurePreset": name}],
            "testPresets": [{"name": name, "configurePreset": name}],
            "workflowPresets": [{"name": name, "steps": [
                {"type": "configure", "name": name}, {"type": "build", "name": name},
                {"type": "test", "name": name}]}]}


# (the workflow, whether a test fails, run_workflow's status is 0, the totals' lines, status)
WORKFLOWS = [
    ("sound", False, True,
     ["  sound          1 passed, 0 failed, 1 skipped", "tests: 1 passed, 0 failed, 1 skipped",
      "skipped, and why:", "  sound: skips", "      SKIP (platform): not here"], 0),
    ("failing", True, False,
     ["  failing        1 passed, 1 failed, 1 skipped", "tests: 1 passed, 1 failed, 1 skipped",
      "skipped, and why:", "  failing: skips", "      SKIP (platform): not here"], 1),
]


def run_chain(options, folder, name, fails):
    """The workflow run as the test command runs it; (its status, the totals' lines, status)."""
    project = os.path.join(folder, name)
    results = os.path.join(folder, name + "-results")
    os.mkdir(project)
    os.mkdir(results)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT % {"python": sys.executable, "skipped": SKIPPED})
    with open(os.path.join(project, "CMakePresets.json"), "w") as f:
        json.dump(presets(name, fails), f)
    workflow = subprocess.run([options.cmake, "-DWORKFLOW=" + name, "-DCTEST=" + options.ctest,
                               "-P", RUN_WORKFLOW], cwd=project, capture_output=True, text=True,
                              env=dict(os.environ, ZYN_TEST_RESULTS=results), timeout=120)
    totals = subprocess.run([sys.executable, TOTALS, "--workflow", name, results],
                            capture_output=True, text=True, timeout=60)
    return workflow, totals.stdout.splitlines(), totals.returncode


def main():
    parser = entry.arguments(__doc__, ("--cmake", "the cmake program"),
                             ("--ctest", "the ctest program"))
    options = parser.parse_args()
    report = Report("from a workflow to its totals")
    with tempfile.TemporaryDirectory(prefix="zyn-workflow-") as folder:
        for name, fails, passes, want_lines, want_status in WORKFLOWS:
            with setting_up("the workflow %s" % name):
                workflow, lines, status = run_chain(options, folder, name, fails)
            problems = []
            if (workflow.returncode == 0) != passes:
                problems.append("run_workflow.cmake exited %d:\n%s%s" % (
                    workflow.returncode, workflow.stdout, workflow.stderr))
            if (lines, status) != (want_lines, want_status):
                problems.append("the totals gave %r, %d; want %r, %d"
                                % (lines, status, want_lines, want_status))
            report.add("workflow " + name, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
