#!/usr/bin/env python3
"""The readers of the facts the harness takes from the sources and the build (a header's
definitions, the usage text's lines, the build's list of driver folders) against what they must
read and what they must refuse: each gives exactly what it read, or the exact refusal."""
import os
import tempfile

from harness import entry
from harness.entry import Report
from zynrun.defines import read_defines
from harness.facts import read_usage
from zynrun.zynsim import DRIVER_FOLDERS, driver_folder

HEADER = "zyn.h"
SOURCE = "settings.cpp"
USAGE_HEAD = "void print_usage(const dump_settings& settings)\n{\n"
USAGE_LINES = ('    console_print("\\nUsage: x [-?]\\n\\n");\n'
               '    console_print("  -f\\tFile (default is %s).\\n", settings.output_path);\n'
               '    console_print("  -a\\t(default is %d), -s (default is %d).\\n",\n'
               '                  static_cast<int>(settings.start_address),\n'
               '                  static_cast<int>(settings.dump_size / MB));\n')


def defines(text, wanted=("A", "B")):
    return lambda folder: read_defines(written(folder, HEADER, text), "ZYN_", wanted)


def usage(body):
    return lambda folder: read_usage(written(folder, SOURCE, USAGE_HEAD + body + "}\n"))


def drivers(text, arch="win64"):
    return lambda folder: driver_folder(os.path.dirname(written(folder, DRIVER_FOLDERS, text)),
                                        arch)


# (what is read, how, what it must give: a value, or the refusal with {} for the file's folder)
CASES = [
    ("definitions of literals, names and continued lines",
     defines('#define ZYN_A L"a"\n#define OTHER "x"\n#define ZYN_B ZYN_A \\\n    "-b" ZYN_A\n'),
     {"A": "a", "B": "a-ba"}),
    ("a definition holding an escape", defines('#define ZYN_A "a\\n"\n#define ZYN_B "b"\n'),
     "{}/zyn.h: unreadable definition '#define ZYN_A \"a\\\\n\"'"),
    ("a definition of another form", defines('#define ZYN_A(x) "a"\n#define ZYN_B "b"\n'),
     "{}/zyn.h: unreadable definition '#define ZYN_A(x) \"a\"'"),
    ("a name not defined above", defines('#define ZYN_A ZYN_B\n#define ZYN_B "b"\n'),
     "{}/zyn.h: ZYN_A uses ZYN_B, which is not defined above it"),
    ("a wanted name not defined", defines('#define ZYN_A "a"\n'), "{}/zyn.h defines no ZYN_B"),
    ("the usage text's lines", usage(USAGE_LINES),
     ("\nUsage: x [-?]\n\n  -f\tFile (default is ", ("output",), ").\n  -a\t(default is ",
      ("address",), "), -s (default is ", ("megabytes",), ").\n")),
    ("a statement that is no console_print", usage(USAGE_LINES + "    if (quiet) return;\n"),
     "{}/settings.cpp: print_usage holds more than console_print calls of one literal"),
    ("a directive of another kind", usage('    console_print("%u\\n", settings.dump_size);\n'),
     "{}/settings.cpp: unreadable usage line '%u\\\\n', settings.dump_size"),
    ("an argument that is no setting", usage('    console_print("%s\\n", name);\n'),
     "{}/settings.cpp: unreadable usage line '%s\\\\n', name"),
    ("an escape it does not read", usage('    console_print("\\x41");\n'),
     "{}/settings.cpp: an escape the harness does not read: '\\\\x41'"),
    ("no print_usage", lambda folder: read_usage(written(folder, SOURCE, "int main() {}\n")),
     "{}/settings.cpp: no print_usage(const dump_settings& settings)"),
    ("the driver folders", drivers('{"win32": "/b/32", "win64": "/b/64"}'), "/b/64"),
    ("no driver folder for the architecture", drivers('{"win32": "/b/32"}'),
     "{}/wine-drivers.json names no driver folder for win64: {'win32': '/b/32'}"),
]


def written(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    report = Report("the readers of the sources")
    for label, read, want in CASES:
        with tempfile.TemporaryDirectory(prefix="zyn-readers-") as folder:
            try:
                got = read(folder)
            except ValueError as refused:
                got = str(refused).replace(folder, "{}")
            report.add(label, [] if got == want else ["got %r, want %r" % (got, want)])
    return report.finish()


if __name__ == "__main__":
    entry.main(main)
