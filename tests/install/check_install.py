#!/usr/bin/env python3
"""Installs a build into an empty prefix and checks that the prefix holds exactly the files
expected, byte for byte, the programs executable.

    check_install.py --cmake CMAKE --build-dir DIR [--config CONFIG] (--expect PATH=FILE... | --zip ZIP)

PATH is a file's place below the prefix and FILE what it must hold; with --zip the prefix must
hold exactly the ZIP's entries. CONFIG is the configuration under test, which a multi-config
build installs only when asked for it (empty: a single-config build's own).
"""
import os
import stat
import subprocess
import tempfile
import zipfile

from harness import entry


def installed_files(prefix):
    found = {}
    for top, _, names in os.walk(prefix):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, prefix)] = (f.read(), os.stat(path).st_mode)
    return found


def main():
    parser = entry.arguments(__doc__, "--build-dir")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--config", default="", help="the configuration under test")
    wanted = parser.add_mutually_exclusive_group(required=True)
    wanted.add_argument("--expect", nargs="+", metavar="PATH=FILE")
    wanted.add_argument("--zip")
    options = parser.parse_args()

    entry.programs_built(*([options.zip] if options.zip
                           else [expectation.split("=", 1)[1] for expectation in options.expect]))
    if options.zip:
        with zipfile.ZipFile(options.zip) as archive:
            expected = {name: archive.read(name) for name in archive.namelist()}
    else:
        expected = {}
        for expectation in options.expect:
            path, source = expectation.split("=", 1)
            with open(source, "rb") as f:
                expected[path] = f.read()

    problems = []
    with tempfile.TemporaryDirectory(prefix="zyn-install-") as prefix:
        config = ["--config", options.config] if options.config else []
        run = subprocess.run([options.cmake, "--install", options.build_dir, *config,
                              "--prefix", prefix],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            print(run.stdout, end="")
            print("cmake --install failed (%d)" % run.returncode)
            return 1
        found = installed_files(prefix)
    print("installed: %s" % ", ".join(sorted(found)))
    if sorted(found) != sorted(expected):
        problems.append("installed %s, want exactly %s" % (sorted(found), sorted(expected)))
    for path, data in expected.items():
        if path not in found:
            continue
        if found[path][0] != data:
            problems.append("%s is not what it should hold" % path)
        program = path.startswith("bin/") or path.endswith(".exe")
        if program and not found[path][1] & stat.S_IXUSR:
            problems.append("%s is not executable" % path)
    return entry.verdict(problems)


if __name__ == "__main__":
    entry.main(main)
