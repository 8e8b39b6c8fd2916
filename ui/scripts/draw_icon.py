#!/usr/bin/env python3
"""Draws the program's icon once: ui/src/assets/icon.png, 128 x 128, 8-bit RGBA, opaque.
A brand-blue tile holding a white speech ring whose tail makes a Q."""
import math, struct, sys, zlib

N, SS = 128, 4  # size and supersampling per axis
TOP, BOTTOM = (0x00, 0xAF, 0xF0), (0x00, 0x90, 0xCC)
GROUND = (0xF2, 0xF8, 0xFC)

def inside_tile(x, y):
    r = 28.0  # rounded corners, filled with the ground colour outside
    cx = min(max(x, r), N - r)
    cy = min(max(y, r), N - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def ink(x, y):
    d = math.hypot(x - 62, y - 60)
    if 24 <= d <= 36:  # the ring
        return True
    # the tail: a thick stroke from the ring's lower right outwards
    t = ((x - 80) * 0.7071 + (y - 78) * 0.7071)
    n = abs(-(x - 80) * 0.7071 + (y - 78) * 0.7071)
    return -6 <= t <= 22 and n <= 6.5

def pixel(px, py):
    acc = [0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not inside_tile(x, y):
                c = GROUND
            elif ink(x, y):
                c = (255, 255, 255)
            else:
                f = y / N
                c = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * f for i in range(3))
            for i in range(3):
                acc[i] += c[i]
    return bytes(round(a / (SS * SS)) for a in acc) + b'\xff'

rows = b''.join(b'\x00' + b''.join(pixel(x, y) for x in range(N)) for y in range(N))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', N, N, 8, 6, 0, 0, 0))
       + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))
open(sys.argv[1] if len(sys.argv) > 1 else 'src/assets/icon.png', 'wb').write(png)
