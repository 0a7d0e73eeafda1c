#!/bin/sh
# stage.sh CMAKE BUILD STAGE: installs the build into the folder STAGE as if
# into /usr, the way a package build does.
set -eu
rm -rf "$3"
DESTDIR="$3" "$1" --install "$2" --prefix /usr >/dev/null
