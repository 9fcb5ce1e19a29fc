#!/usr/bin/env python3
"""The tests as CTest has them registered in a build folder: every harness test carries its name
for what it starts, reports a skip as a skip, and requires the leftovers check, so that any
selection of them (a bare `ctest -R ...` too) ends with that check; every GoogleTest binary's
tests are listed whatever GTEST_FILTER the environment holds."""
import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile

from harness import entry
from harness.entry import Report
from harness.programs import TEST_NAME
from harness.timeouts import SELF_TEST_STEP

FIXTURE = "zyn_harness_leftovers"  # harness.cmake's ZYN_HARNESS_FIXTURE
SELECTIONS = ["^faults: ", "^e2e: ", "^standin: ", "^case keys: "]


TEST_FILE = "CTestTestfile.cmake"
TEST_LOG = os.path.join("Testing", "Temporary", "LastTest.log")


def registered(options, *selection):
    """{test name: {property: value}} of the tests ctest would run with `selection`."""
    return {test["name"]: properties_of(test) for test in registered_tests(options, *selection)}


def properties_of(test):
    """{property: value} of a test as registered_tests gives it."""
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def registered_tests(options, *selection):
    """The tests ctest would run with `selection`, as `ctest --show-only=json-v1` gives each (its
    name, command and properties). They are listed from a copy of the build folder's test
    files: a listing writes a test log of its own (TEST_LOG), which in the build folder would
    replace the log of the ctest that runs this check, or of another running there meanwhile."""
    with tempfile.TemporaryDirectory(prefix="zyn-listing-") as copy:
        for folder, _, names in os.walk(options.build_dir):
            if TEST_FILE in names:
                inside = os.path.join(copy, os.path.relpath(folder, options.build_dir))
                os.makedirs(inside, exist_ok=True)
                shutil.copy(os.path.join(folder, TEST_FILE), inside)
        command = [options.ctest, "-N", "--show-only=json-v1", *selection]
        if options.config:
            command += ["-C", options.config]
        listed = subprocess.run(command, cwd=copy, capture_output=True, text=True,
                                check=True, timeout=SELF_TEST_STEP)
    return json.loads(listed.stdout)["tests"]


def listing_keeps_log(options):
    """What is wrong when the tests of a small build folder of this check's own, with a test log
    from an earlier run, are listed: the log must stay as it was, and the listing hold the
    folder's tests, its subfolder's too."""
    kept = b"the log of a ctest that runs in this folder\n"
    with tempfile.TemporaryDirectory(prefix="zyn-build-") as build:
        os.makedirs(os.path.join(build, "sub"))
        os.makedirs(os.path.join(build, os.path.dirname(TEST_LOG)))
        with open(os.path.join(build, TEST_FILE), "w") as f:
            f.write('add_test(top /bin/true)\nsubdirs("sub")\n')
        with open(os.path.join(build, "sub", TEST_FILE), "w") as f:
            f.write("add_test(inner /bin/true)\n")
        with open(os.path.join(build, TEST_LOG), "wb") as f:
            f.write(kept)
        listed = registered(argparse.Namespace(ctest=options.ctest, build_dir=build, config=None))
        with open(os.path.join(build, TEST_LOG), "rb") as f:
            log = f.read()
    problems = [] if sorted(listed) == ["inner", "top"] else ["listed %r" % sorted(listed)]
    return problems + ([] if log == kept else ["%s now holds %r" % (TEST_LOG, log[:200])])


def harness_tests(tests):
    return {name: props for name, props in tests.items()
            if any(v.startswith(TEST_NAME + "=") for v in props.get("ENVIRONMENT", []))}


# A listing script's name: NAME_include.cmake, or in a multi-config build one per configuration,
# NAME_include-CONFIG.cmake.
LISTING_NAME = re.compile(r"_include(?:-(?P<config>[^.]+))?\.cmake$")


def gtest_listings(build_dir, config):
    """The scripts by which CTest lists a GoogleTest binary's tests of `config` when it runs
    (CMake's gtest_discover_tests, DISCOVERY_MODE PRE_TEST)."""
    found = []
    for folder, _, names in os.walk(build_dir):
        for name in names:
            named = LISTING_NAME.search(name)
            if named is None or named.group("config") not in (None, config):
                continue
            with open(os.path.join(folder, name)) as f:
                if "gtest_discover_tests_impl" in f.read():
                    found.append(os.path.join(folder, name))
    return sorted(found)


def listed_by(cmake, listing, env):
    """How many tests `listing` gives with `env`, listed afresh into a file of its own (the build
    folder's own list is left as it is)."""
    with open(listing) as f:
        script = f.read()
    listed = re.search(r"CTEST_FILE \[==\[(.*?)\]==\]", script).group(1)
    entry.programs_built(re.search(r"TEST_EXECUTABLE \[==\[(.*?)\]==\]", script).group(1))
    with tempfile.TemporaryDirectory(prefix="zyn-listing-") as folder:
        fresh = os.path.join(folder, "tests.cmake")
        # Lists into `fresh`, which does not exist yet, and stops before adding the tests
        # (add_test is not a command of a script). As a script of its own, CMake's module
        # would list once more with nothing given: it is included as under ctest.
        script = "unset(CMAKE_SCRIPT_MODE_FILE)\n" + script.replace(
            'include("%s")' % listed, "").replace(listed, fresh)
        with open(os.path.join(folder, "list.cmake"), "w") as f:
            f.write(script)
        subprocess.run([cmake, "-P", os.path.join(folder, "list.cmake")], env=env, check=True,
                       capture_output=True, timeout=SELF_TEST_STEP)
        with open(fresh) as f:
            return f.read().count("add_test(")


def main():
    parser = entry.arguments(__doc__, ("--ctest", "the ctest program"),
                             ("--build-dir", "the build folder whose tests are checked"))
    parser.add_argument("--config", help="the configuration, in a multi-config build folder")
    parser.add_argument("--cmake", default="cmake", help="the cmake program")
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
    listings = gtest_listings(options.build_dir, options.config)
    report.add("GoogleTest binaries are listed when ctest runs",
               [] if listings else ["no listing script in %s" % options.build_dir])
    for listing in listings:
        whole = listed_by(options.cmake, listing, dict(os.environ, GTEST_FILTER="*"))
        filtered = listed_by(options.cmake, listing, dict(os.environ, GTEST_FILTER="nomatch"))
        report.add("%s lists every test whatever GTEST_FILTER says" % os.path.basename(listing),
                   [] if whole and filtered == whole else [
                       "%d tests listed, %d with GTEST_FILTER=nomatch" % (whole, filtered)])
    for selection in SELECTIONS:
        chosen = registered(options, "-R", selection)
        problems = [] if set(cleanups) <= set(chosen) else [
            "ctest -R %r runs %d tests but not the leftovers check" % (selection, len(chosen))]
        if not harness_tests(chosen):
            problems.append("ctest -R %r selects no harness test" % selection)
        report.add("ctest -R %r ends with the leftovers check" % selection, problems)
    report.add("listing the tests leaves the build folder's test log as it was",
               listing_keeps_log(options))
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
