#!/usr/bin/python3
# Waits for the screen of $DISPLAY to show painted content (text and pictures: more than a
# few distinct colours, where a bare or blank window has one or two) and prints the
# milliseconds since the given start (date +%s%N). Usage: painted.py <start ns> [timeout s]
import struct
import subprocess
import sys
import time

start = int(sys.argv[1])
limit = time.time() + float(sys.argv[2] if len(sys.argv) > 2 else 20)


def colours():
    raw = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    f = struct.unpack(">25I", raw[:100])
    header, bpp, line, ncolours = f[0], f[11], f[12], f[19]
    width, height = f[4], f[5]
    if bpp != 32:
        raise SystemExit("xwd: %d bits per pixel" % bpp)
    px = raw[header + ncolours * 12:]
    seen = set()
    # Every 7th pixel of every 5th line: enough to see text, cheap enough to poll.
    for y in range(0, height, 5):
        row = px[y * line:y * line + width * 4]
        for x in range(0, len(row), 28):
            seen.add(row[x:x + 4])
    return len(seen)


while time.time() < limit:
    if colours() > 16:
        print((time.time_ns() - start) // 1_000_000)
        sys.exit(0)
    time.sleep(0.002)
sys.exit("not painted")
