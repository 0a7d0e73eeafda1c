#!/bin/sh
# check_deb.sh CPACK BUILD WORK VERSION PACKAGE=EXPECTED...: builds the Debian
# packages from the existing build with cpack into WORK and checks that it
# made exactly the named packages, each with its control fields (Depends
# naming the runtime libraries, as dpkg-shlibdeps found them) and exactly the
# files listed in its EXPECTED. corvane-cli must depend on no GTK, WebKit or
# libsoup library, and its program must run from the unpacked package
# without a display; corvane must depend on corvane-cli of the same version.
. "$(dirname "$0")/common.sh"
cpack="$1"
build="$2"
work="$3"
version="$4"
shift 4
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack -G DEB failed"
fi
arch=$(dpkg --print-architecture)

made=$(cd "$work" && ls -- *.deb | LC_ALL=C sort)
wanted=$(for pair in "$@"; do echo "${pair%%=*}_${version}_$arch.deb"; done | LC_ALL=C sort)
[ "$made" = "$wanted" ] || fail "cpack made \"$made\", expected \"$wanted\""

for pair in "$@"; do
  package=${pair%%=*}
  expected=${pair#*=}
  deb="$work/${package}_${version}_$arch.deb"
  echo "== $(basename "$deb")"
  dpkg-deb -I "$deb"

  field() {
    dpkg-deb -f "$deb" "$1"
  }
  [ "$(field Package)" = "$package" ] || fail "Package is \"$(field Package)\", expected $package"
  [ "$(field Version)" = "$version" ] || fail "Version of $package is \"$(field Version)\""
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture of $package is \"$(field Architecture)\""

  # One dependency a line, alternatives kept together.
  depends=$(field Depends | tr ',' '\n' | sed 's/^ *//')
  case "$package" in
    corvane)
      libraries="libc6 libstdc++6 libglib2.0-0 libgtk-3-0 libwebkit2gtk-4.1-0 libsoup-3.0-0 libbrotli1"
      echo "$depends" | grep -qx "corvane-cli (= $version)" ||
        fail "corvane does not depend on corvane-cli (= $version): $(field Depends)"
      ;;
    corvane-cli)
      libraries="libc6 libstdc++6 libglib2.0-0"
      if echo "$depends" | grep -Eiq 'gtk|webkit|soup|javascriptcore|gdk|libx11|wayland'; then
        fail "corvane-cli depends on a desktop library: $(field Depends)"
      fi
      ;;
    *) fail "no checks for the package $package" ;;
  esac
  for library in $libraries; do
    echo "$depends" | grep -q "^$library (>= " ||
      fail "Depends of $package does not name $library with a minimum version: $(field Depends)"
  done

  contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)
  if [ "$contents" != "$(LC_ALL=C sort "$expected")" ]; then
    echo "$contents" | diff -u "$expected" - || true
    fail "the files of $package differ from $expected"
  fi
done

# corvane-cli as a machine without a display would run it: unpacked, with no
# display variables and a home of its own.
case " $* " in
  *" corvane-cli="*)
    root="$work/corvane-cli-root"
    dpkg-deb -x "$work/corvane-cli_${version}_$arch.deb" "$root"
    if command -v ldd >/dev/null 2>&1 && ldd "$root/usr/bin/corvane-cli" | grep -Ei 'gtk|webkit|soup'; then
      fail "the unpacked corvane-cli loads a desktop library"
    fi
    home="$work/home"
    mkdir -p "$home"
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" \
      XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
      "$root/usr/bin/corvane-cli" scan) || fail "the unpacked corvane-cli scan failed: $out"
    [ "$out" = "No models found." ] || fail "the unpacked corvane-cli scan printed \"$out\""
    [ "$("$root/usr/bin/corvane-cli" --version)" = "corvane-cli $version" ] ||
      fail "the unpacked corvane-cli --version is not $version"
    ;;
esac
echo "packages: $made" | tr '\n' ' '
echo
