#!/usr/bin/env python3
"""The fault matrix: the real ZynMemDump against its driver under many faults, on either platform.

Every run must end with exactly the right one message and exit status, and the output file
must hold exactly the adapter bytes delivered before the fault. Each group below makes its
cases as data, in the form of tests/e2e/cases.json, and the harness runs and checks them as it
does that table's: on "linux" the host build against zyn-adapter-sim, on "windows"
ZynMemDump.exe under Wine against zynsim.sys. `--list` shows every group and case. A case that
the end-to-end table holds as it stands, its name aside, runs there alone: the table says where.
"""
import fcntl
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time

from harness import entry
from harness.cases import PLATFORMS, START_KEYS, UnknownInCase, add_rig_arguments, check_table, \
    differs, load_cases, looking_at, part_cases, part_of, rig_from_arguments, run_cases, \
    wanted_stdout, where_from_arguments
from harness.facts import (CHUNK, DEFAULT_OUTPUT, DEVICE_PATH, DONE, INSTANCE, MB, adapter_memory,
                           file_error, marks, read_error, reading, whole_dump, write_error)
from harness.host_rig import HostRig
from harness.programs import STALLED_PIPE_BYTES, read_then_close
from harness.timeouts import CHECK_STEP, PAUSE_POLL
from harness.wine_rig import WineRig

# Under Wine every vanishing costs a service start and stop: the first requests, the middle and
# the end of a 1 MB dump. The simulator exits in no time, so Linux takes every request (the
# table's "driver vanishes mid-dump" among them, which runs there).
VANISH_AFTER = {"linux": range(1, MB // CHUNK + 1), "windows": (1, 2, 64, 127, 128)}
# A path that is the full device: Linux names it; Wine maps drive Z: to the root folder.
DEV_FULL = {"linux": "/dev/full", "windows": r"Z:\dev\full"}
# The device that takes every byte, as each platform names it.
DEV_NULL = {"linux": "/dev/null", "windows": "NUL"}


def driver_vanishing(platform):
    """The driver goes away right after answering request n of a 1 MB dump."""
    for n in VANISH_AFTER[platform]:
        last = n == MB // CHUNK  # the last answer completes the dump
        yield {"name": "driver vanishes after request %d" % n,
               "args": [INSTANCE, "-s:1"], "faults": ["--exit-after", str(n)],
               "stdout": [reading(1, 0), marks(n), DONE if last else read_error(n * CHUNK)],
               "status": 0 if last else 1,
               "files": {DEFAULT_OUTPUT: {"adapter": [0, n * CHUNK]}}}


def short_deliveries(platform):
    """Every request delivers at most `limit` bytes; the next asks for the rest."""
    for limit in (4095, 4096, 8191):
        yield {"name": "deliveries of %d bytes" % limit,
               "args": [INSTANCE, "-a:0x200000", "-s:1"], "faults": ["--deliver", str(limit)],
               "stdout": [reading(1, 0x200000), marks(-(-MB // limit)), DONE], "status": 0,
               "files": {DEFAULT_OUTPUT: {"adapter": [0x200000, MB]}}}
    # One byte at a time would take a million requests; the first 5000 show the arithmetic.
    yield {"name": "deliveries of 1 byte",
           "args": [INSTANCE, "-a:0x123", "-s:1"],
           "faults": ["--deliver", "1", "--fail-at", "5001"],
           "stdout": [reading(1, 0x123), marks(5000), read_error(0x123 + 5000)], "status": 1,
           "files": {DEFAULT_OUTPUT: {"adapter": [0x123, 5000]}},
           "requests": [[0x123 + i, min(CHUNK, MB - i)] for i in range(5001)]}


def full_disk(platform):
    """The output file may grow only to `limit` bytes; writing past it fails. Then a file that
    is the full device, which takes no byte at all."""
    for limit in (0, 1, CHUNK, 100000, MB - 1, MB):
        if limit >= MB:
            stdout, status = whole_dump(1), 0
        else:
            stdout, status = [reading(1, 0), marks(limit // CHUNK), write_error(DEFAULT_OUTPUT)], 1
        yield {"name": "disk full at byte %d" % limit,
               "args": [INSTANCE, "-s:1"], "file_size_limit": limit,
               "stdout": stdout, "status": status,
               "files": {DEFAULT_OUTPUT: {"adapter": [0, min(limit, MB)]}}}
    # Two start keys at once: the disk fills after the first chunk, and stdout's reader has
    # quit long before the message would come. The status and the image still tell.
    yield {"name": "disk full at byte %d, stdout a pipe closed after 10 bytes" % CHUNK,
           "args": [INSTANCE, "-s:1"], "file_size_limit": CHUNK, "stdout_pipe_read": 10,
           "stdout": [reading(1, 0), marks(1), write_error(DEFAULT_OUTPUT)], "status": 1,
           "files": {DEFAULT_OUTPUT: {"adapter": [0, CHUNK]}}}
    full = DEV_FULL[platform]
    yield {"name": "output to %s" % full, "args": [INSTANCE, "-f:" + full],
           "stdout": [reading(4, 0), write_error(full)], "status": 1}


def whole_dump_despite(label, **start):
    """A 1 MB dump whose messages may not reach stdout: the image and the status stay exact."""
    return {"name": label, "args": [INSTANCE, "-s:1", "-f:img.bin"], **start,
            "stdout": [] if 1 in start.get("closed", ()) else whole_dump(1),
            "status": 0, "files": {"img.bin": {"adapter": [0, MB]}}}


def standard_streams(platform):
    """The tool started without stdout, and with a stdout pipe whose reader quits after 10
    bytes: messages that cannot be shown are lost, the image and the exit status are exact."""
    yield whole_dump_despite("stdout closed", closed=[1])
    yield whole_dump_despite("stdout a pipe closed after 10 bytes", stdout_pipe_read=10)


def host_streams(platform):
    """Standard streams as only a Linux process meets them: started without stdin and stdout,
    and an output FIFO whose reader quits."""
    yield whole_dump_despite("stdin and stdout closed", closed=[0, 1])
    yield {"name": "output FIFO whose reader quits", "args": [INSTANCE, "-s:1", "-f:" + FIFO],
           "before_run": fifo_whose_reader_quits,
           "stdout": [reading(1, 0), marks(2), write_error(FIFO)], "status": 1}


# The FIFO's reader takes two chunks and 100 bytes, then quits. With the pipe holding one page
# (100 + 4096 < 8192), the third chunk cannot be all written before the reader is gone.
FIFO = "out.fifo"
FIFO_READER_TAKES = 2 * CHUNK + 100
FIFO_PIPE_BYTES = 4096


@looking_at(FIFO)
def fifo_whose_reader_quits(work_dir):
    """Before the run: the FIFO, whose reader takes FIFO_READER_TAKES bytes through a pipe of
    FIFO_PIPE_BYTES and then quits. Once the run has ended: whether what it took is the
    adapter's memory from 0."""
    path = os.path.join(work_dir, FIFO)
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    keeper = os.open(path, os.O_WRONLY)  # so that reads wait for the tool's bytes
    os.set_blocking(reader, True)
    size = fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, FIFO_PIPE_BYTES)
    if size != FIFO_PIPE_BYTES:
        os.close(reader)
        os.close(keeper)
        raise RuntimeError("the FIFO holds %d bytes, not the %d asked for"
                           % (size, FIFO_PIPE_BYTES))
    got = []
    # A daemon: a run that raises leaves the reader waiting, not the runner.
    taker = threading.Thread(target=lambda: got.append(read_then_close(reader, FIFO_READER_TAKES)),
                             daemon=True)
    taker.start()

    def reader_got():
        os.close(keeper)  # the writer is gone: a reader still waiting sees the end
        taker.join()
        return list(filter(None, [differs("what the FIFO's reader got", got[0],
                                          adapter_memory(0, FIFO_READER_TAKES))]))
    return reader_got


def unwritable_folder(platform):
    """A folder the tool may not write in: the file is not created and no adapter is opened."""
    yield {"name": "output folder not writable", "before_run": locked_folder,
           "args": [INSTANCE, "-f:locked/img.bin"], "unprivileged": True,
           "stdout": [file_error("locked/img.bin")], "status": 1,
           "files": {"locked/img.bin": {"absent": True}}, "opens": []}


def locked_folder(work_dir):
    """Before the run: the folder "locked", which only root's capabilities let a program write
    in (the case runs the tool without them). Once the run has ended: the folder is still there,
    as it was and empty, so that the refusal came from its rights and not from a missing folder."""
    path = os.path.join(work_dir, "locked")
    os.mkdir(path, 0o555)

    def still_locked():
        if not os.path.isdir(path):
            return ["the folder 'locked' is gone"]
        mode = stat.S_IMODE(os.stat(path).st_mode)
        return ([] if mode == 0o555 else ["the folder 'locked' has mode %o, want 555" % mode]) + (
            ["the folder 'locked' holds %s" % sorted(os.listdir(path))] if os.listdir(path) else [])
    return still_locked


def concurrent_dumps(platform):
    """Two dumps of one adapter at once; each handle counts its own requests."""
    runs = [[INSTANCE, "-f:one.bin", "-s:%d"], [INSTANCE, "-f:two.bin", "-s:%d"]]
    for label, options, size, good in (
            ("two dumps at once", [], 8, None),
            ("two dumps at once, each failing at its request 100", ["--fail-at", "100"], 4, 99)):
        if good is None:
            stdout, status, kept = whole_dump(8), 0, 8 * MB
        else:
            stdout, status = [reading(4, 0), marks(good), read_error(good * CHUNK)], 1
            kept = good * CHUNK
        yield {"name": label, "faults": options,
               "at_once": [[*args[:2], args[2] % size] for args in runs],
               "stdout": stdout, "status": status,
               "files": {name: {"adapter": [0, kept]} for name in ("one.bin", "two.bin")}}


# A first dump of 1 MB in deliveries of 240 bytes prints 4370 marks: more than the one page its
# held stdout pipe takes, so it is still mid-dump, holding its file, while a second one runs;
# fewer deliveries would leave the pipe room for all of them. The second dumps another stretch,
# so that any byte of it in the first's file shows.
STALLED_DELIVERY = 240
STALLED_MARKS = -(-MB // STALLED_DELIVERY)
assert STALLED_MARKS > STALLED_PIPE_BYTES, "a stalled dump's marks must fill its stdout pipe"
SECOND_START = 0x400000

# Two dumps at once: (name, the first's file, the second's, whether the second is refused); a
# file named per platform is a dict. The platform's share rule refuses a second writer of a
# file, but not of a device.
SECOND_WRITER = (
    ("two dumps into one file", DEFAULT_OUTPUT, DEFAULT_OUTPUT, True),
    ("two dumps into two files", "one.bin", "two.bin", False),
    ("two dumps to the null device", DEV_NULL, DEV_NULL, False),
)


def second_writer(platform):
    """A second dump while a first one holds its output file: refused with the open-file message
    before it touches the file or the adapter when both name one file, and exact otherwise."""
    for label, first_file, second_file, refused in SECOND_WRITER:
        first_file, second_file = (name[platform] if isinstance(name, dict) else name
                                   for name in (first_file, second_file))
        dumps = [(first_file, 0)] + ([] if refused else [(second_file, SECOND_START)])
        if refused:
            second = {"stdout": [file_error(second_file)], "status": 1}
        else:
            second = {"stdout": [reading(1, SECOND_START), marks(STALLED_MARKS), DONE], "status": 0}
        yield {"name": label, "faults": ["--deliver", str(STALLED_DELIVERY)],
               "args": [INSTANCE, "-s:1", "-f:" + first_file],
               # The Reading line comes after the file is open.
               "stalled_on_stdout": {"after_stdout": [reading(1, 0)],
                                     "run": {"args": [INSTANCE, "-a:%#x" % SECOND_START, "-s:1",
                                                      "-f:" + second_file], **second}},
               "stdout": [reading(1, 0), marks(STALLED_MARKS), DONE], "status": 0,
               "files": {name: {"adapter": [start, MB]} for name, start in dumps
                         if name != DEV_NULL[platform]},
               "opens": [[DEVICE_PATH, "accepted"]] * len(dumps)}
    if platform == "linux":
        yield from forced_interleavings()


BUSY = "another program's bytes"


def forced_interleavings():
    """Two runs of one file stopped at the moments where a decision could be made on a file
    other than the one written (tests/preload/pause_at.cpp): each run writes its own file
    exactly, or is refused with the first one's image untouched."""
    second = [INSTANCE, "-a:%#x" % SECOND_START, "-s:1"]
    # The first stalls once a chunk of it is in the file, so that a second writer shows.
    yield {"name": "a link that turns from the null device to a running dump's file",
           "faults": ["--deliver", str(STALLED_DELIVERY)], "links": {"out.link": DEV_NULL["linux"]},
           "args": [INSTANCE, "-s:1", "-f:one.bin"],
           "stalled_on_stdout": {
               "after_stdout": [reading(1, 0), marks(1)],
               "run": {"args": second + ["-f:out.link"],
                       "stopped_in_open": {"at": "write-open",
                                           "then": [{"relink": ["out.link", "one.bin"]}]},
                       "stdout": [file_error("out.link")], "status": 1}},
           "stdout": [reading(1, 0), marks(STALLED_MARKS), DONE], "status": 0,
           "files": {"one.bin": {"adapter": [0, MB]}},
           "opens": [[DEVICE_PATH, "accepted"]]}
    # The path turns to another file between the probe and the open for writing: that file,
    # which another program is writing, is not the one the probe found free.
    yield {"name": "a link that turns past the probe to a file another program is writing",
           "links": {"out.link": "free.bin"}, "before": {"free.bin": "", "busy.bin": BUSY},
           "written_by_another_program": ["busy.bin"], "args": [INSTANCE, "-s:1", "-f:out.link"],
           "stopped_in_open": {"at": "write-open-after-probe",
                               "then": [{"relink": ["out.link", "busy.bin"]}]},
           "stdout": [file_error("out.link")], "status": 1,
           "files": {"busy.bin": {"bytes": BUSY}, "free.bin": {"bytes": ""}}, "opens": []}
    # The path names another file for the probe alone: flipped after the first open, and back
    # before the open for writing, to the file the first open found, which another program is
    # writing. Only the probe's own look at its file refuses it.
    yield {"name": "a link that names a free file for the probe alone",
           "links": {"out.link": "busy.bin"}, "before": {"free.bin": "", "busy.bin": BUSY},
           "written_by_another_program": ["busy.bin"], "args": [INSTANCE, "-s:1", "-f:out.link"],
           "stopped_in_open": {"at": "probe-open",
                               "then": [{"relink": ["out.link", "free.bin"]},
                              {"go_on_to": "write-open-after-probe"},
                              {"relink": ["out.link", "busy.bin"]}]},
           "stdout": [file_error("out.link")], "status": 1,
           "files": {"busy.bin": {"bytes": BUSY}, "free.bin": {"bytes": ""}}, "opens": []}
    # Past the probe the file is removed, and another program makes a new one of that name and
    # writes it: a new file, whatever inode number the file system gives it.
    yield {"name": "a file made again past the probe by another program that writes it",
           "before": {"img.bin": "an older image"}, "args": [INSTANCE, "-s:1", "-f:img.bin"],
           "stopped_in_open": {"at": "write-open-after-probe",
                               "then": [{"call": made_again_and_held("img.bin", BUSY)}]},
           "stdout": [file_error("img.bin")], "status": 1,
           "files": {"img.bin": {"bytes": BUSY}}, "opens": []}
    # A FIFO that nobody reads, put in the file's place past the probe: an open for writing
    # would wait for a reader for good.
    yield {"name": "a FIFO without a reader put in the file's place past the probe",
           "before": {"img.bin": ""}, "args": [INSTANCE, "-s:1", "-f:img.bin"],
           "stopped_in_open": {"at": "write-open-after-probe",
                               "then": [{"call": fifo_in_place("img.bin")}]},
           "stdout": [file_error("img.bin")], "status": 1, "opens": []}
    # A program opens the file for writing while the probe holds its lease: its open waits
    # until the lease is given back, and the kernel's signal of that must not end the run. That
    # writer came after the probe, which is as far as the rule sees: the run writes its image.
    yield {"name": "a writer that opens the file while the probe holds its lease",
           "before": {"img.bin": ""}, "args": [INSTANCE, "-s:1", "-f:img.bin"],
           "stopped_in_open": {"at": "lease-held",
                               "then": [{"call": writer_waiting_on_lease("img.bin")}]},
           "stdout": whole_dump(1), "status": 0,
           "files": {"img.bin": {"adapter": [0, MB]}}, "opens": [[DEVICE_PATH, "accepted"]]}
    # The same while stdout's reader quits after 10 bytes: a stop in the open goes with any way
    # of taking stdout, and a run whose messages are lost still ends as they would say.
    yield {"name": "a writer that opens the file while the probe holds its lease, stdout a pipe"
                   " closed after 10 bytes",
           "before": {"img.bin": ""}, "args": [INSTANCE, "-s:1", "-f:img.bin"],
           "stdout_pipe_read": 10,
           "stopped_in_open": {"at": "lease-held",
                               "then": [{"call": writer_waiting_on_lease("img.bin")}]},
           "stdout": whole_dump(1), "status": 0,
           "files": {"img.bin": {"adapter": [0, MB]}}, "opens": [[DEVICE_PATH, "accepted"]]}
    # Another program holds a read lease on the file and ignores the kernel's signal to give it
    # up: the first open for writing would wait out the kernel's lease-break time (45 s), and is
    # refused at once instead, as a file another program holds.
    yield {"name": "a lease held by another program that ignores its break",
           "before": {"img.bin": BUSY}, "args": [INSTANCE, "-s:1", "-f:img.bin"],
           "stopped_in_open": {"at": "write-open",
                               "then": [{"call": lease_held_elsewhere("img.bin")}]},
           "stdout": [file_error("img.bin")], "status": 1,
           "files": {"img.bin": {"bytes": BUSY}}, "opens": []}
    # A file its owner may write but not read, made so before the run opens it: the probe cannot
    # look, and the run writes the file it opened first.
    yield {"name": "a file that may be written but not read",
           "before": {"img.bin": "an older image"}, "unprivileged": True,
           "args": [INSTANCE, "-s:1", "-f:img.bin"],
           "stopped_in_open": {"at": "write-open", "then": [{"call": write_only("img.bin")}]},
           "stdout": whole_dump(1), "status": 0,
           "files": {"img.bin": {"adapter": [0, MB]}}, "opens": [[DEVICE_PATH, "accepted"]]}
    # The path turns past the first open to a file the run may not read, so that the probe
    # cannot look: the file it opened first, which another program is writing, is not taken
    # for a file that may be written but not read.
    yield {"name": "a link that turns past the first open to a file the run may not read",
           "links": {"out.link": "busy.bin"}, "before": {"unread.bin": "", "busy.bin": BUSY},
           "written_by_another_program": ["busy.bin"], "unprivileged": True,
           "args": [INSTANCE, "-s:1", "-f:out.link"],
           "stopped_in_open": {"at": "probe-open",
                               "then": [{"call": write_only("unread.bin")},
                                        {"relink": ["out.link", "unread.bin"]}]},
           "stdout": [file_error("out.link")], "status": 1,
           "files": {"busy.bin": {"bytes": BUSY}, "unread.bin": {"bytes": ""}}, "opens": []}
    # Both pass the probe for writers before either opens the file for writing; the second
    # waits for its lock while the first writes a larger image and ends.
    yield {"name": "a first dump that writes the whole file while a second waits for its lock",
           "before": {"img.bin": ""}, "args": [INSTANCE, "-s:2", "-f:img.bin"],
           "stopped_in_open": {"at": "write-open-after-probe", "then": [{"run": {
               "args": second + ["-f:img.bin"],
               "stopped_in_open": {"at": "lock", "then": [{"resume_outer": True}]},
               "stdout": whole_dump(1, SECOND_START), "status": 0}}]},
           "stdout": whole_dump(2), "status": 0,
           "files": {"img.bin": {"adapter": [SECOND_START, MB]}},
           "opens": [[DEVICE_PATH, "accepted"]] * 2}


# How often a file is made again in the hope of the old one's inode number: ext4 gives a freed
# number back at once, so one try in a hundred is plenty where the old file is freed at all.
REMAKE_TRIES = 100


def made_again_and_held(name, text):
    """While stopped: the file `name` removed, and a new file of that name made with `text` and
    held open for writing, without a lock, until the run has ended. It is made again until it
    has the old file's inode number, if the file system gives that back (it does once the old
    file is freed: nothing of the run holds it then), at most REMAKE_TRIES times."""
    def act(work_dir, process):
        path = os.path.join(work_dir, name)
        old = os.stat(path).st_ino
        held = None
        for _ in range(REMAKE_TRIES):
            if held is not None:
                held.close()
            os.unlink(path)
            held = open(path, "xb")
            if os.fstat(held.fileno()).st_ino == old:
                break
        held.write(text.encode("latin-1"))
        held.flush()

        def let_go():
            held.close()
            return []
        return let_go
    return act


def write_only(name):
    """While stopped: `name` may be written by its owner, and read by nobody without root's
    capabilities."""
    def act(work_dir, process):
        os.chmod(os.path.join(work_dir, name), 0o200)
    return act


def fifo_in_place(name):
    """While stopped: a FIFO that nobody reads takes the place of `name`, in one step."""
    def act(work_dir, process):
        path = os.path.join(work_dir, name)
        os.mkfifo(path + ".fifo")
        os.replace(path + ".fifo", path)
    return act


def leases_breaking(pid):
    """The leases of process `pid` that a writer's open is breaking now (/proc/locks)."""
    with open("/proc/locks") as locks:
        return [line for line in locks
                if line.split()[1:3] == ["LEASE", "BREAKING"] and line.split()[4] == str(pid)]


def writer_waiting_on_lease(name):
    """While stopped in its lease: another program opens `name` for writing, which waits on the
    lease; the run goes on once the kernel shows that lease broken. Once the run has ended, that
    open must have been made."""
    def act(work_dir, process):
        opened = []

        def write_open():
            fd = os.open(os.path.join(work_dir, name), os.O_WRONLY)
            opened.append(True)
            os.close(fd)
        writer = threading.Thread(target=write_open, daemon=True)
        writer.start()
        deadline = time.monotonic() + CHECK_STEP
        while not leases_breaking(process.pid) and not opened and time.monotonic() < deadline:
            time.sleep(PAUSE_POLL)
        waited = bool(leases_breaking(process.pid)) and not opened

        def writer_done():
            writer.join(CHECK_STEP)
            return (["the writer's open did not wait on the run's lease"] if not waited else []) + \
                (["the writer's open was not made"] if not opened else [])
        return writer_done
    return act


# Another program's read lease on a file, as lease_held_elsewhere's holder takes it: fcntl's
# F_SETLEASE, which the fcntl module may not name, and the signal that tells it of a break.
F_SETLEASE = 1024
LEASE_HOLDER = (
    "import fcntl, os, signal, sys\n"
    "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
    "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
    "fcntl.fcntl(fd, %d, fcntl.F_RDLCK)\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n" % F_SETLEASE)


# How long the kernel lets a lease holder ignore a break before it ends the lease itself: an
# open that waited on the lease cannot have ended sooner.
LEASE_BREAK_TIME = "/proc/sys/fs/lease-break-time"


def lease_held_elsewhere(name):
    """While stopped before its first open: another program takes a read lease on `name` and
    ignores the break. The run must end short of the kernel's lease-break time from going on: a
    run refused at once ends in a moment, one whose open waited on the lease only after that
    time (and then finds the file its own, and writes it)."""
    def act(work_dir, process):
        with open(LEASE_BREAK_TIME) as setting:
            break_time = int(setting.read())
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, os.path.join(work_dir, name)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        said = holder.stdout.readline()
        going_on = time.monotonic()

        def let_go():
            ended = time.monotonic() - going_on
            holder.stdin.close()
            holder.wait(timeout=CHECK_STEP)
            return (["the lease holder said %r, not that it holds the lease" % said]
                    if said != b"held\n" else []) + \
                (["the run took %.1f s to end beside the lease, not short of the kernel's"
                  " lease-break time of %d s" % (ended, break_time)] if ended >= break_time else [])
        return let_go
    return act


# Signals that cut a dump short: Ctrl+C, an ending session, a kill. Under Wine too, the tool's
# process is the one that `wine` starts, and each of them reaches it, but the status is Wine's:
# what Wine gives is pinned, with why, so that a change in Wine shows.
INTERRUPTIONS = {"linux": (signal.SIGINT, signal.SIGTERM, signal.SIGKILL),
                 "windows": (signal.SIGTERM, signal.SIGKILL)}
UNDER_WINE_INTERRUPTED = {
    signal.SIGTERM: ("the signal ends Wine's own process, which Windows does not have; the"
                     " status is the signal's", -signal.SIGTERM),
    signal.SIGKILL: ("the signal ends Wine's own process, which Windows does not have; the"
                     " status is the signal's", -signal.SIGKILL),
}
# Wine answers Ctrl+C with an exit from a thread of its own, which races with the tool's thread:
# seen, a mark shown whose chunk is not in the file, and (under load, in the 64-bit prefix) a
# process whose main thread had ended while another waited on a lock for good, so that the run
# never ended. That is no outcome to pin, so SIGINT is no case under Wine.
assert set(INTERRUPTIONS["windows"]) == set(UNDER_WINE_INTERRUPTED)
CUT_DELIVERY = 1000
CUT_AFTER_MARKS = 300


def interrupted_dumps(platform):
    """A dump with short deliveries killed in the middle: the file holds the bytes of every mark
    shown, and at most one chunk more (written, its mark not yet shown), each of them the
    adapter's."""
    for signum in INTERRUPTIONS[platform]:
        yield {"name": "%s in the middle of a dump" % signum.name,
               "faults": ["--deliver", str(CUT_DELIVERY)], "args": [INSTANCE, "-s:8"],
               "stalled_on_stdout": {"after_stdout": [reading(8, 0), marks(CUT_AFTER_MARKS)],
                                     "signal": signum.name},
               "stdout": [reading(8, 0), {"repeat": ".", "at_least": CUT_AFTER_MARKS}],
               # Windows has no such signal: its status is the one under Wine.
               "status": {"linux": -signum},
               "files": {DEFAULT_OUTPUT: {"adapter_per_mark": [0, CUT_DELIVERY]}},
               **({} if platform == "linux" else
                  {"under_wine": dict(zip(("reason", "status"), UNDER_WINE_INTERRUPTED[signum]))})}


# Where a group runs, as the rigs name where they run (their `where`): on Linux, and under Wine
# in a 32-bit prefix or in a 64-bit one, where the same program runs under WoW64.
LINUX, WINE_32, WINE_64 = HostRig.where, WineRig.WHERE["win32"], WineRig.WHERE["win64"]
PLATFORM_AT = {LINUX: HostRig.platform, WINE_32: WineRig.platform, WINE_64: WineRig.platform}
# Every group of faults and where it runs: the one place that says so. Linux only:
# - host_streams: in a process started without descriptors 0 and 1, Wine's loader opens the
#   current folder on 0 and its server connection on 1 and takes them for the standard handles
#   (the first message goes to the server, the run ends early with an empty image), and Windows
#   starts no process that way; a FIFO is a Linux file;
# - the locked folder: a folder's mode holds only for a user without root's capabilities, which
#   the harness drops with setpriv.
# The 64-bit prefix too: the groups where the share rule and the ends of a process are the
# platform's own, which may differ under WoW64; the others ask the same of the driver as in the
# 32-bit prefix.
BOTH = (LINUX, WINE_32)
EVERYWHERE = (LINUX, WINE_32, WINE_64)
GROUPS = {
    "driver_vanishing": (driver_vanishing, BOTH),
    "short_deliveries": (short_deliveries, BOTH),
    "full_disk": (full_disk, BOTH),
    "standard_streams": (standard_streams, BOTH),
    "host_streams": (host_streams, (LINUX,)),
    "unwritable_folder": (unwritable_folder, (LINUX,)),
    "concurrent_dumps": (concurrent_dumps, BOTH),
    "second_writer": (second_writer, EVERYWHERE),
    "interrupted_dumps": (interrupted_dumps, EVERYWHERE),
}
assert {where for _, places in GROUPS.values() for where in places} <= set(EVERYWHERE)


TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "cases.json")


def what_it_runs(case):
    """A case's run and everything it expects, its name aside, in one comparable form: its
    stdout as the bytes it matches, however the pieces cut or spell them."""
    run = {key: value for key, value in case.items() if key != "name"}
    if isinstance(run.get("stdout"), list):
        run["stdout"] = wanted_stdout(run, "\n").decode("latin-1")
    return json.dumps(run, sort_keys=True, default=repr)


def tables_cases(platform):
    """{what_it_runs: name} of the end-to-end table's cases on `platform`."""
    return {what_it_runs(case): case["name"] for case in load_cases(TABLE, platform)}


def group_cases(group, platform, in_table):
    """The group's cases on `platform`, each as (case, the name of the table's case that runs
    it instead, or None)."""
    return [(case, in_table.get(what_it_runs(case))) for case in group(platform)]


def platforms_of(places):
    """The platforms of the places a group runs (each once, in PLATFORMS' order)."""
    return [platform for platform in PLATFORMS if platform in {PLATFORM_AT[w] for w in places}]


def describe(case):
    """One line of --list: how the case runs the tool."""
    how = ["ZynMemDump " + " | ".join(" ".join(a) for a in case.get("at_once", [case.get("args")]))]
    if case.get("faults"):
        how.append("faults " + " ".join(case["faults"]))
    if "stalled_on_stdout" in case:
        then = case["stalled_on_stdout"]
        how.append("stalled mid-dump, then " + (then["signal"] if "signal" in then else
                                                  "ZynMemDump " + " ".join(then["run"]["args"])))
    if "stopped_in_open" in case:
        how.append("stopped at " + case["stopped_in_open"]["at"])
    for key in (*START_KEYS, "links", "written_by_another_program"):
        if key in case:
            how.append("%s %s" % (key, case[key]))
    if "before_run" in case:
        how.append("before it, " + case["before_run"].__name__)
    return "; ".join(how)


def print_list():
    for name, (group, places) in GROUPS.items():
        print("%s (%s): %s" % (name, ", ".join(places), group.__doc__.replace("\n   ", "")))
        for platform in platforms_of(places):
            in_table = tables_cases(platform)
            for case, table_case in group_cases(group, platform, in_table):
                print("  %-7s %s: %s" % (platform, case["name"], "the table's %r runs it" % table_case
                                         if table_case else describe(case)))


def check_matrix():
    """Raises UnknownInCase, naming each case and key, unless every case of every group, on
    every platform it runs on, is known and sound."""
    for name, (group, places) in GROUPS.items():
        for platform in platforms_of(places):
            check_table(list(group(platform)), "group %s on %s" % (name, platform), platform)


def main():
    parser = entry.arguments(__doc__)
    add_rig_arguments(parser)
    parser.add_argument("--only", choices=sorted(GROUPS), help="run just this group of faults")
    parser.add_argument("--list", action="store_true",
                        help="show every group, where it runs and its cases, and stop")
    parser.add_argument("--groups", action="store_true",
                        help="print the names of the groups that run on --platform, one a line")
    parser.add_argument("--cases", action="store_true",
                        help="print the names of the cases these arguments run (of --only, of"
                             " --part), one a line, and stop")
    parser.add_argument("--check", action="store_true",
                        help="check every case's keys and values, on every platform, and stop")
    parser.add_argument("--part", type=part_of, metavar="K/N",
                        help="only every N-th case of each group from the K-th on")
    options = parser.parse_args()
    try:
        check_matrix()  # also when CMake lists the groups: a bad case fails the configure
    except UnknownInCase as unknown:
        print(unknown)
        return 1
    if options.check:
        print("every case of the fault matrix has known keys and values")
        return 0
    if options.list:
        with entry.listing():
            print_list()
        return 0
    chosen = [name for name, (_, places) in GROUPS.items()
              if where_from_arguments(options) in places and options.only in (None, name)]
    if options.groups:
        with entry.listing():
            print("\n".join(chosen))
        return 0
    if not chosen:
        print("%s does not run on %s" % (options.only, where_from_arguments(options)))
        return 2
    in_table = tables_cases(options.platform)
    tests = [("faults " + name, [case for case, table_case in
                                 group_cases(GROUPS[name][0], options.platform, in_table)
                                 if table_case is None]) for name in chosen]
    if options.part is not None:
        # Each part keeps its own failed cases.
        tests = [("%s part %d of %d" % (test, *options.part), part_cases(cases, *options.part))
                 for test, cases in tests]
    if options.cases:
        with entry.listing():
            print("\n".join(case["name"] for _, cases in tests for case in cases))
        return 0
    return run_cases(rig_from_arguments(parser, options), tests)


if __name__ == "__main__":
    entry.main(main)
