#!/bin/sh
# check_deb.sh CPACK BUILD WORK VERSION EXPECTED: builds the Debian package
# from the existing build with cpack into WORK and checks its name, its
# control fields (Depends naming the runtime libraries, as dpkg-shlibdeps
# found them) and that it holds exactly the files listed in EXPECTED.
. "$(dirname "$0")/common.sh"
cpack="$1"
build="$2"
work="$3"
version="$4"
expected="$5"
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack -G DEB failed"
fi
arch=$(dpkg --print-architecture)
deb="$work/corvane_${version}_$arch.deb"
[ -f "$deb" ] || fail "cpack did not make $deb: $(ls "$work")"
dpkg-deb -I "$deb"

field() {
  dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = corvane ] || fail "Package is \"$(field Package)\""
[ "$(field Version)" = "$version" ] || fail "Version is \"$(field Version)\""
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is \"$(field Architecture)\""

# One dependency a line, alternatives kept together.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//')
for library in libc6 libstdc++6 libglib2.0-0 libgtk-3-0 libwebkit2gtk-4.1-0 libsoup-3.0-0 libbrotli1; do
  echo "$depends" | grep -q "^$library (>= " ||
    fail "Depends does not name $library with a minimum version: $(field Depends)"
done

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)
if [ "$contents" != "$(LC_ALL=C sort "$expected")" ]; then
  echo "$contents" | diff -u "$expected" - || true
  fail "the package's files differ from $expected"
fi
echo "package: $(basename "$deb")"
