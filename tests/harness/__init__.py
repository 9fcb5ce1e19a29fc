"""The test harness: what every runner of the project's tests shares, each spelled once.

    facts       the adapter's memory, the tool's messages and sizes, the model's fault table
    programs    running a program as a case starts it; the servers a check starts, ended by one owner
    driver_log  the one parser of the drivers' logs
    host        the Linux driver: zyn-adapter-sim in a private device folder
    wine        the Wine session (one owner that ends every server it started) and its driver
    case_keys   the keys a case may have, their meanings and forms: the check every table passes
    cases       one case run and checked (whole stdout, status, files, what the driver saw); the report
    cli         the runners' arguments, their drivers and the one rule for "not available here"
    leftovers   `python3 -m harness.leftovers`: fails while a process a runner started still runs

Runners import it as the package `harness`: CTest and the scripts put tests/ on PYTHONPATH.
"""
