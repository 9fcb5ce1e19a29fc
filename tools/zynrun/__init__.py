"""Running ZynMemDump against a stand-in of the adapter's driver: the one way the demos, the
benchmark and the test harness start a stand-in, run the tool there and stop what they started.

    limits      how long a run waits for each thing it starts or stops, in seconds
    errors      what ends a run before the tool has run: a missing package, a stand-in that would
                not start, and how an ending signal unwinds a run
    defines     the stand-ins' names read from their C headers (the ready line, the device
                folder's names, zynsim.sys's registry names)
    processes   servers started with their ready line awaited, each ended by its one owner
    host        zyn-adapter-sim serving in a private device folder (the Linux host build)
    wine        a private Wine prefix with its own wineserver, one owner of every Wine process
    zynsim      zynsim.sys installed as a kernel service in such a prefix, started and stopped
    memory      the stand-ins' built-in adapter memory
    tool        running the tool with its output shown as it comes

Nothing here imports the tests; the test harness (tests/harness/) builds its rigs on this
package, passing in what is its own (the marks on its processes, where its folders go).
"""
