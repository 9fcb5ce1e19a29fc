"""The runners' shared arguments: which platform's rig, the programs it runs, and which part of
the cases."""
import argparse
import os

from harness.cases import PLATFORMS
from harness.entry import programs_built
from harness.host_rig import HostRig
from harness.wine_rig import WineRig
from zynrun.wine import ARCHES


def add_rig_arguments(parser):
    parser.add_argument("--platform", choices=PLATFORMS, default="linux")
    parser.add_argument("--tool", help="the ZynMemDump binary (ZynMemDump.exe for windows)")
    parser.add_argument("--sim", help="linux: the zyn-adapter-sim binary")
    parser.add_argument("--pause-library",
                        help="linux: the library that stops a run at a point (cases with a pause)")
    parser.add_argument("--driver-dir", help="windows: the folder with zynsim.sys and zynxfer.dll")
    parser.add_argument("--wine-arch", choices=ARCHES, default="win32",
                        help="windows: the prefix's architecture (win64: the 64-bit driver's folder)")


def part_of(text):
    """K/N as (K, N), for 1 <= K <= N."""
    k, slash, n = text.partition("/")
    if not (slash and k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise argparse.ArgumentTypeError("not K/N with 1 <= K <= N: %r" % text)
    return int(k), int(n)


def part_cases(cases, k, n):
    """The K-th of N parts of the cases: every N-th case from the K-th on, so that long cases
    that stand together in a table (one group's, say) spread over the parts. Every case is in
    exactly one part, and the parts' sizes differ by one at most."""
    return cases[k - 1::n]


def where_from_arguments(options):
    """Where the rig the arguments name runs, its `where`, without making it: a listing needs
    no programs."""
    rig = HostRig if options.platform == HostRig.platform else WineRig
    return rig.where_in(options.wine_arch)


def rig_from_arguments(parser, options, progress=None):
    """The rig the arguments name (NotAvailable when its platform is missing here)."""
    if options.tool is None:
        parser.error("--tool is needed")
    if options.platform == "linux":
        if options.sim is None:
            parser.error("--sim is needed for linux")
        pause = options.pause_library and os.path.abspath(options.pause_library)
        programs_built(options.tool, options.sim, *filter(None, [pause]))
        return HostRig(os.path.abspath(options.tool), os.path.abspath(options.sim), pause)
    if options.driver_dir is None:
        parser.error("--driver-dir is needed for windows")
    programs_built(options.tool)
    return WineRig(os.path.abspath(options.tool), os.path.abspath(options.driver_dir),
                   arch=options.wine_arch, progress=progress)

