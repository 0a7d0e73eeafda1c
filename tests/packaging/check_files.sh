#!/bin/sh
# check_files.sh STAGE EXPECTED...: the staged install holds exactly the files
# listed in the EXPECTED lists together, the programs are executable, the
# manual page is compressed and each PNG icon is an RGBA image of the size its
# folder names.
. "$(dirname "$0")/common.sh"
stage="$1"
shift

actual=$(cd "$stage" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
expected="$stage.expected"
cat "$@" | LC_ALL=C sort >"$expected"
if [ "$actual" != "$(cat "$expected")" ]; then
  echo "$actual" | diff -u "$expected" - || true
  fail "the installed files differ from $*"
fi

[ -x "$stage/usr/bin/corvane-cli" ] || fail "usr/bin/corvane-cli is not executable"
gzip -t "$stage/usr/share/man/man1/corvane-cli.1.gz" || fail "the manual page is not gzip data"
if [ ! -e "$stage/usr/bin/corvane" ]; then
  echo "installed files: as expected (corvane-cli only)"
  exit 0
fi
[ -x "$stage/usr/bin/corvane" ] || fail "usr/bin/corvane is not executable"

# PNG: the signature, then IHDR with width, height, bit depth and colour type.
png_header() {
  od -An -tu1 -N26 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}
for icon in "$stage"/usr/share/icons/hicolor/*/apps/*.png; do
  folder=$(basename "$(dirname "$(dirname "$icon")")")
  case "$folder" in
    *@2) size=$((${folder%%x*} * 2)) ;;
    *) size=${folder%%x*} ;;
  esac
  want="137 80 78 71 13 10 26 10 0 0 0 13 73 72 68 82 0 0 $((size / 256)) $((size % 256)) 0 0 $((size / 256)) $((size % 256)) 8 6"
  [ "$(png_header "$icon")" = "$want" ] ||
    fail "$icon is not a ${size} x ${size} RGBA PNG with 8 bits per channel"
done

grep -q '<svg' "$stage/usr/share/icons/hicolor/scalable/apps/com.corvane.app.svg" ||
  fail "the scalable icon is not an SVG image"
echo "installed files: as expected"
