"""The runners' shared arguments: which platform's driver, and the programs it runs."""
import os

from harness.case_keys import PLATFORMS
from harness.cases import FailedCases, Report, run_case
from harness.host import HostDriver
from harness.wine import ARCHES, WineDriver


def add_driver_arguments(parser):
    parser.add_argument("--platform", choices=PLATFORMS, default="linux")
    parser.add_argument("--tool", "--exe", dest="tool",
                        help="the ZynMemDump binary (ZynMemDump.exe for windows)")
    parser.add_argument("--sim", help="linux: the zyn-adapter-sim binary")
    parser.add_argument("--pause-library",
                        help="linux: the library that stops a run at a point (cases with a pause)")
    parser.add_argument("--driver-dir", help="windows: the folder with zynsim.sys and zynxfer.dll")
    parser.add_argument("--wine-arch", choices=ARCHES, default="win32",
                        help="windows: the prefix's architecture (win64: the 64-bit driver's folder)")


def driver_from_arguments(parser, options, progress=None):
    """The driver the arguments name (NotAvailable when its platform is missing here)."""
    if options.tool is None:
        parser.error("--tool is needed")
    if options.platform == "linux":
        if options.sim is None:
            parser.error("--sim is needed for linux")
        pause = options.pause_library and os.path.abspath(options.pause_library)
        return HostDriver(os.path.abspath(options.tool), os.path.abspath(options.sim), pause)
    if options.driver_dir is None:
        parser.error("--driver-dir is needed for windows")
    return WineDriver(os.path.abspath(options.tool), os.path.abspath(options.driver_dir),
                      arch=options.wine_arch, progress=progress)


def run_cases(driver, cases, test):
    """Runs the cases in one session of the driver, reporting each (a failed one kept as the
    test named `test` keeps it); returns the exit status."""
    report = Report(driver.where)
    failed = FailedCases(driver, test)
    with driver.session():
        for case in cases:
            report.add(case["name"], *run_case(case, driver, failed))
    return report.finish()
