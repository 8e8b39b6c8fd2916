#!/bin/bash
# Voice-note decoding beside FFmpeg's command line: notes of 1 and 5 minutes of speech made
# by our encoder, each read back to signed 16-bit samples on /dev/null by
# bench/helpers/voice_note_tool and by "ffmpeg -i NOTE -f s16le -", in turn, RUNS times
# each (default 9), both whole processes.
# Each run's CPU time (user + system, as the kernel accounts the finished process) is taken;
# the medians and the ratio of the medians are printed. Goal: at most 1.1x for both lengths.
# Usage: [RUNS=N] bench/voice_note_decode.sh [build folder]
set -eu
BUILD=$(realpath "${1:-build}")
TOOL=$BUILD/bench/voice_note_tool
[ -x "$TOOL" ] || { echo "no $TOOL: build the target benches"; exit 1; }
RUNS=${RUNS:-9}
D=$(mktemp -d); trap 'rm -rf "$D"' EXIT
# CPU seconds of one run of the command (its rusage, to the microsecond), output to /dev/null.
cpu() {
  python3 -c 'import os, sys
pid = os.spawnvp(os.P_NOWAIT, sys.argv[1], sys.argv[1:])
_, status, ru = os.wait4(pid, 0)
if status: sys.exit("failed: " + " ".join(sys.argv[1:]))
print("%.4f" % (ru.ru_utime + ru.ru_stime))' "$@" > "$D/t" 2>&2 </dev/null 3>&- && cat "$D/t"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for minutes in 1 5; do
  note=$D/note$minutes.m4a
  "$TOOL" encode $((minutes * 60)) "$note"
  # The two give the same samples (the same count; ours are checked by the unit tests).
  ours=$("$TOOL" decode "$note" | wc -c); theirs=$(ffmpeg -nostdin -v error -i "$note" -f s16le - | wc -c)
  [ "$ours" -gt 0 ] && [ "$ours" = "$theirs" ] || { echo "samples differ: $ours and $theirs bytes"; exit 1; }
  : > "$D/ours"; : > "$D/ffmpeg"
  for ((i = 0; i < RUNS; i++)); do
    cpu sh -c 'exec "$0" decode "$1" >/dev/null' "$TOOL" "$note" >> "$D/ours"
    cpu sh -c 'exec ffmpeg -nostdin -v error -i "$0" -f s16le - >/dev/null' "$note" >> "$D/ffmpeg"
  done
  o=$(median < "$D/ours"); f=$(median < "$D/ffmpeg")
  echo "voice note of $minutes min: ours $o CPU-s, ffmpeg $f CPU-s, ratio $(awk -v o=$o -v f=$f 'BEGIN {printf "%.2f", (f > 0) ? o / f : 0}')x (goal <= 1.10x)"
done
