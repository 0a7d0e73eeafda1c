#!/bin/sh
# check_desktop_entry.sh STAGE APP-ID: the installed desktop entry passes
# desktop-file-validate and names what is installed next to it.
. "$(dirname "$0")/common.sh"
stage="$1"
app_id="$2"
need desktop-file-validate desktop-file-utils
entry="$stage/usr/share/applications/$app_id.desktop"
[ -f "$entry" ] || fail "$entry is not installed"

# Validators before desktop-file-utils 0.27 (Debian 12 has 0.26) predate
# SingleMainWindow, added in version 1.5 of the desktop entry format, and
# call it an unknown key; any other error or warning fails.
unknown_key='file contains key "SingleMainWindow" in group "Desktop Entry", but keys extending the format should start with "X-"'
report=$(desktop-file-validate "$entry" 2>&1 || true)
[ -z "$report" ] || echo "$report"
problems=$(echo "$report" | grep -E ': (error|warning): ' | grep -vF "$unknown_key" || true)
[ -z "$problems" ] || fail "desktop-file-validate reports problems"
if echo "$report" | grep -qF "$unknown_key"; then
  echo "note: this desktop-file-validate predates the SingleMainWindow key; its error for it is ignored"
fi

expect() {
  actual=$(desktop_value "$entry" "$1")
  [ "$actual" = "$2" ] || fail "$1 is \"$actual\", expected \"$2\""
}
expect Type Application
expect Name Corvane
expect Exec corvane
expect Icon "$app_id"
expect StartupWMClass "$app_id"
expect SingleMainWindow true
expect Terminal false
expect Categories 'Utility;System;FileTools;'
[ -n "$(desktop_value "$entry" Comment)" ] || fail "the Comment is empty"
keywords=";$(desktop_value "$entry" Keywords)"
for word in models cache 'disk space'; do
  case "$keywords" in
    *";$word;"*) ;;
    *) fail "Keywords lack \"$word\"" ;;
  esac
done

[ -x "$stage/usr/bin/corvane" ] || fail "Exec names corvane, which is not installed in usr/bin"
for icon in 32x32/apps/$app_id.png 128x128/apps/$app_id.png 256x256/apps/$app_id.png \
  scalable/apps/$app_id.svg; do
  [ -f "$stage/usr/share/icons/hicolor/$icon" ] || fail "the icon hicolor/$icon is not installed"
done
echo "desktop entry: valid"
