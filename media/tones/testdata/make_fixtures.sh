#!/bin/sh
# Small 1 kHz tone files, one per container and codec the song decoder reads: 0.6 s of
# sound at 22.05 kHz (stereo for the lossy ones). Run once; the files are committed.
set -eu
cd "$(dirname "$0")"
tone="sine=frequency=1000:sample_rate=22050:duration=0.6"
ff() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$tone" -map_metadata -1 -fflags +bitexact "$@"; }
ff -ac 1 -c:a pcm_s16le tone.wav
ff -ac 1 -c:a flac tone.flac
ff -ac 2 -c:a libvorbis -q:a 0 tone.ogg
ff -ac 2 -c:a libmp3lame -b:a 32k tone.mp3
ff -ac 2 -c:a aac -b:a 32k -f adts tone.aac
ff -ac 2 -c:a aac -b:a 32k tone.m4a
