#!/usr/bin/env python3
"""Adds up the tests that the workflows' test steps ran, from the junit.xml each writes.

    tools/test_totals.py BUILD_DIR...

Prints a line per build folder and then the total, as "tests: N passed, N failed, N skipped",
so that a log of the test command shows how many tests really ran, and how many were skipped
for want of something here (Wine, root). A folder without junit.xml ran no test step and is
left out. The exit status is 1 when any test failed.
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
    totals = [0, 0, 0]
    for build in sys.argv[1:]:
        junit = os.path.join(build, "junit.xml")
        if not os.path.exists(junit):
            continue
        passed, failed, skipped = counts(junit)
        print("  %-14s %d passed, %d failed, %d skipped"
              % (os.path.basename(os.path.normpath(build)), passed, failed, skipped))
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + skipped]
    print("tests: %d passed, %d failed, %d skipped" % tuple(totals))
    return 1 if totals[1] else 0


if __name__ == "__main__":
    sys.exit(main())
