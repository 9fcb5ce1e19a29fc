#!/usr/bin/env python3
"""clang-tidy that remembers what it passed: the lint build runs it in clang-tidy's place,

    tidy_cache.py ROOT CLANG_TIDY ARG... SOURCE -- COMPILER ARG...

(from CLANG_TIDY on, the command CMake gives clang-tidy). A translation unit that clang-tidy
passed once passes again without it while nothing that clang-tidy reads has changed: its
version, its arguments and the compile command, the folder it runs in, every file the compile
includes (as COMPILER -M lists them), and each .clang-tidy from the source's folder up. Paths
under ROOT, the source tree, count as relative to it, so that another clone of the same sources
finds the same passes. A finding is never remembered: clang-tidy runs again and says it again.

The passes are kept in $ZYN_TIDY_CACHE, else in zyn-clang-tidy of $XDG_CACHE_HOME or
~/.cache, one small file each. With ZYN_CCACHE=0 (the test command's way of building everything
anew) clang-tidy runs every time; so it does where the compiler cannot list what the source
includes, and a pass there is not kept.
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

FORMAT = b"zyn-tidy-cache 1\0"  # changed whenever what goes into a key changes
# Compile options that name the compile's own outputs; -M lists what it reads without them.
OUTPUT_OPTIONS_WITH_VALUE = ("-o", "-MF", "-MT", "-MQ")
OUTPUT_OPTIONS = ("-c", "-MD", "-MMD")


def cache_folder():
    if os.environ.get("ZYN_TIDY_CACHE"):
        return os.environ["ZYN_TIDY_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "zyn-clang-tidy")


def included_files(compile_command, cwd):
    """The files the compile reads, as its compiler's -M lists them, or None when it cannot."""
    command, skip = [], False
    for arg in compile_command:
        if skip:
            skip = False
        elif arg in OUTPUT_OPTIONS_WITH_VALUE:
            skip = True
        elif arg not in OUTPUT_OPTIONS:
            command.append(arg)
    try:
        listed = subprocess.run([*command, "-M"], cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, check=False)
    except OSError:
        return None
    if listed.returncode != 0:
        return None
    # A make rule: "TARGET: FILE FILE \" over lines, a space in a name written "\ ".
    rule = listed.stdout.decode("utf-8", "surrogateescape").replace("\\\n", " ")
    _, _, files = rule.partition(": ")
    return [name.replace("\\ ", " ") for name in re.split(r"(?<!\\)\s+", files.strip()) if name]


def tidy_configs(source):
    """Each .clang-tidy from the source's folder up, nearest first."""
    found, folder = [], os.path.dirname(os.path.abspath(source))
    while True:
        config = os.path.join(folder, ".clang-tidy")
        if os.path.isfile(config):
            found.append(config)
        parent = os.path.dirname(folder)
        if parent == folder:
            return found
        folder = parent


def key(root, tidy_command, source, compile_command, cwd):
    """The key of a run, or None when what it reads cannot all be listed."""
    under_root = re.compile(re.escape(root.rstrip("/")) + r"(?=/|$)")

    def relative(text):
        return under_root.sub("@ROOT@", text)

    files = included_files(compile_command, cwd)
    if files is None:
        return None
    try:
        version = subprocess.run([tidy_command[0], "--version"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    digest = hashlib.sha256(FORMAT + version)

    def add(text):
        digest.update(relative(text).encode("utf-8", "surrogateescape") + b"\0")
    for arg in [*tidy_command, "--", *compile_command, "@CWD@", cwd]:
        add(arg)
    for kind, names in (("@INCLUDED@", files), ("@CONFIGS@", tidy_configs(source))):
        add(kind)
        for name in names:
            path = os.path.join(cwd, name)
            add(path)
            try:
                with open(path, "rb") as read:
                    digest.update(hashlib.sha256(read.read()).digest())
            except OSError:
                return None
    return digest.hexdigest()


def remember(entry, output):
    """Keeps a pass; a cache that cannot be written costs a rerun next time, nothing more."""
    try:
        os.makedirs(os.path.dirname(entry), mode=0o700, exist_ok=True)
        handle, temporary = tempfile.mkstemp(dir=os.path.dirname(entry))
        with os.fdopen(handle, "wb") as write:
            write.write(output)
        os.replace(temporary, entry)
    except OSError:
        pass


def main(argv):
    if len(argv) < 5 or "--" not in argv[3:]:
        sys.stderr.write("usage: tidy_cache.py ROOT CLANG_TIDY ARG... SOURCE -- COMPILER ARG...\n")
        return 2
    root, tidy_command = argv[1], argv[2:]
    split = tidy_command.index("--")
    source, compile_command = tidy_command[split - 1], tidy_command[split + 1:]
    cwd = os.getcwd()
    run_key = None
    if os.environ.get("ZYN_CCACHE", "1") != "0":
        run_key = key(root, tidy_command, source, compile_command, cwd)
    entry = run_key and os.path.join(cache_folder(), run_key[:2], run_key)
    if entry:
        try:
            with open(entry, "rb") as read:
                sys.stdout.buffer.write(read.read())
            return 0
        except OSError:
            pass
    tidy = subprocess.run(tidy_command, stdout=subprocess.PIPE, check=False)
    sys.stdout.buffer.write(tidy.stdout)
    if tidy.returncode == 0 and entry:
        remember(entry, tidy.stdout)
    return tidy.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
