#!/bin/sh
# check_window.sh ISOLATE BUS-CONFIG STAGE APP-ID CHECKER ICON.png: starts
# the installed program on a private display and session bus and checks
# that its window carries the class the desktop entry names (so docks group
# it under the entry's icon) and the built-in icon rendered from the SVG.
if [ -z "${CORVANE_ISOLATED:-}" ]; then
  isolate="$1"
  shift
  exec "$isolate" "$1" "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
stage="$2"
app_id="$3"
checker="$4"
icon="$5"
[ -n "${DISPLAY:-}" ] || skip "no virtual X display (Debian packages xvfb and xauth)"

home=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
# A home of its own; the proxy that answers nothing keeps the update check
# off the network.
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 \
  "$stage/usr/bin/corvane" >"$home/corvane.log" 2>&1 &
pid=$!

# Found by the WM_CLASS instance the desktop entry names.
wm_class=$(desktop_value "$stage/usr/share/applications/$app_id.desktop" StartupWMClass)
if ! found=$("$checker" "$wm_class" "$icon" 120); then
  cat "$home/corvane.log"
  fail "no window with the WM_CLASS instance $wm_class (the desktop entry's StartupWMClass) appeared"
fi
echo "$found"
echo "$found" | grep -qx "title=Corvane" || fail "the window's title is not Corvane"
echo "$found" | grep -qx "wm_class=$wm_class $wm_class" ||
  fail "the window's WM_CLASS class is not the desktop entry's StartupWMClass $wm_class"
echo "$found" | grep -qx "icon=same" || fail "the window's icon is not the 32 px render of the SVG"
echo "window: class $wm_class, built-in icon"
