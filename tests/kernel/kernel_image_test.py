#!/usr/bin/env python3
"""A package's bzImage gives the guest the ELF kernel it holds, byte for byte, whether xz or zstd
compressed it and however many setup sectors come before it; one whose kernel is not whole, not
an ELF file or otherwise compressed is a set-up failure that names it, and leaves no kernel
behind. The images are made here, as the boot protocol lays them out, around a small kernel."""
import lzma
import os
import shutil
import struct
import subprocess
import tempfile

from harness import entry
from harness.entry import Report, SetupFailed
from harness.timeouts import SELF_TEST_STEP
from kernel.kernel_package import PAYLOAD, PAYLOAD_FORMATS, SETUP_SECTS, uncompressed

RELEASE = "6.1.0-50-amd64"
KERNEL = b"\x7fELF\x02\x01\x01" + bytes(range(256)) * 64
GZIP = b"\x1f\x8b\x08\x00"
UNZSTD = next(command for _, name, command in PAYLOAD_FORMATS if name == "zstd")


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)


def zstd(data):
    if shutil.which("zstd") is None:
        raise entry.NotAvailable("needs-package", "zstd is missing (zstd, tools/install-deps)")
    return subprocess.run(["zstd", "-c", "-q"], input=data, capture_output=True, check=True,
                          timeout=SELF_TEST_STEP).stdout


def bzimage(payload, setup_sects, offset, named_size):
    """A bzImage whose setup is `setup_sects` sectors (0 meaning 4) and the boot sector, its
    payload `offset` bytes past them, ending in the 4 bytes of the size it names."""
    setup = ((setup_sects or 4) + 1) * 512
    payload += struct.pack("<I", named_size)
    image = bytearray(setup + offset) + payload + b"\x00" * 512  # the image's tail after it
    image[SETUP_SECTS] = setup_sects
    struct.pack_into("<II", image, PAYLOAD, offset, len(payload))
    return bytes(image)


def image_path(folder):
    return os.path.join(folder, "vmlinuz-" + RELEASE)


# (case, the image, the kernel it gives or None, the whole message of its set-up failure (or what
# makes it), in which IMAGE stands for the image's path)
CASES = [
    ("xz after one setup sector", lambda: bzimage(xz(KERNEL), 1, 0x40, len(KERNEL)), KERNEL,
     None),
    ("zstd after the setup sectors that 0 counts as 4",
     lambda: bzimage(zstd(KERNEL), 0, 0x3c0, len(KERNEL)), KERNEL, None),
    ("zstd after 27 setup sectors", lambda: bzimage(zstd(KERNEL), 27, 0, len(KERNEL)), KERNEL,
     None),
    ("a kernel one byte shorter than its image names",
     lambda: bzimage(xz(KERNEL), 1, 0x40, len(KERNEL) + 1), None,
     "IMAGE: its xz kernel gave %d bytes, not the ELF file of %d it names"
     % (len(KERNEL), len(KERNEL) + 1)),
    ("no ELF file", lambda: bzimage(zstd(b"MZ" + KERNEL[2:]), 1, 0, len(KERNEL)), None,
     "IMAGE: its zstd kernel gave %d bytes, not the ELF file of %d it names"
     % (len(KERNEL), len(KERNEL))),
    ("a gzip kernel", lambda: bzimage(GZIP + KERNEL, 1, 0, len(KERNEL)), None,
     "IMAGE: a kernel compressed as %r, neither xz nor zstd" % (GZIP + KERNEL[:2])),
    ("a zstd kernel cut short", lambda: bzimage(zstd(KERNEL)[:-40], 1, 0, len(KERNEL)), None,
     lambda: "%s failed on IMAGE (1): %s" % (" ".join(UNZSTD), zstd_says(zstd(KERNEL)[:-40]))),
]


def zstd_says(payload):
    """What zstd itself says of `payload` when it cannot decompress it."""
    done = subprocess.run(UNZSTD, input=payload, capture_output=True, timeout=SELF_TEST_STEP)
    return done.stderr.decode(errors="replace").strip()


def check(make, kernel, failure):
    folder = tempfile.mkdtemp(prefix="zyn-kernel-image-")
    try:
        path = image_path(folder)
        with open(path, "wb") as out:
            out.write(make())
        if callable(failure):
            failure = failure()
        problems = []
        try:
            elf = uncompressed(path, RELEASE)
        except SetupFailed as error:
            said = str(error).replace(path, "IMAGE")
            if failure is None:
                problems.append("a set-up failure: %s" % said)
            elif said != failure:
                problems.append("its set-up failure said\n    %s\n  not\n    %s" % (said, failure))
        else:
            if failure is not None:
                problems.append("gave %s, not the set-up failure %s" % (elf, failure))
            elif elf != os.path.join(folder, "vmlinux-" + RELEASE):
                problems.append("gave %s, not vmlinux-%s beside the image" % (elf, RELEASE))
            else:
                with open(elf, "rb") as made:
                    got = made.read()
                if got != kernel:
                    problems.append("its kernel is %d bytes, not the %d compressed"
                                    % (len(got), len(kernel)))
        left = sorted(set(os.listdir(folder)) - {os.path.basename(path)})
        if failure is not None and left:
            problems.append("left %s beside the image" % ", ".join(left))
        return problems
    finally:
        shutil.rmtree(folder)


def main():
    entry.arguments(__doc__).parse_args()
    report = Report("the kernel images")
    for name, make, kernel, failure in CASES:
        try:
            report.add(name, check(make, kernel, failure))
        except entry.NotAvailable as missing:
            report.skip(name, missing)
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
