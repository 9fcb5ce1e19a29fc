#!/usr/bin/env python3
"""Runs the end-to-end case table against the real ZynMemDump and a simulated adapter.

Each case gets a folder of its own: the tool runs there with the case's arguments while the
case's adapter instances are served, and then its whole standard output, its exit status and
every file the case names are compared byte for byte (tests/harness/cases.py).

The host platform ("linux") runs the host build against zyn-adapter-sim. The "windows" platform
runs the Windows build under Wine against the stand-in kernel driver zynsim.sys, all cases in
one Wine session, in a 32-bit prefix (--wine-arch win32) or in a 64-bit one (win64), where the
32-bit program runs under WoW64 and the driver must be the 64-bit build. `--part K/N` takes every
N-th case of the table from the K-th on, so that a table under Wine runs as N tests at once, each
in a session of its own, and its long cases spread over them.
"""
import os

from harness import entry
from harness.cases import UnknownInCase, add_rig_arguments, load_cases, part_cases, part_of, \
    rig_from_arguments, run_cases


def main():
    parser = entry.arguments(__doc__)
    add_rig_arguments(parser)
    parser.add_argument("--cases", default=os.path.join(os.path.dirname(__file__), "cases.json"))
    parser.add_argument("--only", action="append", metavar="NAME",
                        help="run just the case of this name (given again, those cases, each a"
                             " test of its own)")
    parser.add_argument("--list", action="store_true",
                        help="print the names of the cases that apply on --platform, one a line,"
                             " and stop")
    parser.add_argument("--check", action="store_true",
                        help="check every case's keys and values, on every platform, and stop")
    parser.add_argument("--part", type=part_of, metavar="K/N",
                        help="only every N-th case from the K-th on (with --list too)")
    options = parser.parse_args()

    try:
        cases = load_cases(options.cases, options.platform)
    except UnknownInCase as unknown:
        print(unknown)
        return 1
    if options.check:
        print("%s: every case's keys and values are known" % options.cases)
        return 0
    test = "e2e"
    if options.part is not None:
        cases = part_cases(cases, *options.part)
        test += " part %d of %d" % options.part  # each part keeps its own failed cases
    if options.list:
        with entry.listing():
            print("\n".join(c["name"] for c in cases))
        return 0
    tests = [(test, cases)]
    if options.only is not None:
        by_name = {c["name"]: c for c in cases}
        unknown = [name for name in options.only if name not in by_name]
        if unknown:
            print("no case named %s" % ", ".join(map(repr, unknown)))
            return 2
        tests = [(test + " " + name, [by_name[name]]) for name in options.only]
    return run_cases(rig_from_arguments(parser, options), tests)


if __name__ == "__main__":
    entry.main(main)
