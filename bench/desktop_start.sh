#!/bin/bash
# Start-up under a private Xvfb and session bus (run it under scripts/isolated): ten starts,
# each from exec to the window "Quindrel" mapped and to the page's first painted frame of its
# root screen (bench/painted.py, goal: median under 500 ms), then the PSS of the program and
# all its WebKit processes after 10 s open and idle (goal: at most 300 MiB).
# Each start of the program is followed by one of bench/helpers/bare_page (a WebKitGTK
# window with a static page and nothing of ours: what any page costs here), and the two
# medians are given with their ratio; BARE=0 leaves it out. Then Debian's chromium in app mode
# shows the same page (the stand-in for an Electron-style window: its own profile, kept
# across runs as a program's is); CHROMIUM=0 leaves it out.
# gnome-keyring answers on the bus, so the first start makes the identity and later ones open
# it, as on a desktop. With HISTORY=N each round also starts the program on a second data
# folder, whose identity holds two contacts with N chat lines each (bench/seed/e2e_seed), with
# its real engine against the rendezvous test server (its test servers file: developer and
# test builds only), so that both starts are measured alternately in one run.
# Usage: [HISTORY=N] [RUNS=N] [SHOT=file] bench/desktop_start.sh [build folder]
set -u
BUILD=$(realpath "${1:-build}")
H=$(mktemp -d); export HOME=$H XDG_DATA_HOME=$H/data XDG_CACHE_HOME=$H/cache XDG_CONFIG_HOME=$H/config XDG_RUNTIME_DIR=$H/run
mkdir -p $XDG_RUNTIME_DIR; chmod 700 $XDG_RUNTIME_DIR
eval $(dbus-launch --sh-syntax)
SP= KP= WP= XP=
# Whatever way the bench ends, its desktop goes with it.
trap 'kill $SP $KP $WP $XP $DBUS_SESSION_BUS_PID 2>/dev/null; rm -rf $H' EXIT
exec 3> >(cat > $H/dispno); Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & XP=$!
# A loaded machine can take seconds to bring the server up: its number is awaited.
until [ -s $H/dispno ]; do kill -0 $XP 2>/dev/null || { echo "Xvfb did not start"; exit 1; }; sleep 0.05; done
export DISPLAY=:$(head -1 $H/dispno) GDK_BACKEND=x11 NO_AT_BRIDGE=1
/usr/bin/python3 "$(dirname "$0")/../tests/fixtures/sni_watcher.py" >/dev/null 2>&1 </dev/null & WP=$!
echo -n "bench-only keyring password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & KP=$!
if [ -n "${HISTORY:-}" ]; then
  "$BUILD/quindrel/rendezvous/rendezvous_server" > $H/server 2>/dev/null & SP=$!
  until grep -q '^fleet_key ' $H/server 2>/dev/null; do sleep 0.05; done
  sleep 0.5
  { echo "fleet_key $(awk '/^fleet_key /{print $2}' $H/server)"
    echo "server $(awk '/^url /{print $2}' $H/server) $(awk '/^pin /{print $2}' $H/server)"
    echo "stun stun:127.0.0.1:9"; echo "lan off"; } > $H/test-servers
  "$BUILD/bench/e2e_seed" "$H/history/com.quindrel.desktop" "$HISTORY" 2 || { echo "seeding failed"; exit 1; }
else
  sleep 0.5
fi
EXE=$BUILD/app/quindrel
HIST_EXE=; [ -n "${HISTORY:-}" ] && HIST_EXE="env XDG_DATA_HOME=$H/history QUINDREL_TEST_SERVERS=$H/test-servers $EXE"
BARE_EXE=$BUILD/bench/bare_page
[ "${BARE:-1}" = 0 ] || [ -x "$BARE_EXE" ] || { echo "no $BARE_EXE: build the target benches"; exit 1; }
CHROME=
if [ "${CHROMIUM:-1}" != 0 ]; then
  [ -x "$BARE_EXE" ] && command -v chromium >/dev/null || { echo "no chromium or no $BARE_EXE: CHROMIUM=0 leaves it out"; exit 1; }
  "$BARE_EXE" --print > $H/page.html
  # Run as root it has no sandbox of its own (it refuses to start with one).
  nosandbox=; [ "$(id -u)" = 0 ] && nosandbox=--no-sandbox
  CHROME="chromium $nosandbox --user-data-dir=$H/chromium --no-first-run --no-default-browser-check --password-store=basic --disable-background-networking --disable-component-update --window-size=1000,700 --app=file://$H/page.html"
fi
desc() { for c in $(pgrep -P $1); do echo $c; desc $c; done; }
# One start of $1 (named $3 in the log): prints the painted milliseconds (99999 for none); the last start of the
# program also measures its memory after 10 s open and idle.
start() {
  local exe=$1 last=$2 label=${3:-} t0 t1 p n P W
  t0=$(date +%s%N)
  QUINDREL_START_STAMPS=1 $exe >$H/run.log 2>&1 & P=$!
  PAINTED_SHOT=${PAINTED_SHOT:-} /usr/bin/python3 "$(dirname "$0")/painted.py" $t0 20 > $H/painted &  W=$!
  n=0; until xdotool search --onlyvisible --name "^Quindrel$" >/dev/null 2>&1; do sleep 0.005; n=$((n+1)); [ $n -gt 2000 ] && { echo "run $i: no window; alive: $(kill -0 $P 2>&1 && echo yes)" >&2; break; }; done
  t1=$(date +%s%N)
  wait $W; p=$(cat $H/painted)
  echo "start ${label:-$(basename ${exe%% *})} $(( (t1-t0)/1000000 )) ms to the window, ${p:-no paint} ms to the painted page" >&2
  if [ "$last" = 1 ]; then
    sleep 10
    [ -n "${SHOT:-}" ] && import -window root "$SHOT"
    local pids="$P $(desc $P | tr '\n' ' ')" total=0 k q
    for q in $pids; do k=$(awk '/^Pss:/{print $2}' /proc/$q/smaps_rollup 2>/dev/null); total=$((total + ${k:-0})); echo "pid $q $(cat /proc/$q/comm) ${k:-0} kB" >&2; done
    echo "pss total $((total/1024)) MiB" >&2
  fi
  kill $P; wait $P 2>/dev/null
  # The program's own steps, in ms from the start, kept for their medians.
  awk -v t0=$t0 -v who="${label:-$(basename ${exe%% *})}" '/^quindrel-stamp /{
    step = $2; for (i = 3; i < NF; i++) step = step " " $i
    printf "%s\t%s\t%d\n", who, step, ($NF - t0) / 1000000 }' $H/run.log >> $H/stamps
  cat $H/run.log >> $H/program.log
  echo ${p:-99999}
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (v[int((NR+1)/2)]+v[int(NR/2)+1])/2}'; }
PAINTED=(); HISTED=(); BARED=(); CHROMED=()
for i in $(seq 1 ${RUNS:-10}); do
  PAINTED+=($(start $EXE $([ $i = ${RUNS:-10} ] && echo 1 || echo 0)))
  [ -z "$HIST_EXE" ] || HISTED+=($(start "$HIST_EXE" $([ $i = ${RUNS:-10} ] && echo 1 || echo 0) "quindrel with history"))
  [ "${BARE:-1}" = 0 ] || BARED+=($(start $BARE_EXE 0))
  [ -z "$CHROME" ] || CHROMED+=($(start "$CHROME" 0 chromium))
done
m=$(median "${PAINTED[@]}")
echo "painted page: median $m ms of ${RUNS:-10} starts"
ratios() {
  [ "${BARE:-1}" = 0 ] || echo "  $(awk -v m=$1 -v b=$(median "${BARED[@]}") 'BEGIN {printf "%.2f", m / b}') times the bare WebKitGTK page (goal at most 1.05)"
  [ -z "$CHROME" ] || echo "  $(awk -v m=$1 -v c=$(median "${CHROMED[@]}") 'BEGIN {printf "%.2f", m / c}') times chromium in app mode (goal below 1)"
}
ratios $m
if [ -n "$HIST_EXE" ]; then
  hm=$(median "${HISTED[@]}")
  echo "painted page with two conversations of $HISTORY lines: median $hm ms of ${RUNS:-10} starts"
  ratios $hm
fi
if [ "${BARE:-1}" != 0 ]; then
  b=$(median "${BARED[@]}")
  echo "bare WebKitGTK page: median $b ms"
fi
if [ -n "$CHROME" ]; then
  c=$(median "${CHROMED[@]}")
  echo "chromium in app mode, the same page: median $c ms"
fi
# Where the program's time goes: the median of each of its steps, in ms from the start
# (main: the libraries are loaded; shown: the window is made; then the page's paint above).
[ -s $H/stamps ] && sort -t$'\t' -k1,1 -k2,2 -k3,3n $H/stamps | awk -F'\t' '
  function out() { if (n) printf "%s\t%d\t%s\n", k1, (v[int((n+1)/2)] + v[int(n/2)+1]) / 2, k2 }
  { if ($1 != k1 || $2 != k2) { out(); k1 = $1; k2 = $2; n = 0 } v[++n] = $3 }
  END { out() }' | sort -t$'\t' -k1,1 -k2,2n | awk -F'\t' '{printf "  %s: %s at median %d ms\n", $1, $3, $2}'
