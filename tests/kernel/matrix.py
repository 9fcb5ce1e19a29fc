#!/usr/bin/env python3
"""The kernel matrix: every kernel series whose guest runs the kernel-facing tests, and the
name of each one's results in the test command's totals. kernel_package.SUITES is the one list:
CMake registers a test for each series it holds (run as a script, this prints them, one a line),
and the totals require each series' results.
"""
from kernel.kernel_package import SUITES

# The cache option that registers the matrix's tests in a build (CMakeLists.txt): the workflow
# whose configure preset turns it on delivers the results of every series.
OPTION = "ZYN_KERNEL_MATRIX"
SERIES = sorted(SUITES, key=lambda series: tuple(int(part) for part in series.split(".")))


def results_name(series):
    """The name of a series' results: a workflow of its own in the totals, kernel-SERIES.xml."""
    return "kernel-" + series


if __name__ == "__main__":
    print("\n".join(SERIES))
