"""The guest's initramfs: a static busybox, guest_init.sh as /init, and the modules that reach
the host's shares (virtio, 9p, overlay), taken from the kernel's own unpacked package and
loaded in the order its modules.dep gives. Written as a gzipped cpio archive ("newc") by
Python itself, so the host needs no cpio.
"""
import gzip
import lzma
import os
import re
import shutil
import subprocess

from harness.entry import SetupFailed

BUSYBOX = "/bin/busybox"  # busybox-static: the initramfs has no libraries
INIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest_init.sh")
# What the init needs before the host's root is there; each with what it depends on.
MODULES = ("virtio_pci", "9pnet_virtio", "9p", "overlay")


def system_program(name):
    """Where kmod's `name` is: on PATH, or in the system folders an ordinary user's PATH
    leaves out; None where it is nowhere."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def module_files(tree, release):
    """The module files to load, dependencies first, each once; modules built into the kernel
    have none."""
    files = []
    for module in MODULES:
        done = subprocess.run([system_program("modprobe"), "-d", tree, "-S", release, "--show-depends", module],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise SetupFailed("modprobe --show-depends %s in %s failed: %s"
                              % (module, tree, done.stderr.strip()))
        for line in done.stdout.splitlines():
            found = re.match(r"insmod (\S+)", line)
            if found and found.group(1) not in files:
                files.append(found.group(1))
    return files


def newc_entry(number, name, mode, body):
    name_bytes = name.encode() + b"\0"
    header = "070701" + "".join("%08x" % field for field in (
        number, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name_bytes), 0))
    entry = bytearray(header.encode() + name_bytes)
    entry += b"\0" * (-len(entry) % 4) + body
    return bytes(entry + b"\0" * (-len(entry) % 4))


def write(path, tree, release, results_folder, host_folders=()):
    """Writes the initramfs for the kernel unpacked in `tree` to `path`. The guest shows each
    folder of `host_folders` (absolute paths) as the host has it, also where it lies in a folder
    that is the guest's own, such as /tmp, and its results share at `results_folder`, the
    share's path on the host."""
    directory, regular = 0o040755, 0o100755
    entries = [(name, directory, b"") for name in ("bin", "dev", "proc", "sys", "modules")]
    with open(BUSYBOX, "rb") as busybox, open(INIT, "rb") as init:
        entries += [("bin/busybox", regular, busybox.read()), ("init", regular, init.read())]
    order = []
    for module in module_files(tree, release):
        name = os.path.basename(module)
        with open(module, "rb") as data:
            body = data.read()
        if name.endswith(".xz"):  # busybox's insmod takes plain modules only
            body, name = lzma.decompress(body), name[:-len(".xz")]
        entries.append(("modules/" + name, 0o100644, body))
        order.append(name)
    entries.append(("modules/order", 0o100644, "".join(n + "\n" for n in order).encode()))
    # Where the guest finds the rest of the kernel's modules, through the host's root.
    modules = os.path.join(os.path.abspath(tree), "lib", "modules", release)
    entries.append(("modules/tree", 0o100644, modules.encode()))
    entries.append(("host-folders", 0o100644, "".join(f + "\n" for f in host_folders).encode()))
    entries.append(("results-folder", 0o100644, results_folder.encode()))
    archive = b"".join(newc_entry(number, name, mode, body)
                       for number, (name, mode, body) in enumerate(entries, 1))
    archive += newc_entry(len(entries) + 1, "TRAILER!!!", 0, b"")
    with open(path + ".part", "wb") as out:
        out.write(gzip.compress(archive, 1))
    shutil.move(path + ".part", path)
