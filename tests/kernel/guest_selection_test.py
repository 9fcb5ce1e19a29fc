#!/usr/bin/env python3
"""What a guest of the kernel matrix runs, as ctest lists it for the guests' selection in the
kernels build: every guest batch, each fault group and each kind of test the selection names,
and no guest test. A selection that silently lost a part (a label filter that also drops the
batches, a group renamed) would still pass in the guests, whose tests are then fewer."""
import argparse

from harness import entry
from harness.entry import Report
from harness.registered_test import registered

BATCH_LABEL = "guest-batch"
GUEST_LABEL = "guest"


def main():
    parser = entry.arguments(__doc__, ("--ctest", "the ctest program"),
                             ("--build-dir", "the kernels build folder"))
    parser.add_argument("--config", help="the configuration, in a multi-config build folder")
    parser.add_argument("--test", action="append", default=[],
                        help="a test the selection must hold (given again, each)")
    parser.add_argument("--prefix", action="append", default=[],
                        help="a start of test names the selection must hold one of at least")
    parser.add_argument("selection", nargs=argparse.REMAINDER,
                        help="-- and the ctest arguments that select the guests' tests")
    options = parser.parse_args()
    selection = options.selection[1:] if options.selection[:1] == ["--"] else options.selection
    report = Report("the guests' selection")
    chosen = registered(options, *selection)
    batches = registered(options, "-L", "^%s$" % BATCH_LABEL)
    report.add("the kernels build has guest batches",
               [] if batches else ["no test is labelled %s" % BATCH_LABEL])
    report.add("every guest batch is selected",
               ["not selected: %s" % name for name in sorted(set(batches) - set(chosen))])
    report.add("no guest runs a guest",
               ["selected: %s" % name for name, props in sorted(chosen.items())
                if GUEST_LABEL in props.get("LABELS", [])])
    for name in options.test:
        report.add("%s is selected" % name, [] if name in chosen else ["it is not"])
    for prefix in options.prefix:
        report.add("a test %s... is selected" % prefix,
                   [] if any(name.startswith(prefix) for name in chosen) else ["none is"])
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
