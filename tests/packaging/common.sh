# Sourced by the packaging tests. A test that cannot run here exits 77,
# which CTest reports as skipped.
set -eu

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# need COMMAND DEBIAN-PACKAGE
need() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2)"
}

# The value of KEY in a desktop entry that holds only the [Desktop Entry] group.
desktop_value() {
  sed -n "s/^$2=//p" "$1" | head -n 1
}
