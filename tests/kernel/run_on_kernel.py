#!/usr/bin/env python3
"""Runs a selection of a host build's tests with ctest in a QEMU guest of another Linux kernel.

    run_on_kernel.py SERIES --build DIR [--results DIR] [--junit-to FILE] [CTEST ARGUMENTS...]

SERIES is a kernel series of kernel_package.SUITES (6.1, 6.12). The guest runs ctest in the
build folder DIR (as built on this host, seen through the guest's read-only root) with the
CTEST ARGUMENTS, twice as many tests at once as it has processors, its files in the guest's own
tmpfs. Its JUnit results, the log and the folders of failed cases come back to the results
folder (default: DIR/kernel-SERIES/); --junit-to copies the results to FILE as well, and so
does ZYN_TEST_RESULTS, to kernel-SERIES.xml in that folder (the test command's). Exits with
ctest's status in the guest, 0 or 1, or 99 when the guest could not be had or did not boot.
"""
import os
import shlex
import shutil

from harness import entry
from kernel import guest
from kernel.kernel_package import SUITES

RESULTS_VARIABLE = "ZYN_TEST_RESULTS"
SOURCES = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The guest's processors: emulated ones each cost a host thread, beside the other tests.
VCPUS = 4
# Tests at once per guest processor: most of a test's time is waits, and ctest cannot order
# these tests by their last times (it keeps a name only up to its first space), so the longest
# must not wait for a free slot.
TESTS_PER_VCPU = 2
# The environment the tests start with in the guest, which is the host's root file system.
GUEST_ENVIRONMENT = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "LANG": "C.UTF-8",
    "TMPDIR": "/tmp",
    "XDG_RUNTIME_DIR": "/run/zyn-guest/runtime",
}


def guest_script(build, ctest, vcpus, ctest_arguments):
    results = guest.GUEST_RESULTS
    lines = ["set -u"]
    lines += ["export %s=%s" % (name, shlex.quote(value))
              for name, value in GUEST_ENVIRONMENT.items()]
    lines += ['mkdir -m 0700 "$XDG_RUNTIME_DIR"',
              'echo "guest: uname -r: $(uname -r)"',
              "cd %s || { echo %s; exit 99; }" % (shlex.quote(build), shlex.quote(
                  guest.SETUP_FAILED + "the build folder %s is not there in the guest" % build)),
              " ".join(shlex.quote(word) for word in [
                  ctest, "--test-dir", build, "--output-on-failure", "-j", str(vcpus * TESTS_PER_VCPU),
                  "--output-junit", results + "/junit.xml", *ctest_arguments]),
              "status=$?",
              "[ ! -d failed-cases ] || cp -a failed-cases %s/" % results,
              "[ ! -f Testing/Temporary/LastTest.log ] || cp Testing/Temporary/LastTest.log %s/"
              % results,
              "exit $status"]
    return "\n".join(lines) + "\n"


def main():
    parser = entry.arguments(__doc__, ("--build", "the build folder whose tests run"))
    parser.allow_abbrev = False  # a ctest option is never taken for one of these
    parser.add_argument("series", choices=sorted(SUITES))
    parser.add_argument("--results", help="the folder the guest writes (default DIR/kernel-SERIES)")
    parser.add_argument("--junit-to", help="where a copy of the guest's JUnit results goes")
    parser.add_argument("--ctest", default=shutil.which("ctest"), help="the ctest to run")
    parser.add_argument("--vcpus", type=int, default=VCPUS)
    options, ctest_arguments = parser.parse_known_args()
    build = os.path.abspath(options.build)
    results = os.path.abspath(options.results or os.path.join(build, "kernel-" + options.series))
    # Whatever goes wrong before the guest's script has a status is no test's failure.
    with entry.setting_up("the guest of Linux %s" % options.series):
        if not os.path.exists(os.path.join(build, "CTestTestfile.cmake")):
            raise entry.SetupFailed("%s is no configured build folder with tests" % build)
        script = guest_script(build, os.path.abspath(options.ctest), options.vcpus,
                              ctest_arguments)
        # The sources and the build folder may lie where the guest has a folder of its own,
        # as in /tmp.
        status = guest.run(options.series, script, results, options.vcpus,
                           say=lambda line: print(line, flush=True), host_folders=[SOURCES, build])
    junit = os.path.join(results, "junit.xml")
    # The test command (ZYN_TEST_RESULTS, cmake/run_workflow.cmake) counts the guest's tests as
    # a workflow of their own, kernel-SERIES, and lists their skips.
    copies = [options.junit_to] if options.junit_to else []
    if os.environ.get(RESULTS_VARIABLE):
        copies.append(os.path.join(os.environ[RESULTS_VARIABLE], "kernel-%s.xml" % options.series))
    for copy in copies:
        if os.path.exists(junit):
            shutil.copyfile(junit, copy)
    if status == 0:
        return 0
    print("the tests in the guest of Linux %s failed (ctest's status %d); what they kept: %s"
          % (options.series, status, results), flush=True)
    return 1


if __name__ == "__main__":
    entry.main(main)
