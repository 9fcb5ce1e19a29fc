#!/usr/bin/env python3
"""The test command's totals (tools/test_totals.py) against results they must fail: each a
folder of JUnit files, as the workflows' test steps write them, with one thing wrong, and the
whole output and exit status it must give. Sound results must pass."""
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

from harness import entry
from harness.entry import Report
from harness.timeouts import SELF_TEST_STEP

TOTALS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "test_totals.py")


def junit(*tests):
    """A JUnit file as ctest writes it: each test (name, "passed" | "failed" | "skipped",
    its output)."""
    kinds = [kind for _, kind, _ in tests]
    cases = []
    for name, kind, output in tests:
        inner = {"passed": "", "failed": '<failure message="Failed"/>',
                 "skipped": '<skipped message="Skipped"/>'}[kind]
        status = {"passed": "run", "failed": "fail", "skipped": "notrun"}[kind]
        cases.append('<testcase name="%s" status="%s">%s<system-out>%s</system-out></testcase>'
                     % (escape(name), status, inner, escape(output)))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="t" tests="%d" failures="%d"'
            ' disabled="0" skipped="%d">%s</testsuite>\n'
            % (len(tests), kinds.count("failed"), kinds.count("skipped"), "".join(cases)))


PASSED = junit(("a", "passed", ""), ("b", "passed", ""))
ROOT_SKIP = junit(("a", "passed", ""), ("b", "skipped", "SKIP (needs-root): it needs root\n"))
KERNEL_SKIP = junit(("a", "passed", ""), ("b", "skipped", "SKIP (kernel): no such call\n"))

# (what is wrong, {workflow: its JUnit file's text}, options, the whole stdout, the exit status)
RESULTS = [
    ("sound results", {"host": PASSED}, ["--workflow", "host"],
     ["  host           2 passed, 0 failed, 0 skipped", "tests: 2 passed, 0 failed, 0 skipped"],
     0),
    ("a failed test", {"host": junit(("a", "passed", ""), ("b", "failed", "boom"))},
     ["--workflow", "host"],
     ["  host           1 passed, 1 failed, 0 skipped", "tests: 1 passed, 1 failed, 0 skipped"],
     1),
    ("a skip that gives no reason", {"host": junit(("a", "skipped", "nothing said"))},
     ["--workflow", "host"],
     ["  host           0 passed, 0 failed, 1 skipped", "tests: 0 passed, 0 failed, 1 skipped",
      "skipped, and why:", "  FAIL host: a",
      "      a skip that does not stand: it gives no reason (no line SKIP (KIND): REASON)"], 1),
    ("a skip of no known kind", {"host": junit(("a", "skipped", "SKIP (moon): wrong phase\n"))},
     ["--workflow", "host"],
     ["  host           0 passed, 0 failed, 1 skipped", "tests: 0 passed, 0 failed, 1 skipped",
      "skipped, and why:", "  FAIL host: a", "      SKIP (moon): wrong phase",
      "      a skip that does not stand: its kind 'moon' is none of "
      + ", ".join(entry.SKIP_KINDS)], 1),
    ("a skip for want of root, another user's run", {"host": ROOT_SKIP}, ["--workflow", "host"],
     ["  host           1 passed, 0 failed, 1 skipped", "tests: 1 passed, 0 failed, 1 skipped",
      "skipped, and why:", "  host: b", "      SKIP (needs-root): it needs root"], 0),
    ("a skip for want of root where the test command set the machine up", {"host": ROOT_SKIP},
     ["--workflow", "host", "--set-up-here"],
     ["  host           1 passed, 0 failed, 1 skipped", "tests: 1 passed, 0 failed, 1 skipped",
      "skipped, and why:", "  FAIL host: b", "      SKIP (needs-root): it needs root",
      "      a skip that does not stand: this machine was set up by the test command, as root,"
      " so what it needs should be here (needs-root): it needs root"], 1),
    ("a skip the machine cannot help, where it was set up", {"host": KERNEL_SKIP},
     ["--workflow", "host", "--set-up-here"],
     ["  host           1 passed, 0 failed, 1 skipped", "tests: 1 passed, 0 failed, 1 skipped",
      "skipped, and why:", "  host: b", "      SKIP (kernel): no such call"], 0),
    ("no results from a workflow with a test step", {"host": PASSED},
     ["--workflow", "host", "--workflow", "asan"],
     ["  FAIL asan: no results: its test step wrote no JUnit file",
      "  host           2 passed, 0 failed, 0 skipped", "tests: 2 passed, 0 failed, 0 skipped"],
     1),
    ("no results at all", {}, ["--workflow", "host"],
     ["  FAIL host: no results: its test step wrote no JUnit file",
      "tests: 0 passed, 0 failed, 0 skipped"], 1),
    ("results of no test", {"host": junit()}, ["--workflow", "host"],
     ["  host           0 passed, 0 failed, 0 skipped", "  FAIL host: its test step ran no test",
      "tests: 0 passed, 0 failed, 0 skipped"], 1),
    ("results cut off", {"host": PASSED[:80]}, ["--workflow", "host"],
     ["  FAIL host: its JUnit file cannot be read: unclosed token: line 2, column 0",
      "tests: 0 passed, 0 failed, 0 skipped"], 1),
]


def totals_of(files, options):
    with tempfile.TemporaryDirectory(prefix="zyn-totals-") as results:
        for workflow, text in files.items():
            with open(os.path.join(results, workflow + ".xml"), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, TOTALS, *options, results], capture_output=True,
                              text=True, timeout=SELF_TEST_STEP)
    return done.stdout.splitlines(), done.returncode, done.stderr


def main():
    report = Report("the test command's totals")
    for label, files, options, want_lines, want_status in RESULTS:
        lines, status, errors = totals_of(files, options)
        problems = []
        if lines != want_lines:
            problems.append("printed %r, want %r" % (lines, want_lines))
        if status != want_status:
            problems.append("exit status %d, want %d%s"
                            % (status, want_status, "; stderr %r" % errors if errors else ""))
        report.add(label, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
