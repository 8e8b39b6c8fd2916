#!/usr/bin/env bash
# What `cmake --install` lays out below a prefix, checked by the desktop's own validators, and
# the Debian package of the same files installed into a root of its own, started with
# --version and removed again without a trace.
# Usage: installed_test.sh <build folder>
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The install honours DESTDIR and the prefix: nothing lands outside <DESTDIR><prefix>.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/q >/dev/null
outside="$(cd "$work/stage" && find . -mindepth 1 \( -path ./opt -o -path ./opt/q -o -path './opt/q/*' \) -prune -o -print)"
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
q="$work/stage/opt/q"
for f in bin/quindrel share/applications/com.quindrel.desktop.desktop \
         share/metainfo/com.quindrel.desktop.metainfo.xml \
         share/icons/hicolor/scalable/apps/com.quindrel.desktop.svg \
         share/icons/hicolor/symbolic/apps/com.quindrel.desktop-symbolic.svg \
         share/icons/hicolor/128x128/apps/com.quindrel.desktop.png \
         lib/pam.d/quindrel lib/quindrel/web-extension/libquindrel_page_bridge.so; do
  [ -e "$q/$f" ] || fail "not installed: $f"
done
desktop-file-validate "$q/share/applications/com.quindrel.desktop.desktop"
appstreamcli validate --no-net --pedantic "$q/share/metainfo/com.quindrel.desktop.metainfo.xml" >"$work/as.log" ||
  { cat "$work/as.log"; fail "the metainfo does not validate"; }
# The installed program answers from its new place.
[ "$("$q/bin/quindrel" --version)" = "Quindrel 0.1.0" ] || fail "the installed program's --version"

# The package: the same files below /usr, run-time dependencies only.
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/package/quindrel_*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
case ", $depends," in *-dev[,\ ]*) fail "a build-only package is a dependency: $depends" ;; esac
# The libraries it loads only on first use (ffmpeg, curl) are dependencies too.
for want in libgtk-3-0 libwebkit2gtk-4.1-0 bubblewrap libavcodec libcurl; do
  case "$depends" in *"$want"*) ;; *) fail "$want is not a dependency: $depends" ;; esac
done
listed="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort)"
staged="$(cd "$q" && find . -not -type d | sed 's|^\./||' | sort)"
[ "$listed" = "$staged" ] || fail "the package and the install differ:
$(diff <(echo "$listed") <(echo "$staged") || true)"

# Installed into an empty root (its libraries are the machine's own), started, removed.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "the package does not install"; }
[ "$("$root/usr/bin/quindrel" --version)" = "Quindrel 0.1.0" ] || fail "the packaged program's --version"
dpkg --root="$root" --force-script-chrootless --force-not-root --purge quindrel >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "the package does not come off"; }
left="$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')"
[ -z "$left" ] || fail "left behind after removal: $left"
echo "installed, validated, packaged, installed, started and removed"
