"""Small real-looking PCX files for the batch benchmark, drawn with Pillow.

Like a folder of game art and clip art: 128 x 96 and 320 x 200 pictures of
skies, hills, sprites and text, dithered to 256 colours (8 bits, one plane,
saved by Pillow's PCX encoder) or posterised to 16 colours (4 planes of one
bit, run-length encoded here: Pillow writes no planar PCX). Each file is
drawn from its own seed, so the set is the same on every machine.

  /usr/bin/python3 bench/batchpictures.py OUTDIR COUNT
"""

import os
import random
import struct
import sys

from PIL import Image, ImageDraw

SIZES = ((128, 96), (320, 200))


def draw(rng: random.Random, width: int, height: int) -> Image.Image:
    im = Image.new("RGB", (width, height))
    d = ImageDraw.Draw(im)
    top = tuple(rng.randrange(40, 200) for _ in range(3))
    bottom = tuple(rng.randrange(0, 120) for _ in range(3))
    for y in range(height):
        t = y / max(1, height - 1)
        d.line([(0, y), (width, y)], fill=tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)))
    for _ in range(rng.randrange(2, 5)):  # hills
        base = rng.randrange(height // 2, height)
        points = [(0, height)] + [(x, base - rng.randrange(0, height // 3))
                                  for x in range(0, width + 32, 32)] + [(width, height)]
        d.polygon(points, fill=tuple(rng.randrange(256) for _ in range(3)))
    for _ in range(rng.randrange(3, 12)):  # sprites
        x, y = rng.randrange(width), rng.randrange(height)
        r = rng.randrange(3, max(4, width // 8))
        colour = tuple(rng.randrange(256) for _ in range(3))
        if rng.random() < 0.5:
            d.ellipse([x - r, y - r, x + r, y + r], fill=colour, outline=(0, 0, 0))
        else:
            d.rectangle([x - r, y - r // 2, x + r, y + r // 2], fill=colour, outline=(255, 255, 255))
    d.text((rng.randrange(width // 2), rng.randrange(height - 12)), f"LEVEL {rng.randrange(100)}",
           fill=(255, 255, 0))
    return im


def rle(data: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(data):
        v = data[i]
        n = 1
        while i + n < len(data) and n < 63 and data[i + n] == v:
            n += 1
        if n > 1 or v >= 0xC0:
            out += bytes([0xC0 | n, v])
        else:
            out.append(v)
        i += n
    return bytes(out)


# Per plane: each index as the digit of its bit in that plane.
PLANE_DIGITS = [bytes(ord("1") if v >> p & 1 else ord("0") for v in range(256)) for p in range(4)]


def planar_pcx(im: Image.Image) -> bytes:
    """A 16-colour picture as 4 planes of one bit."""
    width, height = im.size
    palette = im.getpalette()[:48]
    palette += [0] * (48 - len(palette))
    line = (width + 7) // 8
    line += line % 2
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 1])
    struct.pack_into("<HHHHHH", header, 4, 0, 0, width - 1, height - 1, 72, 72)
    header[16:64] = bytes(palette)
    header[65] = 4
    struct.pack_into("<HH", header, 66, line, 1)
    pixels = im.tobytes()
    body = bytearray()
    for y in range(height):
        row = pixels[y * width:(y + 1) * width]
        scan = bytearray()
        for p in range(4):
            bits = row.translate(PLANE_DIGITS[p]).ljust(line * 8, b"0")
            scan += int(bits, 2).to_bytes(line, "big")
        body += rle(bytes(scan))
    return bytes(header) + bytes(body)


def main() -> int:
    out, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        rng = random.Random(i)
        width, height = SIZES[i % 2]
        picture = draw(rng, width, height)
        name = os.path.join(out, f"art{i:04d}.pcx")
        if i % 4 < 2:
            picture.quantize(256, dither=Image.Dither.FLOYDSTEINBERG).save(name, format="PCX")
        else:
            with open(name, "wb") as f:
                f.write(planar_pcx(picture.quantize(16, dither=Image.Dither.NONE)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
