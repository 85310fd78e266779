#!/usr/bin/env python3
"""Compares two screenshots of the browser check's page, pixel by pixel.

Usage: screenshot_compare.py first.png second.png

Each must show the page as its origin serves it, not an error page that two
failed loads would share: the stylesheet's background at the top left, and
the image's colour where the stylesheet places it. Then the two must have
the same size and the same pixels. Exit status 0 when all holds, 1 with the
reason otherwise. PNG is read with zlib alone (8-bit RGB or RGBA, not
interlaced, as Chromium writes its screenshots).
"""

import struct
import sys
import zlib

# What bench/browser_replay.sh's page shows: keep in step with it.
BACKGROUND = (0x22, 0xAA, 0x66)  # body's background, from the stylesheet
BACKGROUND_AT = (5, 5)
IMAGE = (0xCC, 0x33, 0x33)  # the image's colour
IMAGE_AT = (90, 90)  # inside the image, placed at 40,40 with 100x100
TOLERANCE = 3  # colour management may move a channel by a step or two


def read_png(path):
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    position, idat, header = 8, b"", None
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            upper_left = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                line[x] = (line[x] + predictor) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def pixel(image, at):
    width, height, channels, rows = image
    x, y = at
    if x >= width or y >= height:
        return None
    return tuple(rows[y][x * channels:x * channels + 3])


def close(found, wanted):
    return found is not None and all(abs(a - b) <= TOLERANCE for a, b in zip(found, wanted))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    images = []
    for path in sys.argv[1:]:
        try:
            image = read_png(path)
        except (OSError, ValueError, zlib.error) as error:
            print(error)
            return 1
        for name, at, wanted in (("stylesheet's background", BACKGROUND_AT, BACKGROUND),
                                 ("image", IMAGE_AT, IMAGE)):
            found = pixel(image, at)
            if not close(found, wanted):
                print(f"{path}: no {name} at {at}: {found}, wanted {wanted}")
                return 1
        images.append(image)
    first, second = images
    if first[:3] != second[:3]:
        print(f"sizes differ: {first[:3]} and {second[:3]}")
        return 1
    differing = sum(
        1 for a, b in zip(first[3], second[3]) for x in range(0, len(a), first[2])
        if a[x:x + first[2]] != b[x:x + first[2]])
    if differing:
        print(f"{differing} of {first[0] * first[1]} pixels differ")
        return 1
    print(f"identical: {first[0]}x{first[1]} pixels, the page's stylesheet and image in both")
    return 0


if __name__ == "__main__":
    sys.exit(main())
