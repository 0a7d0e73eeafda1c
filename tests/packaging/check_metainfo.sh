#!/bin/sh
# check_metainfo.sh STAGE APP-ID VERSION: the installed AppStream metainfo
# passes appstreamcli validate and validate-tree (offline), launches the
# installed desktop entry and lists the release being built.
. "$(dirname "$0")/common.sh"
stage="$1"
app_id="$2"
version="$3"
need appstreamcli appstream
metainfo="$stage/usr/share/metainfo/$app_id.metainfo.xml"
[ -f "$metainfo" ] || fail "$metainfo is not installed"

appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate reports problems"
# The whole tree: the metainfo together with the desktop entry it launches.
appstreamcli validate-tree --no-net "$stage/usr" || fail "appstreamcli validate-tree reports problems"

grep -q "<id>$app_id</id>" "$metainfo" || fail "the component id is not $app_id"
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
[ "$launchable" = "$app_id.desktop" ] || fail "the launchable is \"$launchable\", expected $app_id.desktop"
[ -f "$stage/usr/share/applications/$launchable" ] || fail "the launchable $launchable is not installed"
grep -q "<release version=\"$version\"" "$metainfo" || fail "no release $version in the metainfo"
grep -q '<content_rating type="oars-1.1"' "$metainfo" || fail "no OARS content rating"
echo "metainfo: valid"
