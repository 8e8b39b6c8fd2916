#!/usr/bin/env bash
# Makes the speech the audio tests and benchmarks play: two voices from espeak-ng, as raw
# signed 16-bit little-endian mono at 16 kHz. far.raw is what the speaker plays (the
# other side of a call), near.raw what the local talker says. Run once by hand (needs
# espeak-ng and sox); the outputs are committed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 160 -w "$tmp/far.wav" \
  "Hello, can you hear me now? I am calling from the other side of the house. The weather is fine, and the garden is full of birds this morning. Let us meet at noon by the old bridge."
espeak-ng -v en-gb+f3 -s 150 -w "$tmp/near.wav" \
  "Yes, I hear you well. Seven cats sat on a wall and watched the rain fall over the quiet town."
sox -D "$tmp/far.wav" -r 16000 -c 1 -b 16 -e signed-integer -L "$here/far.raw" norm -6
sox -D "$tmp/near.wav" -r 16000 -c 1 -b 16 -e signed-integer -L "$here/near.raw" norm -6
