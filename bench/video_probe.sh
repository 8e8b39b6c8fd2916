#!/bin/bash
# The video probe at 640x480, 1280x720 and 1920x1080, 30 fps for 10 s: in the real program
# (WebKitGTK under a private Xvfb and session bus) and in chromium through the page host.
# Each report is printed on one line. Run it under scripts/isolated.
# Usage: bench/video_probe.sh [build folder] [WxH ...]
set -u
BUILD=$(realpath "${1:-build}")
shift
SIZES=${*:-640x480 1280x720 1920x1080}
H=$(mktemp -d); export HOME=$H XDG_DATA_HOME=$H/data XDG_CACHE_HOME=$H/cache XDG_CONFIG_HOME=$H/config XDG_RUNTIME_DIR=$H/run
mkdir -p $XDG_RUNTIME_DIR; chmod 700 $XDG_RUNTIME_DIR
eval $(dbus-launch --sh-syntax)
exec 3> >(cat > $H/dispno); Xvfb -displayfd 3 -screen 0 1920x1200x24 >/dev/null 2>&1 & XP=$!
sleep 1; export DISPLAY=:$(head -1 $H/dispno) GDK_BACKEND=x11 NO_AT_BRIDGE=1
/usr/bin/python3 "$(dirname "$0")/../tests/fixtures/sni_watcher.py" >/dev/null 2>&1 </dev/null & WP=$!
sleep 0.5
for size in $SIZES; do
  rm -f $H/report.json
  QUINDREL_PROBE=video:$size@30:10 QUINDREL_PROBE_OUT=$H/report.json timeout 60 $BUILD/app/quindrel >$H/log 2>&1
  echo "webkitgtk $size (exit $?): $(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); r.pop("userAgent",None); print(json.dumps(r))' $H/report.json 2>/dev/null)"
done
kill $WP $XP $DBUS_SESSION_BUS_PID 2>/dev/null
# Headless chromium without the display above: its GPU process would look for it.
env -u DISPLAY -u GDK_BACKEND QUINDREL_PAGE_HOST=$BUILD/app/page_host node "$(dirname "$0")/video_probe.mjs" $SIZES
rm -rf $H
