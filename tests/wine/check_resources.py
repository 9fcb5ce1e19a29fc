#!/usr/bin/env python3
"""Reads a Windows program's version resource and embedded manifest back out of its PE file.

    check_resources.py --version X.Y.Z FILE

Passes when FILE carries a VERSIONINFO whose fixed and text file and product versions are
X.Y.Z (X.Y.Z.0 in the fixed part), with product name, description and original file name, and
an application manifest (resource 1 of type 24) that asks to run as the invoker, names the
supported versions of Windows and declares UTF-8 the active code page (so that file names in
any script arrive whole). Prints what it found.
"""
import os
import struct
import xml.etree.ElementTree as ET

from harness import entry

RT_VERSION = 16
RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
SUPPORTED_OS = {  # the supportedOS Ids that Windows defines
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10 and 11",
}


def resources(image):
    """{type id: {name id: bytes}} from the PE file's resource directory (first language)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", image, directories + 2 * 8)
    if not rsrc_size:
        return {}
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            size, address, raw_size, raw = struct.unpack_from("<IIII", image, table + i * 40 + 8)
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError("RVA %#x is in no section" % rva)

    base = offset(rsrc_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + i * 8)
            yield name, target

    found = {}
    for type_id, type_dir in entries(0):
        for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
            _, data_entry = next(entries(name_dir & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", image, base + data_entry)
            found.setdefault(type_id, {})[name_id] = image[offset(rva):offset(rva) + size]
    return found


def version_blocks(data, at=0):
    """One block of a VS_VERSIONINFO tree: (key, value, children), and where it ends."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    here = (key_end + 2 + 3) & ~3
    if kind == 1:  # text, value_length in characters
        value = data[here:here + 2 * value_length].decode("utf-16-le").rstrip("\0")
        here += 2 * value_length
    else:
        value = data[here:here + value_length]
        here += value_length
    children = []
    here = (here + 3) & ~3
    while here < end:
        child, here = version_blocks(data, here)
        children.append(child)
        here = (here + 3) & ~3
    return (key, value, children), end


def check_version(data, version, problems):
    (key, fixed, children), _ = version_blocks(data)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        problems.append("no VS_VERSION_INFO with a fixed part")
        return {}
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    parts = [int(p) for p in version.split(".")] + [0]
    want_ms, want_ls = parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]
    if signature != 0xFEEF04BD:
        problems.append("fixed part signature %#x" % signature)
    for label, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        if (ms, ls) != (want_ms, want_ls):
            problems.append("fixed %s version %d.%d.%d.%d, want %s.0"
                            % (label, ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF, version))
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                strings.update({name: value for name, value, _ in values})
    want = {"FileVersion": version, "ProductVersion": version, "ProductName": "ZynMemDump",
            "OriginalFilename": "ZynMemDump.exe"}
    for name, value in want.items():
        if strings.get(name) != value:
            problems.append("%s is %r, want %r" % (name, strings.get(name), value))
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")
    return strings


def check_manifest(data, version, problems):
    root = ET.fromstring(data)
    identity = root.find(ASM_V1 + "assemblyIdentity")
    if identity is None or identity.get("version") != version + ".0":
        problems.append("assemblyIdentity version %r, want %s.0"
                        % (None if identity is None else identity.get("version"), version))
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append("requested execution levels %r, want ['asInvoker']" % levels)
    supported = [e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")]
    if sorted(supported) != sorted(SUPPORTED_OS):
        problems.append("supportedOS %r, want every one of %r" % (supported, sorted(SUPPORTED_OS)))
    # The element counts only in the namespace of 2019, where Windows 10 1903 introduced it.
    code_pages = [e.text for e in root.iter(WINDOWS_SETTINGS_2019 + "activeCodePage")]
    if code_pages != ["UTF-8"]:
        problems.append("active code pages %r, want ['UTF-8']" % code_pages)
    return levels, [SUPPORTED_OS.get(s, s) for s in supported], code_pages


def main():
    parser = entry.arguments(__doc__)
    parser.add_argument("--version", required=True, help="the project version, X.Y.Z")
    parser.add_argument("file")
    options = parser.parse_args()
    with open(options.file, "rb") as f:
        found = resources(f.read())

    problems = []
    if 1 not in found.get(RT_VERSION, {}):
        problems.append("no version resource")
    else:
        strings = check_version(found[RT_VERSION][1], options.version, problems)
        print("%s: version resource %s" % (os.path.basename(options.file),
                                           ", ".join("%s=%r" % kv for kv in sorted(strings.items()))))
    if 1 not in found.get(RT_MANIFEST, {}):
        problems.append("no application manifest (resource 1 of type 24)")
    else:
        levels, supported, code_pages = check_manifest(found[RT_MANIFEST][1], options.version,
                                                       problems)
        print("manifest: execution level %s, supported Windows %s, active code page %s"
              % (levels, ", ".join(supported), code_pages))
    return entry.verdict(problems)


if __name__ == "__main__":
    entry.main(main)
