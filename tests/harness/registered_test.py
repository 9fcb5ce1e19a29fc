#!/usr/bin/env python3
"""The harness tests as CTest has them registered in a build folder: every one carries its name
for what it starts, reports a skip as a skip, and requires the leftovers check, so that any
selection of them (a bare `ctest -R ...` too) ends with that check."""
import json
import subprocess

from harness import entry
from harness.cases import Report
from harness.marks import TEST_NAME

FIXTURE = "zyn_harness_leftovers"  # harness.cmake's ZYN_HARNESS_FIXTURE
SELECTIONS = ["^faults: ", "^e2e: ", "^standin: ", "^cases: "]


def registered(options, *selection):
    """{test name: {property: value}} of the tests ctest would run with `selection`."""
    command = [options.ctest, "-N", "--show-only=json-v1", *selection]
    if options.config:
        command += ["-C", options.config]
    listed = subprocess.run(command, cwd=options.build_dir, capture_output=True, text=True,
                            check=True, timeout=120)
    return {test["name"]: {p["name"]: p["value"] for p in test.get("properties", [])}
            for test in json.loads(listed.stdout)["tests"]}


def harness_tests(tests):
    return {name: props for name, props in tests.items()
            if any(v.startswith(TEST_NAME + "=") for v in props.get("ENVIRONMENT", []))}


def main():
    parser = entry.arguments(__doc__, ("--ctest", "the ctest program"),
                             ("--build-dir", "the build folder whose tests are checked"))
    parser.add_argument("--config", help="the configuration, in a multi-config build folder")
    options = parser.parse_args()
    report = Report("the registered tests")
    tests = registered(options)
    cleanups = [name for name, props in tests.items()
                if FIXTURE in props.get("FIXTURES_CLEANUP", [])]
    report.add("one test is the leftovers check's clean-up",
               [] if len(cleanups) == 1 else ["the clean-ups of %s: %r" % (FIXTURE, cleanups)])
    harness = harness_tests(tests)
    report.add("harness tests are registered", [] if harness else ["none has %s" % TEST_NAME])
    for name, props in sorted(harness.items()):
        problems = []
        if FIXTURE not in props.get("FIXTURES_REQUIRED", []):
            problems.append("it does not require the fixture %s" % FIXTURE)
        if props.get("SKIP_RETURN_CODE") != entry.SKIPPED:
            problems.append("its SKIP_RETURN_CODE is %r, want %d"
                            % (props.get("SKIP_RETURN_CODE"), entry.SKIPPED))
        report.add(name, problems)
    for selection in SELECTIONS:
        chosen = registered(options, "-R", selection)
        problems = [] if set(cleanups) <= set(chosen) else [
            "ctest -R %r runs %d tests but not the leftovers check" % (selection, len(chosen))]
        if not harness_tests(chosen):
            problems.append("ctest -R %r selects no harness test" % selection)
        report.add("ctest -R %r ends with the leftovers check" % selection, problems)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
