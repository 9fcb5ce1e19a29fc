"""The one parser of what the platforms log of the tool's opens and requests: the drivers' logs,
which both hosts write through the adapter model, and, under Wine, the trace of Wine's file
channel, which shows the opens as CreateFile handed them to the platform."""
import re

OPEN_VERDICTS = ("accepted", "refused")  # the last word of an open line, as the model writes it
# Added by CreateFileW to every access mask it hands to NtCreateFile.
CREATE_FILE_ADDED_ACCESS = 0x00100080  # SYNCHRONIZE | FILE_READ_ATTRIBUTES

_CREATE_FILE = re.compile(r'^([0-9a-f]+):trace:file:CreateFileW L"((?:[^"\\]|\\.)*)" .*'
                          r'creation (\d+) attributes (0x[0-9a-f]+)')
_NT_CREATE_FILE = re.compile(r'^([0-9a-f]+):trace:file:NtCreateFile handle=\S+ '
                             r'access=([0-9a-f]+) name=L"((?:[^"\\]|\\.)*)" '
                             r'.* sec=(\S+) .* sharing=([0-9a-f]+) ')


def parse_driver_log(lines):
    """The opens and requests in a driver's log: ([(path, verdict)], [[six words]]). Lines of
    other kinds are passed over."""
    opens, requests = [], []
    for line in lines:
        kind, _, rest = line.rstrip("\r\n").partition(" ")
        if kind == "open":
            # The path may hold spaces; the six parameters and the verdict do not.
            fields = rest.rsplit(" ", 7)
            opens.append((fields[0], fields[-1]))
        elif kind == "request":
            requests.append([int(word, 16) for word in rest.split()])
    return opens, requests


def _unescaped(text):
    return re.sub(r"\\(.)", r"\1", text)


def parse_device_opens(trace):
    """Each open of a device path (\\\\.\\...) in the lines of a trace of Wine's file channel, as
    the platform received it: "PATH ACCESS SHARE SECURITY DISPOSITION ATTRIBUTES" in
    CreateFile's terms, with the numbers in hex as zyn-adapter-sim's open log has them.

    CreateFileW's line gives the path as passed (CreateFileA hands it on unchanged), the
    disposition and the attributes; the NtCreateFile call it makes for that path, in the same
    thread, gives the access mask (less the bits CreateFileW adds), the share mode and whether
    a security descriptor came along ("-" for each when no such call followed).
    """
    opens, pending = [], {}
    for line in trace:
        m = _CREATE_FILE.match(line)
        if m:
            pending.pop(m.group(1), None)
            path = _unescaped(m.group(2))
            if path.startswith("\\\\"):
                opens.append([path, "-", "-", "-", int(m.group(3)), int(m.group(4), 16)])
                pending[m.group(1)] = opens[-1]
            continue
        m = _NT_CREATE_FILE.match(line)
        entry = pending.get(m.group(1)) if m else None
        if entry is not None and _unescaped(m.group(3)) == "\\??\\" + entry[0][4:]:
            del pending[m.group(1)]
            entry[1] = "%08x" % (int(m.group(2), 16) & ~CREATE_FILE_ADDED_ACCESS)
            entry[2] = "%x" % int(m.group(5), 16)
            entry[3] = "0" if m.group(4) == "(nil)" else "1"
    return ["%s %s %s %s %x %x" % tuple(entry) for entry in opens]
