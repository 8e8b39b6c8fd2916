#!/usr/bin/python3
# Waits for the screen of $DISPLAY to show painted content (text and pictures: more than a
# few distinct colours, where a bare or blank window has one or two) and prints the
# milliseconds since the given start (date +%s%N). Debian's python3 with python3-gi.
# Usage: painted.py <start ns> [timeout s]; with PAINTED_SHOT set, the frame seen is saved there.
import os
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

start = int(sys.argv[1])
limit = time.time() + float(sys.argv[2] if len(sys.argv) > 2 else 20)
root = Gdk.get_default_root_window()
width, height = root.get_width(), root.get_height()


def colours():
    global pb
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
    px, line, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    seen = set()
    # Every 7th pixel of every 5th line: enough to see text, cheap enough to poll.
    for y in range(0, height, 5):
        row = px[y * line:y * line + width * n]
        for x in range(0, len(row), 7 * n):
            seen.add(row[x:x + 3])
    return len(seen)


while time.time() < limit:
    if colours() > 16:
        print((time.time_ns() - start) // 1_000_000)
        if os.environ.get("PAINTED_SHOT"):
            pb.savev(os.environ["PAINTED_SHOT"], "png", [], [])
        sys.exit(0)
    time.sleep(0.002)
sys.exit("not painted")
