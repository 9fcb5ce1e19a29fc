#!/usr/bin/env python3
"""Adds up the tests that the workflows' test steps ran, from the JUnit file each wrote, and lists
every skipped test with its reason.

    PYTHONPATH=tests tools/test_totals.py [--set-up-here] RESULTS_DIR

RESULTS_DIR holds one WORKFLOW.xml per workflow whose test step ran, written there by this run
of the test command alone (ZYN_TEST_RESULTS, cmake/run_workflow.cmake). Every workflow preset
with a test step (or each --workflow given) must have one that holds at least one test: a
missing or empty one is a test step whose results nobody saw, and fails the run. So must each
kernel series of the kernel matrix (kernel.matrix), kernel-SERIES.xml, its guest's own results,
where the workflow whose configure preset turns the matrix on is one of them. Prints a line
per workflow and then the total, as "tests: N passed, N failed, N skipped", so that a log of the
test command shows how many tests really ran. Then each skipped test, with the reason its
output gives on a line `SKIP (KIND): REASON` (the kinds are harness.entry's SKIP_KINDS).

The exit status is 1 when any test failed, when a workflow's results are missing or hold no
test, when a skipped test gives no reason or one of no known kind, and, with --set-up-here (the
test command says so when it ran as root and installed what was missing), when a test skipped
for a reason this project could have removed, or any test in a kernel guest skipped: there such
a skip is a check that did not run.
"""
import argparse
import json
import os
import sys
import xml.etree.ElementTree as ElementTree

from harness.entry import SKIP_KINDS, SKIP_LINE
from harness.presets import Presets
from kernel import matrix

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def workflows_with_tests(presets_path):
    """The workflow presets that have a test step, but the one that runs all the others."""
    with open(presets_path, encoding="utf-8") as f:
        presets = json.load(f)
    return [w["name"] for w in presets["workflowPresets"]
            if w["name"] != "everything" and any(s["type"] == "test" for s in w["steps"])]


def guest_results(presets_path, workflows):
    """The results each kernel series' guest delivers, kernel-SERIES, when one of `workflows`
    is the kernel matrix's (its configure preset turns the matrix's option on)."""
    presets = Presets(presets_path)
    if not any(presets.is_on(presets.configure_of(w), matrix.OPTION) for w in workflows
               if w in presets.workflows()):
        return []
    return [matrix.results_name(series) for series in matrix.SERIES]


def suite_of(junit_path):
    suite = ElementTree.parse(junit_path).getroot()
    return suite if suite.tag == "testsuite" else suite.find("testsuite")


def counts(suite):
    total = int(suite.get("tests", 0))
    failed = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
    skipped = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
    return total - failed - skipped, failed, skipped


def skips(suite):
    """[(test name, [(kind, reason)])] of the suite's skipped tests, the reasons from their
    output."""
    found = []
    for case in suite.iter("testcase"):
        if case.find("skipped") is None and case.get("status") not in ("notrun", "disabled"):
            continue
        output = case.findtext("system-out") or ""
        found.append((case.get("name"), SKIP_LINE.findall(output)))
    return found


def judged(reasons, set_up_here, in_guest=False):
    """What is wrong with one skipped test's reasons, or None when the skip stands. `in_guest`:
    the test ran in a kernel guest, whose kernel is the one its checks are there for."""
    if not reasons:
        return "it gives no reason (no line SKIP (KIND): REASON)"
    for kind, reason in reasons:
        if kind not in SKIP_KINDS:
            return "its kind %r is none of %s" % (kind, ", ".join(SKIP_KINDS))
        if set_up_here and SKIP_KINDS[kind][0]:
            return ("this machine was set up by the test command, as root, so what it needs "
                    "should be here (%s): %s" % (kind, reason))
    if set_up_here and in_guest:
        return ("it ran in a kernel guest on a machine that the test command set up, as root,"
                " where every check of the guest's kernel should run")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--set-up-here", action="store_true",
                        help="this run installed what was missing, as root: a skip this project "
                             "could have removed fails")
    parser.add_argument("--workflow", action="append",
                        help="a workflow whose results must be there (default: every workflow"
                             " preset with a test step)")
    parser.add_argument("results", metavar="RESULTS_DIR")
    options = parser.parse_args()
    presets = os.path.join(TOP, "CMakePresets.json")
    expected = options.workflow or workflows_with_tests(presets)
    guests = guest_results(presets, expected)
    expected = expected + guests
    totals = [0, 0, 0]
    skipped = []
    wrong = 0
    found = sorted(os.path.splitext(entry)[0] for entry in os.listdir(options.results)
                   if entry.endswith(".xml"))
    for name in sorted(set(found) | set(expected)):
        if name not in found:
            print("  FAIL %s: no results: %s" % (name, "its guest delivered none of its kernel"
                                                if name in guests else
                                                "its test step wrote no JUnit file"))
            wrong += 1
            continue
        try:
            suite = suite_of(os.path.join(options.results, name + ".xml"))
        except ElementTree.ParseError as error:
            print("  FAIL %s: its JUnit file cannot be read: %s" % (name, error))
            wrong += 1
            continue
        passed, failed, skip_count = counts(suite)
        print("  %-14s %d passed, %d failed, %d skipped" % (name, passed, failed, skip_count))
        if passed + failed + skip_count == 0:
            print("  FAIL %s: its test step ran no test" % name)
            wrong += 1
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + skip_count]
        skipped += [(name, test, reasons) for test, reasons in skips(suite)]
    print("tests: %d passed, %d failed, %d skipped" % tuple(totals))
    if skipped:
        print("skipped, and why:")
    for workflow, test, reasons in skipped:
        problem = judged(reasons, options.set_up_here, workflow in guests)
        wrong += problem is not None
        print("  %s%s: %s" % ("FAIL " if problem else "", workflow, test))
        for kind, reason in reasons:
            print("      SKIP (%s): %s" % (kind, reason))
        if problem:
            print("      a skip that does not stand: %s" % problem)
    return 1 if totals[1] or wrong else 0


if __name__ == "__main__":
    sys.exit(main())
