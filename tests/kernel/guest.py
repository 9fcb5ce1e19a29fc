"""A QEMU guest that boots a Debian kernel of one series with this machine's root file system,
runs one shell script there and powers off.

The guest's root is the host's, read-only over 9p, under an overlay whose writes stay in the
guest's memory; /tmp, /run, /dev/shm are tmpfs of the guest's own, so that every file a test
makes, and every lease and lock on it, is the guest kernel's. One share is writable: the
results folder, which holds the script and receives what the script copies there and its exit
status; the guest has it at the host's path as well. The guest's console is this process's
output, from the init's first line on.

KVM is tried first where /dev/kvm opens; a guest that has not started its init within
KVM_START, or whose QEMU has ended by then, is taken for a KVM that cannot run one, and the
guest boots again under QEMU's own emulation (TCG). Which one ran is said. An emulated kernel
that ends before its init starts boots once more before that is a set-up failure: under a
heavy load one was seen to panic in an interrupt while booting, and boot the next time. A
guest whose kernel panicked later, before the script's status was written, runs once more from
the start (one 6.12 guest was seen to take a double fault in the kernel's allocator in the
middle of its tests, which its next run passed); a second such panic is a set-up failure.
"""
import os
import queue
import shutil
import subprocess
import threading
import time

from harness.entry import NotAvailable, SetupFailed
from harness.programs import ended_within, environment
from harness.timeouts import GUEST_RUN, GUEST_SILENCE, GUEST_START, KVM_START, SERVER_STOP
from kernel import initramfs
from kernel.kernel_package import kernel_image

QEMU = "qemu-system-x86_64"
STARTED = "zyn-guest: init started"
PANIC = "Kernel panic - not syncing"
SETUP_FAILED = "zyn-guest: SET-UP FAILED: "
SCRIPT = "command.sh"
STATUS = "status"
MEMORY_MB = 2048
# QEMU's niceness where it may be raised (as root): the guests are the test command's longest
# workflow, and an emulated kernel's boot, mostly one processor's work, took about a minute
# beside the other workflows' builds at the usual share, 17-36 s at this one.
GUEST_NICE = -5
# The kernel's command line: its console on the first serial port, no messages but the init's;
# and no randomized address spaces. QEMU's emulation keeps the code it has translated by virtual
# address, so a program or library mapped at a new place each time is translated anew at each
# start: with the same places, a dynamically linked program starts three to four times faster
# in an emulated guest, and the tests there start hundreds. No check here needs the kernel to
# randomize where a program lies.
KERNEL_ARGUMENTS = "console=ttyS0 quiet loglevel=1 panic=-1 mitigations=off norandmaps"


def kvm_opens():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
        return True
    except OSError:
        return False


def qemu_command(accelerator, kernel, initrd, results, vcpus):
    machine = ["-accel", "kvm", "-cpu", "host"] if accelerator == "kvm" else \
        ["-accel", "tcg,thread=multi", "-cpu", "max"]
    return [QEMU, *machine, "-m", str(MEMORY_MB), "-smp", str(vcpus), "-nodefaults",
            "-no-user-config", "-display", "none", "-no-reboot", "-serial", "stdio",
            "-kernel", kernel, "-initrd", initrd, "-append", KERNEL_ARGUMENTS,
            "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
            "-fsdev", "local,id=results,path=%s,security_model=none" % results,
            "-device", "virtio-9p-pci,fsdev=results,mount_tag=results"]


def _favoured():
    """In QEMU's process before it starts: its threads, which inherit it, get a larger share of
    the processors than the rest of the run's, where this user may give it."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, GUEST_NICE)
    except OSError:
        pass


class Console:
    """The lines of a running QEMU's serial console, read on a thread of their own."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, env=environment(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        preexec_fn=_favoured)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode(errors="replace").rstrip("\r\n"))
        self.lines.put(None)

    def next_line(self, deadline):
        """The next line, or None at the console's end; TimeoutError once `deadline` passes."""
        try:
            return self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise TimeoutError from None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        ended_within(self.process, SERVER_STOP)
        self.process.stdout.close()


class EndedBeforeInit(Exception):
    """QEMU ended before the guest's init started; `lines` is what its console said."""

    def __init__(self, lines):
        super().__init__("QEMU ended before the guest's init started: %s" % " | ".join(lines[-10:]))
        self.lines = lines


def started(console, limit):
    """Whether the guest's init said it started within `limit` seconds; the firmware's and the
    kernel's lines before it are dropped. EndedBeforeInit when QEMU ends first."""
    deadline = time.monotonic() + limit
    seen = []
    try:
        while True:
            line = console.next_line(deadline)
            if line is None:
                raise EndedBeforeInit(seen)
            if line.endswith(STARTED):
                return True
            seen.append(line)
    except TimeoutError:
        return False


def boot(accelerator, kernel, initrd, results, vcpus, say):
    """A started guest's console, or None when its init did not start in time."""
    limit = KVM_START if accelerator == "kvm" else GUEST_START
    began = time.monotonic()
    console = Console(qemu_command(accelerator, kernel, initrd, results, vcpus))
    try:
        if started(console, limit):
            say("guest: booted under %s in %.0f s" % (accelerator.upper(),
                                                     time.monotonic() - began))
            return console
    except BaseException:
        console.stop()
        raise
    console.stop()
    return None


def boot_emulated(kernel, initrd, results, vcpus, say, boot=boot):
    """A started guest under TCG. A kernel that ends before its init is booted once more, its
    console said in the log; a second such end, or an init that does not start within
    GUEST_START, is a SetupFailed."""
    try:
        console = boot("tcg", kernel, initrd, results, vcpus, say)
    except EndedBeforeInit as ended:
        say("note: under TCG the guest ended before its init started; booting it once more."
            " Its console:")
        for line in ended.lines:
            say("  " + line)
        try:
            console = boot("tcg", kernel, initrd, results, vcpus, say)
        except EndedBeforeInit as again:
            raise SetupFailed("twice under TCG: %s" % again) from None
    if console is None:
        raise SetupFailed("the guest's init did not start within %d s under TCG" % GUEST_START)
    return console


def outermost(folders):
    """The folders (absolute paths) that lie in none of the others, each once, in order."""
    folders = [os.path.normpath(f) for f in folders]

    def inside(folder, other):
        return folder != other and folder.startswith(other.rstrip(os.sep) + os.sep)
    kept = []
    for folder in folders:
        if folder not in kept and not any(inside(folder, other) for other in folders):
            kept.append(folder)
    return kept


def relay(console, say, silence=GUEST_SILENCE, limit=GUEST_RUN, clock=time.monotonic):
    """Says each line of a started guest's console up to its end; returns what went wrong, or
    None: the set-up failure a line reports, a console silent for `silence` seconds (a hung
    guest), or a guest not ended within `limit`. A slow guest that keeps saying lines is waited
    for."""
    failure = None
    end = clock() + limit
    try:
        while True:
            line = console.next_line(min(end, clock() + silence))
            if line is None:
                return failure
            if SETUP_FAILED in line:
                failure = line.split(SETUP_FAILED, 1)[1]
            say(line)
    except TimeoutError:
        if clock() >= end:
            return "the guest did not end within %d s" % limit
        return "the guest's console said nothing for %d s" % silence


class Panicked(Exception):
    """The guest's kernel panicked before its script's status was written; the message is the
    console's panic line."""


def script_status(results, release, panic):
    """The exit status the script left in `results`. None there: Panicked when the kernel
    panicked (`panic`, the console's panic line, or None), else a SetupFailed."""
    try:
        with open(os.path.join(results, STATUS)) as status:
            return int(status.read())
    except (OSError, ValueError) as error:
        if panic and isinstance(error, FileNotFoundError):
            raise Panicked(panic) from None
        raise SetupFailed("the guest of Linux %s ended without its script's status (%s)"
                          % (release, error)) from error


def once_more_after_panic(attempt, say):
    """What attempt() gives; when it raises Panicked, it is run once more, and a second Panicked
    is a SetupFailed."""
    try:
        return attempt()
    except Panicked as panicked:
        say("note: the guest's kernel panicked before its script ended (%s); running the guest"
            " once more from the start" % panicked)
    try:
        return attempt()
    except Panicked as again:
        raise SetupFailed("the guest's kernel panicked twice before its script ended: %s"
                          % again) from None


def run(series, script, results, vcpus, say=print, host_folders=()):
    """Runs the shell `script` (its text) in a guest of kernel `series` with `vcpus` processors,
    relaying its console through `say`; returns (the kernel release of the package it booted,
    the script's exit status). `results` is the folder the guest may write (emptied first),
    which the guest has at the same path too; the guest shows each of `host_folders` as the
    host has it, wherever it lies. A guest that cannot be had, does not boot, or ends without a
    status is a SetupFailed; one whose kernel panicked runs once more."""
    for program, package in ((QEMU, "qemu-system-x86"), ("modprobe", "kmod"), ("depmod", "kmod"),
                             (initramfs.BUSYBOX, "busybox-static"), ("zstd", "zstd")):
        if initramfs.system_program(program) is None:
            raise NotAvailable("needs-package", "%s is missing (%s, tools/install-deps)"
                               % (program, package))
    return once_more_after_panic(
        lambda: run_once(series, script, results, vcpus, say, host_folders), say)


def run_once(series, script, results, vcpus, say, host_folders):
    """run's one attempt: Panicked when the guest's kernel panicked before the script's status
    was written."""
    began = time.monotonic()
    release, kernel, tree = kernel_image(series)
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results)
    with open(os.path.join(results, SCRIPT), "w") as out:
        out.write(script)
    initrd = os.path.join(results, "initramfs.gz")
    # The kernel's own modules, which the guest loads from its tree, are such a folder too.
    initramfs.write(initrd, tree, release, os.path.abspath(results),
                    outermost([*host_folders, tree]))
    say("guest: Linux %s from the package of %s, with its initramfs in %.0f s"
        % (release, series, time.monotonic() - began))
    console = None
    if kvm_opens():
        try:
            console = boot("kvm", kernel, initrd, results, vcpus, say)
        except EndedBeforeInit as ended:
            say("guest: under KVM, %s" % ended)
        if console is None:
            say("guest: KVM did not start the guest within %d s; emulating it (TCG)" % KVM_START)
    else:
        say("guest: /dev/kvm does not open here; emulating the guest (TCG)")
    if console is None:
        console = boot_emulated(kernel, initrd, results, vcpus, say)
    panics = []

    def watched(line):
        if PANIC in line and not panics:
            panics.append(line.strip())
        say(line)
    try:
        failure = relay(console, watched)
    finally:
        console.stop()
    if failure:
        raise SetupFailed("guest of Linux %s: %s" % (release, failure))
    return release, script_status(results, release, panics[0] if panics else None)
