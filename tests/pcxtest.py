"""What the Python tests and tests/make-fixtures share: PCX headers built
from their fields, the run-length code, whole files read and written, and a
test case with a private folder."""

import os
import shutil
import tempfile
import unittest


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
