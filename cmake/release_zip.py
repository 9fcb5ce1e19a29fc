#!/usr/bin/env python3
"""Writes the release ZIP and SHA256SUMS beside it, the same bytes from the same inputs.

    release_zip.py --zip OUT.zip --sums SHA256SUMS --source-dir DIR NAME=FILE...

The entries are sorted by name, each dated SOURCE_DATE_EPOCH: from the environment, else the
time of the last commit when the source folder is a git checkout of its own, else the newest
modification time of its files (which `git archive` sets to the commit's time, so that a
tarball of a commit gives the same ZIP as its clone). Fixed permissions, no other metadata.
SHA256SUMS names the ZIP alone, in sha256sum's format, so that `sha256sum -c` passes beside the
downloaded ZIP.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import time
import zipfile


def commit_time(source_dir):
    """The last commit's time, or None when source_dir is not the top of a git checkout (an
    unpacked tarball, even one inside another checkout)."""
    def git(*args):
        return subprocess.run(["git", "-C", source_dir, *args], check=True, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.strip()
    try:
        if os.path.realpath(git("rev-parse", "--show-toplevel")) != os.path.realpath(source_dir):
            return None
        return int(git("log", "-1", "--format=%ct"))
    except (OSError, subprocess.CalledProcessError, ValueError):
        return None


def newest_source_time(source_dir):
    """The newest modification time of the files under source_dir, leaving out build folders
    (any folder holding a CMakeCache.txt), .git, and the __pycache__ folders that the tests'
    scripts leave behind."""
    newest = None
    for top, dirs, names in os.walk(source_dir):
        if "CMakeCache.txt" in names:
            dirs[:] = []
            continue
        dirs[:] = [d for d in dirs if d not in (".git", "__pycache__")]
        for name in names:
            stamp = int(os.lstat(os.path.join(top, name)).st_mtime)
            newest = stamp if newest is None else max(newest, stamp)
    return newest


def source_date_epoch(source_dir):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    stamp = commit_time(source_dir)
    if stamp is None:
        stamp = newest_source_time(source_dir)
    if stamp is None:
        sys.exit("release_zip.py: no SOURCE_DATE_EPOCH, no commit time and no files in %s" % source_dir)
    return stamp


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", required=True)
    parser.add_argument("--sums", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("entries", nargs="+", metavar="NAME=FILE")
    options = parser.parse_args()

    # ZIP dates are local times with two-second steps, from 1980 on.
    stamp = time.gmtime(max(source_date_epoch(options.source_dir), 315532800))[:6]
    entries = sorted(entry.split("=", 1) for entry in options.entries)
    temporary = options.zip + ".part"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name, path in entries:
            with open(path, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the permissions below are read
            info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
            archive.writestr(info, data, compresslevel=9)
    os.replace(temporary, options.zip)
    with open(options.zip, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(options.sums, "w", newline="\n") as f:
        f.write("%s  %s\n" % (digest, os.path.basename(options.zip)))
    # Printed rather than left to the build's status line, which a terminal overwrites.
    print("release: %s and %s" % (options.zip, options.sums))
    return 0


if __name__ == "__main__":
    sys.exit(main())
