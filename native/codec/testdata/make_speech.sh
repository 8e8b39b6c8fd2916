#!/usr/bin/env bash
# Makes the speech fixtures the codec tests read: one English sentence from espeak-ng,
# resampled with sox to raw signed 16-bit little-endian mono at 16 kHz and at 8 kHz.
# Run once by hand (needs espeak-ng and sox); the outputs are committed and the golden
# vectors are frozen from them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 150 -w "$tmp/speech.wav" \
  "The quick brown fox jumps over the lazy dog."
sox -D "$tmp/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -L "$here/speech16k.raw" norm -3
sox -D "$tmp/speech.wav" -r 8000 -c 1 -b 16 -e signed-integer -L "$here/speech8k.raw" norm -3
