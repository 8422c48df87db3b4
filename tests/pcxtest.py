"""What the Python tests and tests/make-fixtures share: PCX headers built
from their fields, the run-length code, whole files read and written, and a
test case with a private folder."""

import os
import shutil
import struct
import tempfile
import unittest
import zlib


def pcx_header(version, bits, planes, width, height, bytes_per_line, color_map=b"",
               x_min=0, y_min=0, palette_info=1, dpi=72):
    """The 128-byte header of a width x height image from (x_min, y_min); the
    edges wrap at 16 bits, as the format stores them, and the colour map's
    bytes past color_map are 0."""
    assert len(color_map) <= 48
    h = bytearray(128)
    h[0] = 10
    h[1] = version
    h[2] = 1
    h[3] = bits
    for offset, value in ((4, x_min), (6, y_min), (8, x_min + width - 1),
                          (10, y_min + height - 1), (12, dpi), (14, dpi),
                          (66, bytes_per_line), (68, palette_info)):
        h[offset:offset + 2] = (value & 0xFFFF).to_bytes(2, "little")
    h[16:16 + len(color_map)] = color_map
    h[65] = planes
    return bytes(h)


def rle_encode(data):
    """Run-length encodes a byte string as one stream.

    Runs are at most 63 long; a byte of 0xC0 or above is always stored as a
    run, even alone, because as a literal it would read as a run marker.
    """
    out = bytearray()
    i = 0
    while i < len(data):
        value = data[i]
        n = 1
        while i + n < len(data) and data[i + n] == value and n < 63:
            n += 1
        if n == 1 and value < 0xC0:
            out.append(value)
        else:
            out += bytes((0xC0 | n, value))
        i += n
    return bytes(out)


def rle_decode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        if data[i] >= 0xC0:
            out += bytes([data[i + 1]]) * (data[i] & 0x3F)
            i += 2
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def png_chunks(data):
    """The (type, body) of each chunk of a PNG, in order."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, chunks = 8, []
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.append((kind, data[at + 8:at + 8 + size]))
        at += 12 + size
    return chunks


def png_without(data, *kinds):
    """The PNG with the chunks of those types left out."""
    out = bytearray(data[:8])
    at = 8
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind not in kinds:
            out += data[at:at + 12 + size]
        at += 12 + size
    return bytes(out)


def png_pixels(data):
    """(colour type, width, height, rows of RGBA tuples) of a PNG of 8-bit
    RGB or RGBA, or of grey or a palette at 1 to 8 bits, not interlaced."""
    chunks = png_chunks(data)
    width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert interlace == 0 and (depth == 8 or ctype in (0, 3)), (depth, ctype)
    palette = b"".join(body for kind, body in chunks if kind == b"PLTE")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    channels = {0: 1, 2: 3, 3: 1, 6: 4}[ctype]
    stride = (width * channels * depth + 7) // 8
    step = max(1, channels * depth // 8)
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        previous = line
        if depth == 8:
            samples = list(line)
        else:
            per = 8 // depth
            samples = [(line[x // per] >> (8 - depth * (x % per + 1))) & ((1 << depth) - 1) for x in range(width)]
        row = []
        for x in range(width):
            if ctype == 0:
                v = samples[x] * 255 // ((1 << depth) - 1)
                row.append((v, v, v, 255))
            elif ctype == 3:
                row.append(tuple(palette[3 * samples[x]:3 * samples[x] + 3]) + (255,))
            elif ctype == 2:
                row.append(tuple(samples[3 * x:3 * x + 3]) + (255,))
            else:
                row.append(tuple(samples[4 * x:4 * x + 4]))
        rows.append(row)
    return ctype, width, height, rows


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


class FolderCase(unittest.TestCase):
    """A test with a folder of its own, self.dir, and an environment,
    self.env, whose TMPDIR is self.tmp inside it and which sets no raster
    limit; the folder is removed after the test."""

    prefix = "pcximport-test-"
    unset = ("PCX_HOST_RASTER_LIMIT",)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        for name in self.unset:
            self.env.pop(name, None)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        write_file(self.path(name), data)
        return self.path(name)
