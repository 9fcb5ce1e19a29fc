#!/usr/bin/env python3
"""Reads a coverage build as the README shows, gcovr over app/ and adapter/, and fails unless the
report lists every source of those folders with counted lines.

    gcovr_reading.py --source-dir SRC --build-dir BUILD

A build whose objects carry no counters, or whose counters gcovr cannot tie to the sources, gives
a report of no files or too few, and nothing else would notice. gcovr lists a source whose
object was compiled with counters whether or not a test has run it yet, so the check needs no
run of its own. It reads them with the README's command from the source tree (BUILD named
relative to it when it lies inside, as build/coverage does).
"""
import os
import re
import shutil
import subprocess

from harness import entry
from harness.timeouts import COVERAGE_READING

FOLDERS = ["app", "adapter"]
# A file's row of gcovr's text report: its path, its lines, those run, the share, what is missing.
# A path too long for its column stands on a line of its own, and its numbers on the next.
ROW = re.compile(r"^(?P<path>\S+)\s+(?P<lines>\d+)\s+(?P<run>\d+)\s+(?:\d+|--)%", re.MULTILINE)


def sources(source_dir):
    """The sources of FOLDERS that compile to code, as gcovr names them: relative, with '/'."""
    return sorted("%s/%s" % (folder, name) for folder in FOLDERS
                  for name in os.listdir(os.path.join(source_dir, folder)) if name.endswith(".cpp"))


def report_problems(report, wanted):
    """What is wrong with gcovr's text `report` for the sources `wanted`."""
    rows, total = {}, None
    for row in ROW.finditer(re.sub(r"^(\S+)\n(?=\s+\d)", r"\1", report, flags=re.MULTILINE)):
        numbers = (int(row["lines"]), int(row["run"]))
        if row["path"] == "TOTAL":
            total = numbers
        else:
            rows[row["path"]] = numbers
    problems = ["%s is not in the report" % path for path in wanted if path not in rows]
    problems += ["%s has no lines counted" % path for path in wanted
                 if path in rows and rows[path][0] == 0]
    problems += ["%s is in the report, but no source of %s" % (path, " or ".join(FOLDERS))
                 for path in sorted(rows) if path not in wanted and not path.endswith(".h")]
    sums = tuple(map(sum, zip(*rows.values()))) if rows else (0, 0)
    if total is None:
        problems.append("no TOTAL line")
    elif total != sums:
        problems.append("TOTAL says %d lines, %d run; its rows add up to %d, %d" % (*total, *sums))
    return problems


def main():
    parser = entry.arguments(__doc__, "--source-dir", "--build-dir")
    options = parser.parse_args()
    if shutil.which("gcovr") is None:
        raise entry.Missing("gcovr is not installed", "tools/install-deps")
    source_dir = os.path.abspath(options.source_dir)
    build_dir = os.path.relpath(os.path.abspath(options.build_dir), source_dir)
    if build_dir.startswith(os.pardir):
        build_dir = os.path.abspath(options.build_dir)

    command = ["gcovr", "-r", ".", build_dir]
    for folder in FOLDERS:
        command += ["-f", folder + "/"]
    read = subprocess.run(command, cwd=source_dir, capture_output=True, text=True,
                          timeout=COVERAGE_READING)
    print("$ %s\n%s" % (" ".join(command), read.stdout), end="")
    problems = [] if read.returncode == 0 else ["gcovr failed (%d): %s" % (read.returncode,
                                                                           read.stderr.strip())]
    return entry.verdict(problems + report_problems(read.stdout, sources(source_dir)))


if __name__ == "__main__":
    entry.main(main)
