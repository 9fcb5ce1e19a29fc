#!/usr/bin/env python3
"""The fault matrix's groups against the tests a build folder registers for them: every group
that the matrix lists for a platform (fault_matrix.py --groups) is one CTest test whose name is
PREFIX and the group, and no such test is there for a group the matrix does not list.

    registered_groups_test.py --ctest CTEST --build-dir DIR [--config C] --prefix PREFIX
                              -- LISTING ARGUMENTS...
"""
import argparse
import subprocess
import sys

from harness import entry
from harness.entry import Report
from harness.registered_test import registered
from harness.timeouts import SELF_TEST_STEP


def main():
    parser = entry.arguments(__doc__, ("--ctest", "the ctest program"),
                             ("--build-dir", "the build folder whose tests are checked"),
                             ("--prefix", "the start of each group's test name"))
    parser.add_argument("--config", help="the configuration, in a multi-config build folder")
    parser.add_argument("listing", nargs=argparse.REMAINDER,
                        help="after --: the matrix's listing of the groups and its arguments")
    options = parser.parse_args()
    listing = options.listing[1:] if options.listing[:1] == ["--"] else options.listing
    if not listing:
        parser.error("no listing of the groups after --")
    with entry.setting_up("the matrix's listing of its groups"):
        listed = subprocess.run([sys.executable, *listing], capture_output=True, text=True,
                                check=True, timeout=SELF_TEST_STEP).stdout.split()
    tests = [name[len(options.prefix):] for name in registered(options)
             if name.startswith(options.prefix)]
    report = Report("the fault matrix's groups as tests")
    report.add("the matrix lists groups", [] if listed else ["%s listed none" % " ".join(listing)])
    for group in sorted(set(listed) | set(tests)):
        problems = []
        if group not in tests:
            problems.append("no test %r: the group does not run here" % (options.prefix + group))
        if group not in listed:
            problems.append("a test %r, and the matrix has no such group here"
                            % (options.prefix + group))
        report.add("group " + group, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
