#!/usr/bin/env python3
"""Writes the release ZIP and SHA256SUMS beside it, the same bytes from the same inputs.

    release_zip.py --zip OUT.zip --sums SHA256SUMS --source-dir DIR NAME=FILE...

The entries are sorted by name, each dated SOURCE_DATE_EPOCH (from the environment, else the
time of the source folder's last commit), with fixed permissions and no other metadata.
SHA256SUMS names the ZIP and the program inside it, in sha256sum's format.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import time
import zipfile


def source_date_epoch(source_dir):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        return int(subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                                  check=True, stdout=subprocess.PIPE, text=True).stdout)
    except (OSError, subprocess.CalledProcessError, ValueError):
        sys.exit("release_zip.py: no SOURCE_DATE_EPOCH and no commit time in %s" % source_dir)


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
    sums = []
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
            if name.endswith(".exe"):
                sums.append((hashlib.sha256(data).hexdigest(), name))
    os.replace(temporary, options.zip)
    with open(options.zip, "rb") as f:
        sums.insert(0, (hashlib.sha256(f.read()).hexdigest(), os.path.basename(options.zip)))
    with open(options.sums, "w", newline="\n") as f:
        f.writelines("%s  %s\n" % line for line in sums)
    return 0


if __name__ == "__main__":
    sys.exit(main())
