#!/usr/bin/env python3
"""Prints the target and the working folder of a Windows shortcut (.lnk, the Shell Link binary
format), one "name=value" line each: target=, workdir=, arguments=."""
import struct
import sys

HAS_ID_LIST, HAS_LINK_INFO, IS_UNICODE = 0x01, 0x02, 0x80
# The string fields in the order in which they follow the link info, with their flags.
STRINGS = [(0x04, "name"), (0x08, "relative"), (0x10, "workdir"), (0x20, "arguments"), (0x40, "icon")]


def c_string(data, offset, wide):
    if wide:
        end = offset
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[offset:end].decode("utf-16-le")
    return data[offset:data.index(b"\0", offset)].decode("cp1252")


def fields(data):
    header_size, = struct.unpack_from("<I", data, 0)
    if header_size != 0x4C or data[4:20] != bytes.fromhex("0114020000000000c000000000000046"):
        raise ValueError("not a shell link")
    flags, = struct.unpack_from("<I", data, 20)
    pos = header_size
    result = {}
    if flags & HAS_ID_LIST:
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    if flags & HAS_LINK_INFO:
        size, info_header, info_flags, _, base, _, suffix = struct.unpack_from("<7I", data, pos)
        if info_flags & 1:  # a local path: the base path and the common suffix
            if info_header >= 0x24:
                base_w, suffix_w = struct.unpack_from("<2I", data, pos + 28)
                result["target"] = c_string(data, pos + base_w, True) + c_string(data, pos + suffix_w, True)
            else:
                result["target"] = c_string(data, pos + base, False) + c_string(data, pos + suffix, False)
        pos += size
    wide = bool(flags & IS_UNICODE)
    for flag, name in STRINGS:
        if flags & flag:
            count, = struct.unpack_from("<H", data, pos)
            pos += 2
            length = count * 2 if wide else count
            result[name] = data[pos:pos + length].decode("utf-16-le" if wide else "cp1252").rstrip("\0")
            pos += length
    return result


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        link = fields(f.read())
    for key in ("target", "workdir", "arguments"):
        print(f"{key}={link.get(key, '')}")
