#!/usr/bin/env python3
"""Runs a selection of a host build's tests with ctest in a QEMU guest of another Linux kernel.

    run_on_kernel.py SERIES --build DIR [--results DIR] [--junit-to FILE] [CTEST ARGUMENTS...]

SERIES is a kernel series of kernel_package.SUITES (6.1, 6.12). The guest runs ctest in the
build folder DIR (as built on this host, seen through the guest's read-only root) with the
CTEST ARGUMENTS, twice as many tests at once as it has processors, its files in the guest's own
tmpfs. Its JUnit results, its `uname -r`, the log and the folders of its failed cases land in
the results folder (default: DIR/kernel-SERIES/), which the guest has at the same path, so that
a path a failure prints there names its files on the host. The results count only when they
are the package's kernel's (not this host's) and hold a test that ran and passed. --junit-to
copies them to FILE as well, and so does ZYN_TEST_RESULTS, to kernel-SERIES.xml in that folder
(the test command's); where the guest cannot be had here, that file holds the skip and its
reason. Exits with ctest's status in the guest, 0 or 1, 1 when the results do not count, or 99
when the guest could not be had or did not boot.
"""
import os
import shlex
import shutil
import xml.etree.ElementTree as ElementTree

from harness import entry
from harness.cases import GUEST_FAILED_CASES
from kernel import guest
from kernel.kernel_package import SUITES
from kernel.matrix import results_name

RESULTS_VARIABLE = "ZYN_TEST_RESULTS"
SOURCES = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The guest's processors at most: each costs a host thread, beside the other tests. A guest
# takes one for each two cores that this command may use (its affinity, which nproc shows too),
# so that on two cores the two guests leave room for the rest, and on many the two of them,
# which are the longest workflow, take about as many threads as there are cores.
VCPUS = 7
CORES_PER_VCPU = 2
# Tests at once per guest processor: ctest cannot order these tests by their last times (it
# keeps a name only up to its first space), so the longest must not wait for a free slot.
TESTS_PER_VCPU = 2
# The environment the tests start with in the guest, which is the host's root file system.
GUEST_ENVIRONMENT = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "LANG": "C.UTF-8",
    "TMPDIR": "/tmp",
    "XDG_RUNTIME_DIR": "/run/zyn-guest/runtime",
}
# What the guest's script leaves in the results folder besides the failed cases.
JUNIT = "junit.xml"
UNAME = "uname"  # its `uname -r`: the kernel its tests ran on


def default_vcpus():
    return max(1, min(VCPUS, -(-len(os.sched_getaffinity(0)) // CORES_PER_VCPU)))


def guest_script(build, ctest, vcpus, ctest_arguments, results, environment=None):
    """The shell script that runs the tests in the guest and leaves what they gave in `results`
    (the results folder's path, which the guest has as the host does)."""
    def at(name):
        return shlex.quote(os.path.join(results, name))
    lines = ["set -u"]
    lines += ["export %s=%s" % (name, shlex.quote(value))
              for name, value in dict(environment or GUEST_ENVIRONMENT,
                                      **{GUEST_FAILED_CASES: os.path.join(results,
                                                                          "failed-cases")}).items()]
    lines += ['mkdir -m 0700 "$XDG_RUNTIME_DIR"',
              "uname -r > %s" % at(UNAME),
              'echo "guest: uname -r: $(uname -r); up $(cut -d" " -f1 /proc/uptime) s"',
              "cd %s || { echo %s; exit 99; }" % (shlex.quote(build), shlex.quote(
                  guest.SETUP_FAILED + "the build folder %s is not there in the guest" % build)),
              " ".join(shlex.quote(word) for word in [
                  ctest, "--test-dir", build, "--output-on-failure", "--no-tests=error",
                  "-j", str(vcpus * TESTS_PER_VCPU), "--output-junit", os.path.join(results, JUNIT),
                  *ctest_arguments]),
              "status=$?",
              "[ ! -f Testing/Temporary/LastTest.log ] || cp Testing/Temporary/LastTest.log %s/"
              % shlex.quote(results),
              "exit $status"]
    return "\n".join(lines) + "\n"


def delivered(results, release, host_release):
    """What is wrong with the results a guest of the package's kernel `release` left in
    `results`: [] when they are that kernel's, not this host's (`host_release`), and hold at
    least one test that ran and passed."""
    problems = []
    try:
        with open(os.path.join(results, UNAME)) as uname:
            ran_on = uname.read().strip()
    except FileNotFoundError:
        ran_on = None
    if ran_on is None:
        problems.append("no %s: nothing says which kernel ran the tests" % UNAME)
    elif ran_on == host_release:
        problems.append("the tests ran on Linux %s, this host's own kernel, which tells nothing"
                        " of the package's" % ran_on)
    elif ran_on != release:
        problems.append("the tests ran on Linux %s, not on the package's %s" % (ran_on, release))
    try:
        statuses = [case.get("status")
                    for case in ElementTree.parse(os.path.join(results, JUNIT)).iter("testcase")]
    except FileNotFoundError:
        return problems + ["no %s: the guest's ctest left no results" % JUNIT]
    except ElementTree.ParseError as error:
        return problems + ["%s cannot be read: %s" % (JUNIT, error)]
    if not statuses:
        problems.append("%s holds no test" % JUNIT)
    elif "run" not in statuses:
        problems.append("no test of the %d in %s passed (%s)" % (
            len(statuses), JUNIT, ", ".join("%d %s" % (statuses.count(s), s)
                                            for s in sorted(set(statuses)))))
    return problems


def skip_results(missing, series):
    """A JUnit file of one skipped test, the guest that could not be had, with its SKIP line: the
    totals list the series as skipped, and why."""
    suite = ElementTree.Element("testsuite", name=results_name(series), tests="1", failures="0",
                                disabled="0", skipped="1")
    case = ElementTree.SubElement(suite, "testcase", name="the guest of Linux %s" % series,
                                  status="notrun")
    ElementTree.SubElement(case, "skipped", message="Skipped")
    ElementTree.SubElement(case, "system-out").text = missing.line() + "\n"
    return ElementTree.tostring(suite, encoding="unicode", xml_declaration=True) + "\n"


def main():
    parser = entry.arguments(__doc__, ("--build", "the build folder whose tests run"))
    parser.allow_abbrev = False  # a ctest option is never taken for one of these
    parser.add_argument("series", choices=sorted(SUITES))
    parser.add_argument("--results", help="the folder the guest writes (default DIR/kernel-SERIES)")
    parser.add_argument("--junit-to", help="where a copy of the guest's JUnit results goes")
    parser.add_argument("--ctest", default=shutil.which("ctest"), help="the ctest to run")
    parser.add_argument("--vcpus", type=int, default=default_vcpus())
    options, ctest_arguments = parser.parse_known_args()
    build = os.path.abspath(options.build)
    results = os.path.abspath(options.results or os.path.join(build, "kernel-" + options.series))
    # The test command (ZYN_TEST_RESULTS, cmake/run_workflow.cmake) counts the guest's tests as
    # a workflow of their own, kernel-SERIES, and lists their skips.
    copies = [options.junit_to] if options.junit_to else []
    if os.environ.get(RESULTS_VARIABLE):
        copies.append(os.path.join(os.environ[RESULTS_VARIABLE],
                                   results_name(options.series) + ".xml"))
    # Whatever goes wrong before the guest's script has a status is no test's failure.
    try:
        with entry.setting_up("the guest of Linux %s" % options.series):
            if not os.path.exists(os.path.join(build, "CTestTestfile.cmake")):
                raise entry.SetupFailed("%s is no configured build folder with tests" % build)
            script = guest_script(build, os.path.abspath(options.ctest), options.vcpus,
                                  ctest_arguments, results)
            # The sources and the build folder may lie where the guest has a folder of its own,
            # as in /tmp.
            release, status = guest.run(options.series, script, results, options.vcpus,
                                        say=lambda line: print(line, flush=True),
                                        host_folders=[SOURCES, build])
    except entry.NotAvailable as missing:
        for copy in copies:
            with open(copy, "w", encoding="utf-8") as out:
                out.write(skip_results(missing, options.series))
        raise
    problems = delivered(results, release, os.uname().release)
    if problems:
        print("the guest of Linux %s delivered no results of its kernel (ctest's status %d):\n  %s"
              % (options.series, status, "\n  ".join(problems)), flush=True)
        return 1
    for copy in copies:
        shutil.copyfile(os.path.join(results, JUNIT), copy)
    if status == 0:
        return 0
    print("the tests in the guest of Linux %s failed (ctest's status %d); what they kept: %s"
          % (options.series, status, results), flush=True)
    return 1


if __name__ == "__main__":
    entry.main(main)
