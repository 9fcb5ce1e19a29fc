#!/usr/bin/env python3
"""Builds the Windows release twice from copies of the sources in two different folders, and
checks that ZynMemDump.exe, the ZIP and SHA256SUMS come out byte for byte the same.

    check_reproducible.py --cmake CMAKE --source-dir DIR --outputs EXE ZIP SUMS [--exe BUILT.exe]

(the outputs as paths inside a build folder)

Each copy holds the files git would commit (or every file but build/ outside a checkout) and is
configured with the win32 preset (tests off: they do not touch the program) and built up to the
ZIP, both at once, with one SOURCE_DATE_EPOCH. Also checked: the program has no link time stamp,
names neither folder, and (with --exe) equals the program of the build that runs this test; the
ZIP's entries carry SOURCE_DATE_EPOCH.
"""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zipfile

from harness import entry

EPOCH = 1700000000  # when the sources give no commit time


def source_files(source_dir):
    try:
        listed = subprocess.run(["git", "-C", source_dir, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], check=True, stdout=subprocess.PIPE).stdout
        return [name for name in listed.decode().split("\0")
                if name and os.path.isfile(os.path.join(source_dir, name))]
    except (OSError, subprocess.CalledProcessError):
        return [os.path.relpath(os.path.join(top, name), source_dir)
                for top, dirs, names in os.walk(source_dir)
                for name in names if not os.path.relpath(top, source_dir).startswith("build")]


def commit_time(source_dir):
    try:
        return int(subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return EPOCH


def main():
    parser = entry.arguments(__doc__)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--outputs", nargs=3, required=True, metavar=("EXE", "ZIP", "SUMS"),
                        help="the program, the ZIP and SHA256SUMS, inside a build folder")
    parser.add_argument("--exe", help="the program of the build running this test")
    options = parser.parse_args()

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or commit_time(options.source_dir))
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    work = tempfile.mkdtemp(prefix="zyn-repro-")
    try:
        trees = [os.path.join(work, "one"), os.path.join(work, "second-clone", "ZynMemDump")]
        for tree in trees:
            for name in source_files(options.source_dir):
                os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
                shutil.copy2(os.path.join(options.source_dir, name), os.path.join(tree, name))
        script = ('"$0" --preset win32 -DZYN_BUILD_TESTS=OFF >configure.log 2>&1 && '
                  '"$0" --build --preset win32 --target release_zip >build.log 2>&1')
        builds = [subprocess.Popen(["sh", "-c", script, options.cmake], cwd=tree, env=env)
                  for tree in trees]
        statuses = [build.wait() for build in builds]
        problems = []
        for tree, status in zip(trees, statuses):
            if status != 0:
                logs = "".join(open(os.path.join(tree, log), errors="replace").read()[-3000:]
                               for log in ("configure.log", "build.log")
                               if os.path.exists(os.path.join(tree, log)))
                problems.append("the build in %s failed (%d):\n%s" % (tree, status, logs))
        if not problems:
            outputs = options.outputs
            read = {tree: {out: open(os.path.join(tree, "build", "win32", out), "rb").read()
                           for out in outputs} for tree in trees}
            for out in outputs:
                same = read[trees[0]][out] == read[trees[1]][out]
                print("%s: %d bytes, %s" % (out, len(read[trees[0]][out]),
                                            "the same in both builds" if same else "DIFFERENT"))
                if not same:
                    problems.append("%s differs between the two builds" % out)
            exe = read[trees[0]][outputs[0]]
            pe = struct.unpack_from("<I", exe, 0x3C)[0]
            stamp = struct.unpack_from("<I", exe, pe + 8)[0]
            if stamp != 0:
                problems.append("the program's link time stamp is %d, want 0" % stamp)
            for folder in [work, *trees]:
                if folder.encode() in exe or folder.encode("utf-16-le") in exe:
                    problems.append("the program names %s" % folder)
            if options.exe is not None:
                with open(options.exe, "rb") as f:
                    if f.read() != exe:
                        problems.append("%s differs from the copies' program" % options.exe)
            with zipfile.ZipFile(os.path.join(trees[0], "build", "win32", outputs[1])) as archive:
                want = time.gmtime(epoch)[:6]
                want = want[:5] + (want[5] // 2 * 2,)
                dates = {info.filename: info.date_time for info in archive.infolist()}
                if set(dates.values()) != {want}:
                    problems.append("ZIP entry dates %r, want %r" % (dates, want))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return entry.verdict(problems)


if __name__ == "__main__":
    entry.main(main)
