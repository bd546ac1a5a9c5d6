#!/usr/bin/env python3
"""Writes a C++ source with the pixels of an 8-bit RGBA PNG as one array.

    png_rgba.py IN.png OUT.cpp NAMESPACE NAME

The icon lives once, as the PNG; the program gets its pixels without a PNG
decoder at run time (the Windows build has none)."""
import struct
import sys
import zlib


def rgba_pixels(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG file")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if head is None:
        raise SystemExit("the PNG file has no header")
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour != 6 or interlace != 0:
        raise SystemExit("only 8-bit RGBA PNG files without interlacing are taken")
    raw, stride, out = zlib.decompress(idat), width * 4, bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            elif kind != 0:
                raise SystemExit("unknown PNG filter %d" % kind)
        out += line
        prev = line
    return width, height, bytes(out)


def main():
    src, dst, namespace, name = sys.argv[1:5]
    with open(src, "rb") as f:
        width, height, pixels = rgba_pixels(f.read())
    rows = ",\n".join("    " + ", ".join("0x%02x" % v for v in pixels[i:i + 16]) for i in range(0, len(pixels), 16))
    text = ("// Made from %s at build time: %d by %d pixels, RGBA.\n"
            "#include <cstdint>\n\nnamespace %s {\nextern const std::uint8_t %s[%d];\n"
            "const std::uint8_t %s[%d] = {\n%s};\n}\n") % (
        src.rsplit("/", 1)[-1], width, height, namespace, name, len(pixels), name, len(pixels), rows)
    with open(dst + ".tmp", "w") as f:
        f.write(text)
    import os
    os.replace(dst + ".tmp", dst)


main()
