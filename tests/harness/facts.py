"""What the tool is expected to do, spelled once for every runner: its sizes, its messages, the
simulated adapter's memory and the model's faults."""
import functools
import os
import re

MB = 1 << 20
CHUNK = 8192  # the most one request asks for
WINDOW_END = 0x800000
INSTANCE = "OrtuZyn3"  # the adapter instance a case serves unless it names others
DEVICE_PATH = "\\\\.\\" + INSTANCE  # as the tool opens it, and the drivers log it
DEFAULT_OUTPUT = "ZynMemDump.out"

FAULT_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standin",
                           "adapter-model", "model_faults.def")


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


def whole_dump(megabytes, start=0, name=INSTANCE):
    """The whole stdout of a dump that completes."""
    return [reading(megabytes, start, name), marks(megabytes * MB // CHUNK), DONE]


def expected_stdout(pieces, line_end="\n"):
    """A case's stdout pieces (text, or {"repeat": TEXT, "count": N}) as the bytes a platform
    whose lines end with `line_end` prints. The tool prints names as the bytes it was given,
    which are UTF-8 on both platforms (on Windows by the manifest's active code page)."""
    text = "".join(p if isinstance(p, str) else p["repeat"] * p["count"] for p in pieces)
    return text.replace("\n", line_end).encode("utf-8")


@functools.lru_cache(maxsize=None)
def _memory_range(start, end):
    return bytes(((a * 2654435761) & 0xFFFFFFFF) >> 24 for a in range(start, end))


def adapter_memory(start, size):
    """The simulated adapter's built-in memory: byte a is (a * 2654435761 mod 2^32) >> 24."""
    if start + size <= WINDOW_END:
        return _memory_range(0, WINDOW_END)[start:start + size]
    return _memory_range(start, start + size)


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
