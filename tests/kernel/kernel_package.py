"""A Debian kernel of one series, fetched as its package and unpacked, never installed.

The machine's own apt sources stay as they are: apt runs with a configuration of this module's,
in a cache folder of its own, whose sources list names the archive the machine's sources name
(read from them at run time) with the suites the series comes from. apt checks the signed
indexes, and each package file against them; a package file kept from an earlier run is used
again only while its checksum is the one the fresh index gives.

    python3 -m kernel.kernel_package SERIES      fetches and unpacks it, prints its folders
"""
import fcntl
import glob
import hashlib
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import time

from harness.entry import SetupFailed
from kernel.initramfs import system_program

# The series a guest may boot: the suite whose kernel meta-package depends on it. Also the
# kernel matrix's one list (kernel.matrix): each series here is a test there, whose results the
# test command requires.
SUITES = {
    "6.1": "bookworm",  # Debian 12's own kernel
    "6.12": "bookworm-backports",  # Debian 12's backports, the series Debian 13 ships
}
META_PACKAGE = "linux-image-amd64"  # the generic kernel: its 9p and virtio are modules
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SYSTEM_SOURCES = ("/etc/apt/sources.list.d/*.sources", "/etc/apt/sources.list")
# The indexes are fetched again when older than this, in seconds.
INDEX_AGE = 24 * 3600
UNPACKED = "unpacked"  # marks a kernel tree whose unpacking and depmod finished
# The compressed kernel inside a bzImage, by the boot protocol's setup header: the count of its
# setup sectors (0 meaning 4), and the payload's offset past the setup code and its length.
SETUP_SECTS, PAYLOAD = 0x1F1, 0x248
# A payload's compression by its first bytes, with the command that decompresses it from stdin
# (None: Python's lzma). Each payload ends in 4 bytes of its uncompressed length.
PAYLOAD_FORMATS = ((b"\xfd7zXZ\x00", "xz", None),
                   (b"\x28\xb5\x2f\xfd", "zstd", ["zstd", "-d", "-c", "-q"]))


def cache_folder():
    """Where kernels are kept across runs and clones."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("ZYN_KERNEL_CACHE") or os.path.join(base, "zyn-kernels")


def archive_uri():
    """The Debian archive the machine's apt sources name for its own suite (deb822 `.sources`
    files, or one-line `sources.list`)."""
    for pattern in SYSTEM_SOURCES:
        for path in sorted(glob.glob(pattern)):
            with open(path) as sources:
                text = sources.read()
            if path.endswith(".sources"):
                for stanza in re.split(r"\n\s*\n", text):
                    fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", stanza, re.MULTILINE))
                    if "bookworm" in fields.get("Suites", "").split() and \
                            "deb" in fields.get("Types", "").split():
                        return fields["URIs"].split()[0]
            else:
                for line in text.splitlines():
                    words = re.sub(r"\[[^]]*\]", "", line).split()
                    if len(words) >= 3 and words[0] == "deb" and words[2] == "bookworm":
                        return words[1]
    raise SetupFailed("no apt source of this machine names the Debian archive's suite bookworm "
                      "(looked in %s)" % ", ".join(SYSTEM_SOURCES))


class PrivateApt:
    """apt-get and apt-cache with a sources list, indexes and cache of their own under `top`."""

    def __init__(self, top):
        self.top = top
        self.lists = os.path.join(top, "lists")
        self.options = []
        for key, value in (("Dir::Etc::sourcelist", os.path.join(top, "sources.list")),
                           ("Dir::Etc::sourceparts", "-"),
                           ("Dir::State::lists", self.lists),
                           ("Dir::Cache", os.path.join(top, "cache")),
                           ("APT::Get::List-Cleanup", "0")):
            self.options += ["-o", "%s=%s" % (key, value)]

    def run(self, tool, *args, cwd=None):
        done = subprocess.run([tool, *self.options, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise SetupFailed("%s %s failed (%d): %s" % (tool, " ".join(args), done.returncode,
                                                         done.stderr.strip()[-2000:]))
        return done.stdout

    def update(self):
        os.makedirs(os.path.join(self.lists, "partial"), exist_ok=True)
        os.makedirs(os.path.join(self.top, "cache", "archives", "partial"), exist_ok=True)
        uri = archive_uri()
        with open(os.path.join(self.top, "sources.list"), "w") as sources:
            for suite in sorted(set(SUITES.values())):
                sources.write("deb [signed-by=%s] %s %s main\n" % (KEYRING, uri, suite))
        self.run("apt-get", "-q", "--error-on=any", "update")  # an index it cannot fetch too
        with open(os.path.join(self.lists, "updated"), "w"):
            pass

    def fresh(self):
        try:
            return time.time() - os.stat(os.path.join(self.lists, "updated")).st_mtime < INDEX_AGE
        except FileNotFoundError:
            return False

    def record(self, package):
        """The fields of `package` (NAME or NAME/SUITE) in the indexes: the candidate's."""
        text = self.run("apt-cache", "show", "--no-all-versions", package)
        return dict(re.findall(r"^([A-Za-z0-9-]+): (.*)$", text, re.MULTILINE))


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def kernel_image(series):
    """(kernel release, the kernel's uncompressed image, the unpacked tree) of the newest kernel
    of `series`, fetched and unpacked into the cache when it is not there yet; a SetupFailed
    names what could not be had. Runs beside each other (one per series) take turns."""
    if series not in SUITES:
        raise SetupFailed("no kernel series %s here (the series: %s)" % (series, ", ".join(SUITES)))
    top = cache_folder()
    os.makedirs(top, exist_ok=True)
    with open(os.path.join(top, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        release, vmlinuz, tree = fetched(series, top)
        return release, uncompressed(vmlinuz, release), tree


def vmlinuz_in(tree, release):
    """Where the package's bzImage of `release` lies in its unpacked tree."""
    return os.path.join(tree, "boot", "vmlinuz-" + release)


def uncompressed(vmlinuz, release):
    """The kernel of the bzImage `vmlinuz` uncompressed, an ELF file beside it, made once. QEMU
    boots it through its PVH entry: an emulated guest takes ten seconds and more to decompress
    the xz kernel of a bzImage before it starts, far more beside a loaded host's builds."""
    elf = os.path.join(os.path.dirname(vmlinuz), "vmlinux-" + release)
    if os.path.exists(elf):
        return elf
    with open(vmlinuz, "rb") as image:
        data = image.read()
    setup = ((data[SETUP_SECTS] or 4) + 1) * 512
    offset, length = struct.unpack_from("<II", data, PAYLOAD)
    payload = data[setup + offset:setup + offset + length]
    body, size = payload[:-4], struct.unpack("<I", payload[-4:])[0]
    for magic, name, command in PAYLOAD_FORMATS:
        if payload.startswith(magic):
            break
    else:
        raise SetupFailed("%s: a kernel compressed as %r, neither xz nor zstd"
                          % (vmlinuz, payload[:6]))
    if command is None:
        kernel = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(body)
    else:
        done = subprocess.run(command, input=body, capture_output=True)
        if done.returncode != 0:
            said = done.stderr.decode(errors="replace").strip()
            raise SetupFailed("%s failed on %s (%d): %s" % (" ".join(command), vmlinuz,
                                                            done.returncode, said))
        kernel = done.stdout
    if len(kernel) != size or not kernel.startswith(b"\x7fELF"):
        raise SetupFailed("%s: its %s kernel gave %d bytes, not the ELF file of %d it names"
                          % (vmlinuz, name, len(kernel), size))
    with open(elf + ".part", "wb") as out:
        out.write(kernel)
    os.replace(elf + ".part", elf)
    return elf


def fetched(series, top):
    apt = PrivateApt(os.path.join(top, "apt"))
    if not apt.fresh():
        apt.update()
    # What the indexes name for the series is read from them once: each look-up reads every
    # index whole, seconds of a processor, and the two series' guests take turns at it.
    resolved = os.path.join(apt.lists, "resolved-" + series)
    stamp = str(os.stat(os.path.join(apt.lists, "updated")).st_mtime_ns)
    try:
        with open(resolved) as memo:
            kept_stamp, release, tree_name = memo.read().split("\n")[:3]
        tree = os.path.join(top, "trees", tree_name)
        if kept_stamp == stamp and os.path.exists(os.path.join(tree, UNPACKED)):
            return release, vmlinuz_in(tree, release), tree
    except (FileNotFoundError, ValueError):
        pass
    release, vmlinuz, tree = unpacked(apt, series, top)
    with open(resolved + ".part", "w") as memo:
        memo.write("%s\n%s\n%s\n" % (stamp, release, os.path.basename(tree)))
    os.replace(resolved + ".part", resolved)
    return release, vmlinuz, tree


def unpacked(apt, series, top):
    """The newest kernel of `series` that the indexes name, unpacked into the cache."""
    meta = apt.record("%s/%s" % (META_PACKAGE, SUITES[series]))
    found = re.match(r"(linux-image-[^ ,]+)", meta.get("Depends", ""))
    if not found:
        raise SetupFailed("%s of %s names no kernel image: %r"
                          % (META_PACKAGE, SUITES[series], meta.get("Depends")))
    package = apt.record("%s/%s" % (found.group(1), SUITES[series]))
    release = package["Package"][len("linux-image-"):]
    tree = os.path.join(top, "trees", "%s_%s" % (release, package["Version"]))
    vmlinuz = vmlinuz_in(tree, release)
    if os.path.exists(os.path.join(tree, UNPACKED)):
        return release, vmlinuz, tree
    packages = os.path.join(top, "packages")
    os.makedirs(packages, exist_ok=True)
    deb = os.path.join(packages, os.path.basename(package["Filename"]))
    if not (os.path.exists(deb) and sha256_of(deb) == package["SHA256"]):
        apt.run("apt-get", "-q", "download", "%s=%s" % (package["Package"], package["Version"]),
                cwd=packages)
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    for command in (["dpkg-deb", "-x", deb, tree], [system_program("depmod"), "-b", tree, release]):
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise SetupFailed("%s failed (%d): %s" % (" ".join(command), done.returncode,
                                                      done.stderr.strip()))
    if not os.path.exists(vmlinuz):
        raise SetupFailed("%s holds no %s" % (deb, vmlinuz[len(tree):]))
    with open(os.path.join(tree, UNPACKED), "w"):
        pass
    return release, vmlinuz, tree


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: python3 -m kernel.kernel_package SERIES")
    try:
        print("\n".join(kernel_image(sys.argv[1])))
    except SetupFailed as failure:
        sys.exit("SET-UP FAILED: %s" % failure)


if __name__ == "__main__":
    main()
