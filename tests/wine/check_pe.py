#!/usr/bin/env python3
"""Checks a Windows binary's PE headers and import list with objdump.

    check_pe.py --objdump OBJDUMP [--machine i386|x86-64] --subsystem cui|native --imports DLL,... FILE

Passes when FILE is a PE image for the given machine (a PE32 image for i386, the default, or a
PE32+ image for x86-64) with the given subsystem whose imported DLLs are exactly the given ones
(compared without regard to case), and prints what it found.
"""
import re
import subprocess

from harness import entry

SUBSYSTEMS = {"cui": "00000003", "native": "00000001"}
# objdump's file format, architecture and optional-header magic of each machine.
MACHINES = {"i386": ("pei-i386", "i386", "010b"),
            "x86-64": ("pei-x86-64", "i386:x86-64", "020b")}


def main():
    parser = entry.arguments(__doc__)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--machine", choices=sorted(MACHINES), default="i386")
    parser.add_argument("--subsystem", choices=sorted(SUBSYSTEMS), required=True)
    parser.add_argument("--imports", required=True, help="comma-separated DLL names")
    parser.add_argument("file")
    options = parser.parse_args()

    dump = subprocess.run([options.objdump, "-f", "-p", options.file], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    found = {
        "format": re.search(r"file format (\S+)", dump),
        "architecture": re.search(r"^architecture: ([^,\s]+)", dump, re.M),
        "magic": re.search(r"^Magic\s+(\S+)", dump, re.M),
        "subsystem": re.search(r"^Subsystem\s+(\S+)", dump, re.M),
    }
    found = {key: m.group(1) if m else None for key, m in found.items()}
    imports = sorted(re.findall(r"^\s*DLL Name: (\S+)", dump, re.M), key=str.lower)
    file_format, architecture, magic = MACHINES[options.machine]
    want = {"format": file_format, "architecture": architecture, "magic": magic,
            "subsystem": SUBSYSTEMS[options.subsystem]}
    want_imports = sorted(options.imports.split(","), key=str.lower)

    problems = ["%s is %s, want %s" % (key, found[key], value)
                for key, value in want.items() if found[key] != value]
    if [name.lower() for name in imports] != [name.lower() for name in want_imports]:
        problems.append("imports %s, want exactly %s" % (imports, want_imports))
    print("%s: %s, imports %s" % (options.file, ", ".join("%s %s" % kv for kv in found.items()),
                                  ", ".join(imports)))
    return entry.verdict(problems)


if __name__ == "__main__":
    entry.main(main)
