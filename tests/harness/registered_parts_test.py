#!/usr/bin/env python3
"""A table that runs in parts against the tests a build folder registers for them: the tests
whose names start with PREFIX each run the table's runner with --part K/N, for one N and every K
from 1 to N once, and the cases that their parts list (the runner's LISTING option, --list by
default) are together the cases that the runner lists without --part, each in exactly one part.

    registered_parts_test.py --ctest CTEST --build-dir DIR [--config C] --prefix PREFIX
                             [--listing LISTING]
"""
import collections
import os
import subprocess

from harness import entry
from harness.entry import Report
from harness.registered_test import properties_of, registered_tests
from harness.timeouts import SELF_TEST_STEP


def listed(command, listing, env):
    """The cases that `command`, a runner's, lists with its option `listing`, one a line."""
    with entry.setting_up("the listing of %s" % " ".join(command[-2:])):
        return subprocess.run(command + [listing], env=env, capture_output=True, text=True,
                              check=True, timeout=SELF_TEST_STEP).stdout.splitlines()


def environment_of(test):
    """The environment the test runs in: ours with its ENVIRONMENT property set (PYTHONPATH)."""
    environment = properties_of(test).get("ENVIRONMENT", [])
    return dict(os.environ, **dict(v.split("=", 1) for v in environment))


def part_problems(tests, listing):
    """What is wrong with the parts the tests run, against the cases their runner lists whole."""
    parts, problems = {}, []
    numbers = set()
    whole_run = None  # the command of the first part without its --part, and its environment
    for test in tests:
        command = test["command"]
        if command.count("--part") != 1:
            problems.append("%r runs no single --part" % test["name"])
            continue
        at = command.index("--part")
        k, _, n = command[at + 1].partition("/")
        numbers.add(int(n))
        if int(k) in parts:
            problems.append("part %s is run twice" % k)
        env = environment_of(test)
        parts[int(k)] = listed(command, listing, env)
        whole_command = command[:at] + command[at + 2:]
        if whole_run is None:
            whole_run = (whole_command, env)
        elif whole_command != whole_run[0]:
            problems.append("%r runs another table" % test["name"])
    if not parts:
        return ["no test here runs a part"]
    whole_command, whole_env = whole_run
    whole = listed(whole_command, listing, whole_env)
    if len(numbers) != 1:
        return problems + ["the parts are of different counts: %s" % sorted(numbers)]
    n = numbers.pop()
    missing = sorted(set(range(1, n + 1)) - set(parts))
    if missing or len(parts) != n:
        problems.append("of %d parts, %d are run; missing: %s" % (n, len(parts), missing))
    if not whole:
        problems.append("the table lists no case")
    held = collections.Counter(case for cases in parts.values() for case in cases)
    for case in whole:
        if held[case] != 1:
            problems.append("%r is in %d parts" % (case, held[case]))
    for case in sorted(set(held) - set(whole)):
        problems.append("%r is in a part and not in the table" % case)
    return problems


def main():
    parser = entry.arguments(__doc__, ("--ctest", "the ctest program"),
                             ("--build-dir", "the build folder whose tests are checked"),
                             ("--prefix", "the start of each part's test name"))
    parser.add_argument("--config", help="the configuration, in a multi-config build folder")
    parser.add_argument("--listing", default="--list",
                        help="the runner's option that prints the names of the cases it runs")
    options = parser.parse_args()
    tests = [test for test in registered_tests(options) if test["name"].startswith(options.prefix)]
    report = Report("the parts of a runner's cases as tests")
    report.add("the tests %r hold every case their runner lists in exactly one part"
               % options.prefix,
               part_problems(tests, options.listing))
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
