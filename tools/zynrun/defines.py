"""The stand-ins' names as their C headers define them, read from there so that neither a run
nor the test harness spells them itself: the registry names of zynsim.sys, the device folder's
names and the line a server prints once it is ready.

A header says that it is read here. Each of its definitions of the prefix read here is
`#define NAME VALUE`, continued over lines by a backslash, VALUE being string literals (L"..."
or "...", without escapes) and names defined above it, which C joins into one string. Any other
form of such a definition, or a name that is wanted and not defined, is refused by name.
"""
import functools
import os
import re

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standin")
REGISTRY_HEADER = os.path.join(STANDIN, "wine-driver", "zynsim_registry.h")
DEVICE_DIR_HEADER = os.path.join(STANDIN, "common", "device_dir.h")
SERVER_READY_HEADER = os.path.join(STANDIN, "common", "server_ready.h")

_DEFINITION = re.compile(r"#define\s+(\w+)\s+(.*)")
_VALUE = re.compile(r'\s*(?:(?:L?"[^"\\]*"|\w+)\s*)+')
_PIECE = re.compile(r'L?"([^"\\]*)"|(\w+)')


class UnreadableDefinition(ValueError):
    """A header's definition is not of the form read here, or a wanted one is missing."""


def _logical_lines(path):
    """The header's lines, each continued line joined to the next."""
    with open(path) as header:
        return header.read().replace("\\\n", " ").splitlines()


def read_defines(path, prefix, wanted):
    """{NAME without `prefix`: its string} of the `#define PREFIX...` lines in `path`, which
    must define every name of `wanted` (each without the prefix)."""
    found = {}
    for line in _logical_lines(path):
        if not re.match(r"\s*#\s*define\s+" + re.escape(prefix), line):
            continue
        m = _DEFINITION.fullmatch(line.strip())
        if not m or not _VALUE.fullmatch(m.group(2)):
            raise UnreadableDefinition("%s: unreadable definition %r" % (path, line.strip()))
        text = ""
        for literal, name in _PIECE.findall(m.group(2)):
            if name and name not in found:
                raise UnreadableDefinition("%s: %s uses %s, which is not defined above it"
                                           % (path, m.group(1), name))
            text += found[name] if name else literal
        found[m.group(1)] = text
    missing = [prefix + name for name in wanted if prefix + name not in found]
    if missing:
        raise UnreadableDefinition("%s defines no %s" % (path, ", ".join(missing)))
    return {name: found[prefix + name] for name in wanted}


@functools.lru_cache(maxsize=None)
def registry_names():
    """zynsim.sys's registry names: SERVICE (its service key's name), PARAMETERS (the subkey of
    its settings), DEVICES and LOG_FILE (two of those settings)."""
    return read_defines(REGISTRY_HEADER, "ZYN_REG_", ("SERVICE", "PARAMETERS", "DEVICES",
                                                      "LOG_FILE"))


@functools.lru_cache(maxsize=None)
def device_dir_names():
    """The device folder's names: VARIABLE (the environment variable of the folder it is made
    in), NAME (its own), FALLBACK_PREFIX (the fallback folder less the user id) and WAY_OUT (the
    end of every refusal of a folder)."""
    return read_defines(DEVICE_DIR_HEADER, "ZYN_DEVICE_DIR_", ("VARIABLE", "NAME",
                                                               "FALLBACK_PREFIX", "WAY_OUT"))


@functools.lru_cache(maxsize=None)
def server_ready_line():
    """The line (bytes, with its newline) zyn-adapter-sim and zyn-test-peer print once they are
    where their starter wants them."""
    return read_defines(SERVER_READY_HEADER, "ZYN_SERVER_", ("READY",))["READY"].encode() + b"\n"
