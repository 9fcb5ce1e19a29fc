"""The test harness: what every runner of the project's tests shares, each spelled once.

    facts       the adapter's memory, the tool's messages (its usage text read from its source)
                and sizes, the model's fault table
    timeouts    every limit and poll of the harness, named by what it bounds (those of a run
                from zynrun.limits)
    marks       the marks every process the harness starts carries: the run, the test, ctest's run
    programs    running a program as a case starts it, put together from independent parts
    driver_log  the one parser of what the platforms log: the drivers' logs, Wine's trace of opens
    host_rig    the Linux rig: the host build's tool against zyn-adapter-sim in a private folder
                tree, the one owner of the servers started there (zynrun.host, .processes)
    wine_rig    the Windows rig: ZynMemDump.exe under Wine against zynsim.sys, a kernel service
                in a Wine session (zynrun.wine, .zynsim), with a case's faults and logs
    cases       a case: the keys it may have (their meanings and forms, the check every table
                passes), its run and its check (whole stdout, status, files, what the stand-in saw),
                and a table's cases run in one session of a rig
    cli         the runners' arguments: the rig they name, and the programs it runs
    entry       a runner's report and end: its lines, the guard against an unexpected error, and
                its status (passed, failed, skipped and why, or a set-up that failed)
    folders     where the folders of sockets and those a second user must reach are made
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
