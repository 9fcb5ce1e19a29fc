#!/usr/bin/env python3
"""Checks the Windows release: the ZIP's entries, the user's manual and SHA256SUMS.

    check_package.py --zip ZIP --sums SHA256SUMS --tool ZynMemDump.exe --app-dir app/

Passes when the ZIP holds exactly ZynMemDump.exe (the built program, byte for byte) and
README.txt; README.txt has CRLF line ends only and shows every error message of the program (its sources'
messages, with NAME, 0xADDRESS and 8192 for the placeholders) and its whole usage text as a
console shows it (as harness.facts reads it from print_usage; tabs expanded, any figures in the
"default is" places); and
SHA256SUMS is exactly the ZIP's digest in sha256sum's form, and `sha256sum -c` passes on it in a
folder that holds only the ZIP, as a user has them after the download.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import zipfile

from harness import entry, facts

PLACEHOLDERS = {"%s": "NAME", "0x%08x": "0xADDRESS", "%d": "8192"}
# What a console may show where the usage text prints a setting.
FIGURES = {"output": r"\S+", "address": r"-?\d+", "megabytes": r"-?\d+"}


def program_messages(app_dir):
    """The error messages, as the program's sources print them."""
    text = "".join(open(path).read() for path in sorted(glob.glob(os.path.join(app_dir, "*.cpp"))))
    formats = re.findall(r'console_print\(\s*"(ERROR: [^"]*)"', text)
    messages = []
    for form in formats:
        form = form.replace("\\n", "")
        messages.append(re.sub(r"0x%08x|%s|%d", lambda m: PLACEHOLDERS[m.group(0)], form))
    return list(dict.fromkeys(messages))


def usage_pattern(app_dir):
    """The whole usage text as a console shows it (tabs at 8-column stops), its figures open;
    None when a figure stands before a tab, which would move the tab stop."""
    pattern, after_figure = "", False
    for index, piece in enumerate(facts.read_usage(os.path.join(app_dir, "settings.cpp"))):
        if isinstance(piece, tuple):
            pattern += FIGURES[piece[0]]
            after_figure = True
            continue
        for number, line in enumerate((piece.lstrip("\n") if index == 0 else piece).split("\n")):
            if number > 0:
                pattern += "\n"
                after_figure = False
            if after_figure and "\t" in line:
                return None
            pattern += re.escape(line.expandtabs(8))
    return re.compile("^" + pattern, re.M)


def main():
    parser = entry.arguments(__doc__, "--zip", "--sums", "--tool", "--app-dir")
    options = parser.parse_args()

    problems = []
    with zipfile.ZipFile(options.zip) as archive:
        names = archive.namelist()
        members = {name: archive.read(name) for name in names}
    print("%s: %s" % (os.path.basename(options.zip), ", ".join(names)))
    if names != ["README.txt", "ZynMemDump.exe"]:
        problems.append("entries %r, want exactly ['README.txt', 'ZynMemDump.exe']" % names)
    with open(options.tool, "rb") as f:
        if members.get("ZynMemDump.exe") != f.read():
            problems.append("ZynMemDump.exe in the ZIP is not the built program")

    manual = members.get("README.txt", b"")
    if not manual.endswith(b"\r\n") or manual.count(b"\n") != manual.count(b"\r\n") \
            or manual.count(b"\r") != manual.count(b"\r\n"):
        problems.append("README.txt has line ends other than CRLF")
    text = manual.decode("ascii", errors="replace").replace("\r\n", "\n")
    messages = program_messages(options.app_dir)
    if len(messages) < 2:
        problems.append("found only %r in the program's sources" % messages)
    for message in messages:
        if message not in text:
            problems.append("README.txt does not show %r" % message)
    usage = usage_pattern(options.app_dir)
    if usage is None or not usage.search(text):
        problems.append("README.txt does not show the whole usage text as the program prints it")

    with open(options.zip, "rb") as f:
        want = "%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), os.path.basename(options.zip))
    with open(options.sums, newline="") as f:
        got = f.read()
    if got != want:
        problems.append("SHA256SUMS is %r, want %r" % (got, want))
    with tempfile.TemporaryDirectory(prefix="zyn-download-") as download:
        for path in (options.zip, options.sums):
            shutil.copy(path, download)
        check = subprocess.run(["sha256sum", "--check", "--strict", os.path.basename(options.sums)],
                               cwd=download,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if check.returncode != 0:
            problems.append("sha256sum -c beside the ZIP alone fails:\n" + check.stdout)
    print("README.txt shows %d messages of the program; SHA256SUMS:\n%s" % (len(messages), got), end="")
    return entry.verdict(problems)


if __name__ == "__main__":
    entry.main(main)
