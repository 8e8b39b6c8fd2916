#!/bin/bash
# Memory closed to the tray (run it under scripts/isolated): the program starts on a private
# desktop (Xvfb, openbox, a session bus with a tray host, an unlocked gnome-keyring), its PSS
# is summed over it and every process below it after 10 s open and idle, its window is closed
# as a user closes it, and the sum is taken again 10 s later. Then a second launch shows the
# window again, timed to its painted page against the cold start's (goals: closed at most
# half of open, and below 80 MiB; reopening no slower than the cold start).
# With HISTORY=N the program runs its real engine against the rendezvous test server, its
# identity holding two contacts with N chat lines each (bench/seed/e2e_seed). PSS shares a page
# among the processes that map it: the same figure is higher where no other WebKit program
# runs, and the ratio is the steadier one. DETAIL=1 names each process's largest mappings.
# Usage: [HISTORY=N] [DETAIL=1] [SHOT=file.png] bench/tray_memory.sh [build folder]
set -u
BUILD=$(realpath "${1:-build}")
HERE=$(dirname "$(realpath "$0")")
H=$(mktemp -d); export HOME=$H XDG_DATA_HOME=$H/data XDG_CACHE_HOME=$H/cache XDG_CONFIG_HOME=$H/config XDG_RUNTIME_DIR=$H/run
mkdir -p $XDG_RUNTIME_DIR; chmod 700 $XDG_RUNTIME_DIR
eval $(dbus-launch --sh-syntax)
exec 3> >(cat > $H/dispno); Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & XP=$!
until [ -s $H/dispno ]; do sleep 0.05; done
export DISPLAY=:$(head -1 $H/dispno) GDK_BACKEND=x11 NO_AT_BRIDGE=1
openbox >/dev/null 2>&1 & OP=$!
# The tray host reads orders on its standard input and ends at its end: a pipe kept open.
mkfifo $H/watcher.in; exec 4<>$H/watcher.in
/usr/bin/python3 "$HERE/../tests/fixtures/sni_watcher.py" >/dev/null 2>&1 <$H/watcher.in & WP=$!
echo -n "bench-only keyring password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & KP=$!
SP= P=
# Whatever way the bench ends, its desktop goes with it.
trap 'kill $P $SP $KP $WP $OP $XP $DBUS_SESSION_BUS_PID 2>/dev/null; rm -rf $H' EXIT
if [ -n "${HISTORY:-}" ]; then
  "$BUILD/quindrel/rendezvous/rendezvous_server" > $H/server 2>/dev/null & SP=$!
  until grep -q '^fleet_key ' $H/server 2>/dev/null; do sleep 0.05; done
  { echo "fleet_key $(awk '/^fleet_key /{print $2}' $H/server)"
    echo "server $(awk '/^url /{print $2}' $H/server) $(awk '/^pin /{print $2}' $H/server)"
    echo "stun stun:127.0.0.1:9"; echo "lan off"; } > $H/test-servers
  export QUINDREL_TEST_SERVERS=$H/test-servers
  "$BUILD/bench/e2e_seed" "$XDG_DATA_HOME/com.quindrel.desktop" "$HISTORY" 2 || { echo "seeding failed"; exit 1; }
fi
until dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher / org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; do sleep 0.05; done
sleep 1
EXE=$BUILD/app/quindrel
desc() { for c in $(pgrep -P $1); do echo $c; desc $c; done; }
# The PSS in kB of $1 and every process below it; each one's line goes to stderr.
pss() {
  local total=0 k q
  for q in $1 $(desc $1); do
    k=$(awk '/^Pss:/{print $2}' /proc/$q/smaps_rollup 2>/dev/null)
    total=$((total + ${k:-0})); echo "  pid $q $(cat /proc/$q/comm 2>/dev/null) ${k:-0} kB" >&2
    # DETAIL=1: where each one's memory is, the largest mappings by PSS.
    [ "${DETAIL:-0}" = 1 ] && awk '/^[0-9a-f]+-[0-9a-f]+ /{name=($6==""?"[anon]":$6)} /^Pss:/{s[name]+=$2} END {for (n in s) if (s[n] >= 1024) printf "    %6d kB %s\n", s[n], n}' /proc/$q/smaps 2>/dev/null | sort -rn | head -25 >&2
  done
  echo $total
}
shown() { xdotool search --onlyvisible --name '^Quindrel$' >/dev/null 2>&1; }
painted_after() { /usr/bin/python3 "$HERE/painted.py" $1 20; }

t0=$(date +%s%N)
$EXE >>$H/program.log 2>&1 & P=$!
cold=$(painted_after $t0)
sleep 10
echo "open:" >&2; open=$(pss $P)
wmctrl -c Quindrel
n=0; while shown; do sleep 0.01; n=$((n+1)); [ $n -gt 2000 ] && { echo "the window did not close" >&2; break; }; done
tc=$(date +%s%N)
n=0; while [ -n "$(desc $P)" ]; do sleep 0.05; n=$((n+1)); [ $n -gt 600 ] && break; done
gone=$(( ($(date +%s%N) - tc) / 1000000 ))
[ -n "$(desc $P)" ] && gone="never ($(desc $P | xargs -r ps -o comm= -p | tr '\n' ' '))"
sleep 10
kill -0 $P 2>/dev/null || { echo "the program ended when its window closed"; exit 1; }
echo "closed:" >&2; closed=$(pss $P)
# A frame of the desktop without the window, so the painted check sees the page come back.
t1=$(date +%s%N)
$EXE >>$H/program.log 2>&1
again=$(painted_after $t1)
sleep 2
[ -n "${SHOT:-}" ] && { w=$(xdotool search --onlyvisible --name '^Quindrel$' | head -1); import -window "$w" "$SHOT"; }
echo "reopened:" >&2; reopened=$(pss $P)
echo "PSS open $((open/1024)) MiB, closed to the tray $((closed/1024)) MiB: closed/open $(awk -v c=$closed -v o=$open 'BEGIN {printf "%.2f", c / o}') (goal at most 0.50 and below 80 MiB); reopened $((reopened/1024)) MiB"
echo "the window's processes gone $gone ms after the window"
echo "painted page: cold start ${cold:-none} ms, reopened from the tray ${again:-none} ms: $(awk -v a=${again:-0} -v c=${cold:-1} 'BEGIN {printf "%.2f", a / c}') times"
kill $P; wait $P 2>/dev/null
