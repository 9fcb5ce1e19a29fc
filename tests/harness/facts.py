"""What the tool is expected to do, spelled once for every runner: its sizes, its messages (its
usage text as the tool's source prints it), the simulated adapter's memory and the model's
faults."""
import functools
import os
import re

from zynrun.memory import WINDOW_END, adapter_memory  # noqa: F401 (the stand-ins' memory)

MB = 1 << 20
CHUNK = 8192  # the most one request asks for
INSTANCE = "OrtuZyn3"  # the adapter instance a case serves unless it names others
DEVICE_PATH = "\\\\.\\" + INSTANCE  # as the tool opens it, and the drivers log it
DEFAULT_OUTPUT = "ZynMemDump.out"

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FAULT_TABLE = os.path.join(SOURCE, "standin", "adapter-model", "model_faults.def")
USAGE_SOURCE = os.path.join(SOURCE, "app", "settings.cpp")


def reading(megabytes, start, name=INSTANCE):
    """The line a dump starts with (the marks follow it on the same line)."""
    return "\nReading %dMB starting at 0x%08x from %s" % (megabytes, start, name)


def marks(count):
    """`count` progress marks, as a piece of a case's stdout."""
    return {"repeat": ".", "count": count}


DONE = "done\n"


def read_error(address, name=INSTANCE):
    return "ERROR: Unable to read 8192 bytes at 0x%08x from adapter %s!\n" % (address, name)


def write_error(file_name):
    return "ERROR: Writing to file %s!\n" % file_name


def open_error(name=INSTANCE):
    return "ERROR: Unable to open adapter %s!\n" % name


def file_error(file_name):
    return "ERROR: Unable to open file %s for writing!\n" % file_name


# The settings the usage text shows, by the field of dump_settings that each format directive
# prints.
USAGE_SETTINGS = {"output_path": "output", "start_address": "address", "dump_size": "megabytes"}
_C_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"'}


def _c_string(literal, path):
    """The text of a C string literal's contents, which may hold only the escapes of
    _C_ESCAPES."""
    def unescaped(m):
        if m.group(1) not in _C_ESCAPES:
            raise ValueError("%s: an escape the harness does not read: %r"
                             % (path, literal))
        return _C_ESCAPES[m.group(1)]
    return re.sub(r"\\(.)", unescaped, literal)


@functools.lru_cache(maxsize=None)
def usage_template():
    """The usage text as print_usage in the tool's source prints it (read_usage)."""
    return read_usage(USAGE_SOURCE)


def read_usage(path):
    """The usage text as print_usage in the source file `path` prints it: its pieces, each a
    text or (SETTING,), a setting (a value of USAGE_SETTINGS) that a %s or %d directive prints
    there. Any other statement in print_usage, or a directive or argument of another form, is
    refused (ValueError)."""
    with open(path) as f:
        source = f.read()
    body = re.search(r"^void print_usage\(const dump_settings& settings\)\n\{\n(.*?)^\}", source,
                     re.MULTILINE | re.DOTALL)
    if body is None:
        raise ValueError("%s: no print_usage(const dump_settings& settings)" % path)
    statement = re.compile(r'console_print\("((?:[^"\\]|\\.)*)"((?:,[^;]*)?)\);')
    if statement.sub("", body.group(1)).strip():
        raise ValueError("%s: print_usage holds more than console_print calls of one literal"
                         % path)
    pieces = []
    for literal, arguments in statement.findall(body.group(1)):
        names = [[USAGE_SETTINGS[field] for field in USAGE_SETTINGS if field in argument]
                 for argument in arguments.split(",")[1:]]
        texts = re.split(r"%([sd])", _c_string(literal, path))
        if any(len(found) != 1 for found in names) or len(texts) != 2 * len(names) + 1 \
                or "%" in "".join(texts[::2]):
            raise ValueError("%s: unreadable usage line %r%s" % (path, literal, arguments))
        for text, found in zip(texts[::2], names + [[]]):
            if pieces and isinstance(pieces[-1], str):
                pieces[-1] += text
            else:
                pieces.append(text)
            pieces += [(name,) for name in found]
    return tuple(piece for piece in pieces if piece)


def usage_text(output, address, megabytes):
    """The usage text showing these settings."""
    shown = {"output": output, "address": "%d" % address, "megabytes": "%d" % megabytes}
    return "".join(piece if isinstance(piece, str) else shown[piece[0]]
                   for piece in usage_template())


def whole_dump(megabytes, start=0, name=INSTANCE):
    """The whole stdout of a dump that completes."""
    return [reading(megabytes, start, name), marks(megabytes * MB // CHUNK), DONE]


def piece_text(piece):
    """The text of one stdout piece of a fixed count: a text, {"repeat": TEXT, "count": N}, or
    {"usage": SETTINGS}."""
    if isinstance(piece, str):
        return piece
    if "usage" in piece:
        return usage_text(**piece["usage"])
    return piece["repeat"] * piece["count"]


def expected_stdout(pieces, line_end="\n"):
    """A case's stdout pieces (each as piece_text takes it) as the bytes a platform whose lines
    end with `line_end` prints. The tool prints names as the bytes it was given, which are
    UTF-8 on both platforms (on Windows by the manifest's active code page)."""
    text = "".join(piece_text(piece) for piece in pieces)
    return text.replace("\n", line_end).encode("utf-8")


@functools.lru_cache(maxsize=None)
def fault_table():
    """The simulated adapter's faults from the model's one table, in its order:
    [(option of zyn-adapter-sim, registry value of zynsim.sys, what it does)]."""
    entry = re.compile(r'^MODEL_FAULT\("(--[a-z-]+)", "(\w+)", \w+, "([^"]*)"\)$')
    faults = []
    with open(FAULT_TABLE) as table:
        for line in table:
            m = entry.match(line.strip())
            if m:
                faults.append(m.groups())
            elif line.startswith("MODEL_FAULT"):
                raise ValueError("%s: unreadable entry %r" % (FAULT_TABLE, line))
    if not faults:
        raise ValueError("%s holds no faults" % FAULT_TABLE)
    return tuple(faults)
