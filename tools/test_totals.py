#!/usr/bin/env python3
"""Adds up the tests that the workflows' test steps ran, from the JUnit file each wrote.

    tools/test_totals.py RESULTS_DIR

RESULTS_DIR holds one WORKFLOW.xml per workflow whose test step ran, written there by this run
of the test command alone (ZYN_TEST_RESULTS, cmake/run_workflow.cmake): a workflow without one
ran no test step and is left out. Prints a line per workflow and then the total, as "tests: N
passed, N failed, N skipped", so that a log of the test command shows how many tests really
ran, and how many were skipped for want of something here (Wine, root). The exit status is 1
when any test failed.
"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def counts(junit_path):
    suite = ElementTree.parse(junit_path).getroot()
    if suite.tag != "testsuite":
        suite = suite.find("testsuite")
    total = int(suite.get("tests", 0))
    failed = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
    skipped = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
    return total - failed - skipped, failed, skipped


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    results = sys.argv[1]
    totals = [0, 0, 0]
    for name in sorted(os.listdir(results)):
        workflow, extension = os.path.splitext(name)
        if extension != ".xml":
            continue
        passed, failed, skipped = counts(os.path.join(results, name))
        print("  %-14s %d passed, %d failed, %d skipped" % (workflow, passed, failed, skipped))
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + skipped]
    print("tests: %d passed, %d failed, %d skipped" % tuple(totals))
    return 1 if totals[1] else 0


if __name__ == "__main__":
    sys.exit(main())
