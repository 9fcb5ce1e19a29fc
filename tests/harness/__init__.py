"""The test harness: what every runner of the project's tests shares, each spelled once.

The modules that every case runs through, each of one job:

    cases       a case: the keys it may have (their meanings and forms, the check every table
                passes), its run on the rig a runner's arguments name, and its check (whole
                stdout, status, files, and what the platform logged of its opens and requests)
    programs    a program as the harness starts it: marked as the run's (the run, the test,
                ctest's run), put together from independent parts, stopped and waited for
    entry       a runner's report and end: its lines, the guard against an unexpected error, and
                its status (passed, failed, skipped and why, or a set-up that failed)
    facts       the adapter's memory, the tool's messages (its usage text read from its source)
                and sizes, the model's fault table
    timeouts    every limit and poll of the harness, named by what it bounds (those of a run
                from zynrun.limits)

The rigs, one for each platform, and what they share:

    host_rig    the Linux rig: the host build's tool against zyn-adapter-sim in a private folder
                tree, the one owner of the servers started there (zynrun.host, .processes)
    wine_rig    the Windows rig: ZynMemDump.exe under Wine against zynsim.sys, a kernel service
                in a Wine session (zynrun.wine, .zynsim), with a case's faults and logs
    folders     where the folders of sockets and those a second user must reach are made, and
                which of them a runner ended by SIGKILL left

Beside them:

    leftovers   `python3 -m harness.leftovers`: fails while a process a runner started still runs
    presets     CMakePresets.json as the test command reads it: workflows, inherited cache variables

A rig is what a case runs on: the tool under test and the stand-in that serves its adapter, on
one platform. Runners import the package as `harness`: CTest and the scripts put tests/ on
PYTHONPATH. The rigs build on the product's run module, tools/zynrun/ (starting a stand-in,
running the tool there, stopping what was started), which the demos and the benchmark use too:
importing the harness makes it importable, and it imports nothing of the tests.
"""
import os
import sys

_RUN_MODULE_PARENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
if os.path.abspath(_RUN_MODULE_PARENT) not in map(os.path.abspath, sys.path):
    sys.path.insert(1, os.path.abspath(_RUN_MODULE_PARENT))
