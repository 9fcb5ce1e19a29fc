#!/usr/bin/env python3
"""The test command's view of its workflows, from the steps files that cmake/run_workflow.cmake
writes into the run's results folder (NAME.steps: "start TYPE EPOCH", "took TYPE SECONDS",
"ended passed|failed"):

  workflow_progress.py watch SECONDS FOLDER   every SECONDS, until ended: which workflows run,
                                              each one's step and time, and how many ended
  workflow_progress.py table FOLDER           each workflow's configure, build and test times
"""
import os
import sys
import time

STEPS = ("configure", "build", "test")


def read_steps(path):
    """{"started": {type: epoch}, "took": {type: seconds}, "ended": None | "passed" | "failed"}"""
    steps = {"started": {}, "took": {}, "ended": None}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "start":
                steps["started"][words[1]] = int(words[2])
            elif len(words) == 3 and words[0] == "took":
                steps["took"][words[1]] = int(words[2])
            elif len(words) == 2 and words[0] == "ended":
                steps["ended"] = words[1]
    return steps


def workflows(folder):
    """{workflow: its steps}, for each workflow that has begun."""
    found = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".steps"):
            try:
                found[name[:-len(".steps")]] = read_steps(os.path.join(folder, name))
            except OSError:
                continue
    return found


def progress_line(found, now, since):
    running = []
    for name, steps in found.items():
        if steps["ended"] is None and steps["started"]:
            step = max(steps["started"], key=steps["started"].get)
            begun = min(steps["started"].values())
            running.append("%s %s %d s (%d s in all)" % (name, step, now - steps["started"][step],
                                                          now - begun))
    ended = [name for name, steps in found.items() if steps["ended"] is not None]
    failed = [name for name, steps in found.items() if steps["ended"] == "failed"]
    return "[%d s] running: %s; %d ended%s" % (
        now - since, ", ".join(running) or "none", len(ended),
        " (failed: %s)" % ", ".join(failed) if failed else "")


def watch(every, folder):
    """Prints a progress line every `every` seconds; ends when its parent has."""
    since = time.time()
    parent = os.getppid()
    while True:
        time.sleep(every)
        if os.getppid() != parent:
            return
        print(progress_line(workflows(folder), int(time.time()), since), flush=True)


def table(folder):
    found = workflows(folder)
    print("%-14s %10s %10s %10s %10s" % ("workflow", *STEPS, "all"))
    for name, steps in found.items():
        cells = ["%d s" % steps["took"][step] if step in steps["took"] else "-" for step in STEPS]
        print("%-14s %10s %10s %10s %10s%s" % (name, *cells, "%d s" % sum(steps["took"].values()),
                                              "" if steps["ended"] == "passed" else "  failed"))


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "watch" and arguments[1].isdigit():
        watch(int(arguments[1]), arguments[2])
    elif len(arguments) == 2 and arguments[0] == "table":
        table(arguments[1])
    else:
        sys.exit(__doc__.rstrip())


if __name__ == "__main__":
    main(sys.argv[1:])
