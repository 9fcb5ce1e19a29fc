"""Wine: the session, a private prefix with one persistent wineserver (zynrun.zynsim installs
the stand-in driver there as a kernel service, where the tool runs against it).

A session's folder holds `logs/` (every Wine command's output), `prefix/` (its WINEPREFIX) and
`tmp/` (its TMPDIR, where Wine's server makes the folder of its socket).
Where $ZYN_WINE_TEMPLATES names a folder, the first session of an architecture makes a prefix
there once, and every session starts from a copy of it (prefix_template), in a second rather
than the 15 to 25 s of a new prefix; the win32 build makes them meanwhile (`python3 -m
zynrun.wine --template ARCH`). A prefix that does not start is made again once before the
session's set-up fails.
A Wine command may take as long as its prefix makes progress (a process of it uses the
processor, reads or writes), which a loaded machine only slows down; one that makes none for
WINE_STALL hangs.
WineSession is the one owner of what Wine starts: whatever way its block is left (a return, an
exception, an ending signal through zynrun.errors), it ends its server, every process of its
prefix and its folder.
"""
import contextlib
import fcntl
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from zynrun.places import socket_parent
from zynrun.errors import Missing, SetupFailed, setting_up, signals_held
from zynrun.processes import process_environments, process_work
from zynrun.limits import (HEARTBEAT, PREFIX_TEMPLATE_POLL, PREFIX_TEMPLATE_STALL, WINE_COMMAND,
                           WINE_END, WINE_KILL_POLL, WINE_PROGRESS_POLL, WINE_STALL)

ARCHES = ("win32", "win64")
SESSION_PREFIX = "zyn-wine-"
SERVER_TMP = "tmp"  # in a session's folder: its TMPDIR
TEMPLATES = "ZYN_WINE_TEMPLATES"  # the folder of the prefix templates, one per architecture
# What a session's prefix shares with its template as hard links: the files that Wine only reads
# once the prefix is made (its programs, libraries and tables, most of its gigabyte). The rest,
# the registry above all, which the session's server writes, is copied.
SHARED_SUFFIXES = (".dll", ".exe", ".sys", ".drv", ".nls", ".ocx", ".acm", ".cpl", ".tlb", ".ds",
                   ".vxd", ".com", ".ax", ".msstyles")
# In a prefix: the lock file of its running server, which a copy must not carry.
SERVER_LOCK = "wineserver"
SET_UP_ATTEMPTS = 2
# What Wine's loader says when it could not start a program at all (its fallback, start.exe,
# failing too): on two loaded cores one of the prefix's own tools was seen so refused once, in
# a session that ran it fine before and after. The program never ran, so it is run again.
NOT_STARTED = "Application could not be started"
SYSTEM_TOOL_STARTS = 3
# The longest socket path below a session's parent folder: zyn-wine-XXXXXXXX/tmp/, where Wine's
# server makes .wine-UID/server-DEV-INODE/ for its socket.
SESSION_ROOM = len("/zyn-wine-XXXXXXXX/tmp/.wine-4294967295/server-ffff-ffffffffff/socket")


def wine64_loader():
    """Wine's 64-bit loader: `wine64` where Wine puts it on the path, else where Debian keeps it
    (its `wine` script runs that one when Wine's 32-bit part is not installed)."""
    return shutil.which("wine64") or "/usr/lib/wine/wine64"


def require_wine(arch):
    """Raises Missing unless Wine can run a prefix of this architecture here."""
    if arch not in ARCHES:
        raise ValueError("prefix architecture %r is none of %s" % (arch, ", ".join(ARCHES)))
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        raise Missing("wine is not installed", "tools/install-deps windows")
    if arch == "win64" and not os.access(wine64_loader(), os.X_OK):
        raise Missing("wine64 is not installed", "tools/install-deps windows")


def prefix_processes(prefix):
    """The pids of the processes running in a Wine prefix (by their WINEPREFIX)."""
    wanted = prefix.encode()
    return [pid for pid, env in process_environments().items() if env.get(b"WINEPREFIX") == wanted]


def prefix_work(prefix):
    """What the processes running in a prefix have done (process_work). It grows while the
    prefix does anything; a new prefix is a gigabyte of files written, which a busy disk slows
    down."""
    return process_work(prefix_processes(prefix))


class WineStalled(RuntimeError):
    """A Wine command that made no progress for WINE_STALL, or did not end within its limit."""


def run_watched(command, prefix, limit=WINE_COMMAND, on_progress=None, stall=WINE_STALL, **popen):
    """Runs a Wine command of `prefix` to its end and returns its exit status; kills it and
    raises WineStalled once no process of the prefix has used the processor, read or written
    for `stall`, or after `limit` in all. `on_progress` is called whenever one has."""
    process = subprocess.Popen(command, **popen)
    started = last_work = time.monotonic()
    work = None
    try:
        while True:
            try:
                return process.wait(timeout=WINE_PROGRESS_POLL)
            except subprocess.TimeoutExpired:
                pass
            now, was = time.monotonic(), work
            work = prefix_work(prefix)
            if work != was:
                last_work = now
                if on_progress is not None:
                    on_progress()
            if now - last_work > stall:
                raise WineStalled("%s made no progress for %d s: no process of its prefix used "
                                  "the processor, read or wrote" % (" ".join(command), stall))
            if now - started > limit:
                raise WineStalled("%s did not end within %d s" % (" ".join(command), limit))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def end_prefix(prefix, wineserver="wineserver"):
    """Ends the wineserver of a prefix and with it every Wine process there; a process that is
    still there after that (one that started a server of its own meanwhile) is killed by pid.
    Returns the pids that had to be killed."""
    env = dict(os.environ, WINEPREFIX=prefix)
    server_tmp = server_tmp_of(prefix)
    if server_tmp is not None:
        env["TMPDIR"] = server_tmp  # where the session's server is found
    for command in ([wineserver, "-k"], [wineserver, "-w"]):
        if os.path.isdir(prefix):  # without its folder a server cannot be found by its prefix
            try:
                subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=WINE_END)
            except subprocess.TimeoutExpired:
                pass
    killed = []
    for _ in range(10):
        pids = [pid for pid in prefix_processes(prefix) if pid != os.getpid()]
        if not pids:
            break
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, 9)
        killed += pids
        time.sleep(WINE_KILL_POLL)
    return sorted(set(killed))


def server_tmp_of(prefix):
    """The TMPDIR of a session's Wine processes, or None when the prefix is no session's."""
    folder = session_folder(prefix)
    return os.path.join(folder, SERVER_TMP) if folder is not None else None


def session_folder(prefix):
    """The session folder a prefix belongs to, or None when it is no session's."""
    folder, name = os.path.split(prefix.rstrip("/"))
    return folder if name == "prefix" and os.path.basename(folder).startswith(SESSION_PREFIX) else None


def _linked_or_copied(source, target):
    if source.lower().endswith(SHARED_SUFFIXES):
        try:
            os.link(source, target)
            return
        except OSError:  # another file system: a copy
            pass
    shutil.copy2(source, target)


def copy_prefix(template, prefix):
    """A prefix made from a template: its folders and links made anew, Wine's read-only files
    linked to the template's, every other file copied."""
    shutil.copytree(template, prefix, symlinks=True, copy_function=_linked_or_copied,
                    ignore=lambda folder, names: [SERVER_LOCK] if folder == template else [],
                    dirs_exist_ok=True)


@functools.lru_cache(maxsize=None)
def wine_version(wine):
    """What `wine --version` says, as a name of plain characters: a template is Wine's own."""
    out = subprocess.run([wine, "--version"], capture_output=True, text=True, timeout=WINE_COMMAND)
    return re.sub(r"[^A-Za-z0-9_.+-]+", "-", out.stdout.strip()).strip("-") or "unknown"


FAILED_NOTE = "failed at "  # what a template's lock file says after its maker gave up


def _note_of(lock):
    lock.seek(0)
    return lock.read().strip()


def _fail_on_failed_maker(path, note, began):
    """SetupFailed when the note of the lock file `path` says that its maker gave up since
    `began`."""
    if note.startswith(FAILED_NOTE) and float(note[len(FAILED_NOTE):].split()[0]) >= began:
        raise SetupFailed("the session that made %s meanwhile %s" % (path[:-len(".lock")], note))


@contextlib.contextmanager
def template_lock(path, stall=PREFIX_TEMPLATE_STALL):
    """Holds the exclusive lock on a template's lock file `path` while the block runs, which is
    given a function that writes a note there. The lock is waited for as long as its holder
    shows progress, going at most `stall` without (the lock file's time changes: the maker in
    prefix_template touches it whenever a Wine command of it has done some work); a holder that
    ends frees it at once. A maker that gave up since this session began to wait, as its note
    says, fails this session too: the next one tries anew."""
    began = time.time()
    with open(path, "a+") as lock:
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                idle = time.time() - os.fstat(lock.fileno()).st_mtime
                if idle > stall:
                    # A maker that has written its failure may still be ending.
                    note = _note_of(lock)
                    _fail_on_failed_maker(path, note, began)
                    raise SetupFailed("%s: its holder (%s) has shown no progress for %d s"
                                      % (path, note, idle))
                time.sleep(PREFIX_TEMPLATE_POLL)
        _fail_on_failed_maker(path, _note_of(lock), began)

        def write(note):
            lock.seek(0)
            lock.truncate()
            lock.write(note + "\n")
            lock.flush()
        write("pid %d" % os.getpid())
        yield write


def prefix_template(arch, progress=None, wine="wine", wineserver="wineserver", **session):
    """The template prefix of architecture `arch` in $ZYN_WINE_TEMPLATES, made by the first
    session that asks for it while the others wait (one of `session`, WineSession's keywords);
    None without that variable."""
    folder = os.environ.get(TEMPLATES)
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    template = os.path.join(folder, "%s-%s" % (arch, wine_version(wine)))
    lock_path = template + ".lock"
    with template_lock(lock_path) as note:
        if not os.path.isdir(template):
            try:
                with WineSession(arch, progress, wine, wineserver, template=False,
                                 on_progress=lambda: os.utime(lock_path), **session) as maker:
                    # Its server saves the registry when it ends; then the prefix is complete.
                    end_prefix(maker.prefix, wineserver)
                    made = template + ".new"
                    shutil.rmtree(made, ignore_errors=True)
                    shutil.move(maker.prefix, made)
                    os.rename(made, template)
            except BaseException as failure:
                note("%s%f by pid %d: %s" % (FAILED_NOTE, time.time(), os.getpid(),
                                            str(failure).replace("\n", " ")[:500]))
                raise
    return template


class WineSession:
    """One private prefix of architecture `arch` ("win32", or "win64" for a 64-bit prefix),
    with its persistent wineserver, for as long as the `with` block runs.

    `progress`, when given, is called with a line for every step of the set-up and the end, and
    again every HEARTBEAT while a step takes longer; `on_progress` whenever a Wine command of
    it has done some work. The session's folder is made in `parent` (by default where its
    server's socket path fits); `mark(env)` gives the environment of every Wine process from the
    session's own (by default that itself)."""

    def __init__(self, arch="win32", progress=None, wine="wine", wineserver="wineserver",
                 template=True, parent=None, mark=None, on_progress=None):
        require_wine(arch)
        self.parent = parent
        self.mark = mark or dict
        self.arch = arch
        self.template = template  # whether to start from prefix_template's copy
        self.progress = progress
        self.on_progress = on_progress
        self.wine = wine
        self.wineserver = wineserver
        # Debian's `wine` is the 32-bit loader, which in a 64-bit prefix runs the 32-bit (WoW64)
        # builds of Wine's own tools from syswow64.
        self.system_wine = wine if arch == "win32" else wine64_loader()
        self.folder = None

    def __enter__(self):
        template = None
        if self.template:
            with setting_up("the %s Wine prefix template" % self.arch):
                template = prefix_template(self.arch, self.progress, self.wine, self.wineserver,
                                           parent=self.parent, mark=self.mark)
        for attempt in range(1, SET_UP_ATTEMPTS + 1):
            try:
                self._set_up(template)
                return self
            except SetupFailed as failure:
                self.close()
                if attempt == SET_UP_ATTEMPTS:
                    raise
                self._note("the prefix did not start, making it again: %s" % failure)
        raise AssertionError("not reached")

    def _note(self, line):
        """Says a session's retry to its watcher, or without one on stdout: the test's log keeps
        it."""
        (self.progress or (lambda said: print("note: " + said, flush=True)))(line)

    def _set_up(self, template):
        """A new session folder, its prefix (from `template` when given) and its server, the
        prefix started once; SetupFailed (with the folder left to close()) when it will not."""
        self.folder = tempfile.mkdtemp(prefix=SESSION_PREFIX,
                                       dir=self.parent or socket_parent(SESSION_ROOM))
        self.logs = os.path.join(self.folder, "logs")
        self.prefix = os.path.join(self.folder, "prefix")
        # Wine's server makes its socket's folder in TMPDIR and leaves it at exit: kept in the
        # session's folder, it goes with the session.
        server_tmp = os.path.join(self.folder, SERVER_TMP)
        for folder in (self.logs, self.prefix, server_tmp):
            os.mkdir(folder)
        self.env = self.mark(dict(os.environ, WINEPREFIX=self.prefix, WINEARCH=self.arch,
                                  WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                                  TMPDIR=server_tmp))
        self.env.pop("DISPLAY", None)
        try:
            with setting_up("the %s Wine session in %s" % (self.arch, self.folder)):
                if template is not None:
                    with self.announced("copying the %s prefix template" % self.arch):
                        copy_prefix(template, self.prefix)
                self.run("wineserver", [self.wineserver, "-p"], what="starting a wineserver")
                # The first command in a new prefix sets it up (not wineboot -i: under a
                # persistent server that started a second services.exe that knew nothing of our
                # service); in a copy it starts the prefix's services.
                self.run("init", [self.wine, "cmd", "/c", "exit"],
                         what="starting the %s Wine prefix" % self.arch)
        except SetupFailed:
            raise
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.folder is None:
            return
        with signals_held(), self.announced("ending the Wine session"):
            try:
                killed = end_prefix(self.prefix, self.wineserver)
                if killed and self.progress:
                    self.progress("killed Wine processes that outlived their server: %s" % killed)
            finally:
                shutil.rmtree(self.folder, ignore_errors=True)
                self.folder = None

    def path(self, windows_path):
        """Where a path on drive C: of the prefix is (C:\\ + windows_path)."""
        return os.path.join(self.prefix, "drive_c", *windows_path.split("\\"))

    @contextlib.contextmanager
    def announced(self, what):
        """Says `what` is being done, and again while it takes long (when there is a watcher)."""
        if self.progress is None or what is None:
            yield
            return
        self.progress(what)
        started, done = time.monotonic(), threading.Event()

        def heartbeat():
            while not done.wait(HEARTBEAT):
                self.progress("  ... still %s (%.1f s)" % (what, time.monotonic() - started))
        beat = threading.Thread(target=heartbeat, daemon=True)
        beat.start()
        try:
            yield
        finally:
            done.set()
            beat.join()

    def run(self, tag, command, check=True, what=None, timeout=WINE_COMMAND):
        """Runs one command in the prefix with its output in logs/TAG.out and .err: Wine's
        background processes inherit whatever stdout and stderr a command has, and would keep
        pipes open. Returns its exit status; with `check`, a failure is an error, and so is a
        command that stalls (run_watched)."""
        out_path = os.path.join(self.logs, tag + ".out")
        err_path = os.path.join(self.logs, tag + ".err")
        with self.announced(what), open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = run_watched(command, self.prefix, timeout, self.on_progress, env=self.env,
                                 stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        if check and status != 0:
            self._failed(tag, command, status)
        return status

    def system(self, tag, *args, check=True, what=None):
        """Runs one of the prefix's own Windows tools (sc, reg, net) in the prefix's own
        architecture: a service that a 32-bit sc creates in a 64-bit prefix is a 32-bit service,
        as which a 64-bit driver cannot be loaded. A tool that Wine could not start is started
        again, up to SYSTEM_TOOL_STARTS times in all."""
        for start in range(1, SYSTEM_TOOL_STARTS + 1):
            status = self.run(tag, [self.system_wine, *args], check=False, what=what)
            if status == 0 or start == SYSTEM_TOOL_STARTS or not self._not_started(tag):
                break
            self._note("Wine could not start %s (start %d of %d), starting it again"
                       % (args[0], start, SYSTEM_TOOL_STARTS))
        if check and status != 0:
            self._failed(tag, [self.system_wine, *args], status)
        return status

    def _not_started(self, tag):
        """Whether the command of `tag` said that Wine could not start it."""
        return any(NOT_STARTED in self._said(tag, kind) for kind in (".out", ".err"))

    def _said(self, tag, kind):
        with open(os.path.join(self.logs, tag + kind), errors="replace") as said:
            return said.read()

    def _failed(self, tag, command, status):
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), status,
                                                     self._said(tag, ".out"),
                                                     self._said(tag, ".err")[-2000:]))


def main(arguments):
    """`python3 -m zynrun.wine --template ARCH`: makes the prefix template of ARCH in
    $ZYN_WINE_TEMPLATES ahead of the tests, which wait for it or make it themselves. Where Wine
    cannot run that prefix, or the making fails, it says so and leaves it to them."""
    if len(arguments) != 2 or arguments[0] != "--template" or arguments[1] not in ARCHES:
        sys.exit("usage: python3 -m zynrun.wine --template {%s}" % ",".join(ARCHES))
    if not os.environ.get(TEMPLATES):
        sys.exit("python3 -m zynrun.wine --template: $%s names no folder" % TEMPLATES)
    arch = arguments[1]
    started = time.monotonic()
    try:
        require_wine(arch)
        prefix_template(arch)
    except Missing as missing:
        print("the %s Wine prefix template is not made here: %s" % (arch, missing))
    except (SetupFailed, OSError, RuntimeError) as failure:
        print("the %s Wine prefix template was not made, its tests try again: %s"
              % (arch, failure))
    else:
        print("the %s Wine prefix template is ready (%.1f s)" % (arch, time.monotonic() - started))


if __name__ == "__main__":
    main(sys.argv[1:])
