#!/bin/sh
# check_systemd_units.sh STAGE: the user timer and service that corvane-cli
# ships pass systemd-analyze verify, the service runs the installed
# corvane-cli's scheduled tidy, and nothing enables the timer on install.
. "$(dirname "$0")/common.sh"
stage=$(cd "$1" && pwd)
units="$stage/usr/lib/systemd/user"
need systemd-analyze systemd

[ -f "$units/corvane-tidy.timer" ] || fail "no corvane-tidy.timer in $units"
[ -f "$units/corvane-tidy.service" ] || fail "no corvane-tidy.service in $units"
grep -qx 'ExecStart=/usr/bin/corvane-cli tidy --scheduled' "$units/corvane-tidy.service" ||
  fail "the service does not run /usr/bin/corvane-cli tidy --scheduled"
grep -qx 'OnCalendar=weekly' "$units/corvane-tidy.timer" || fail "the timer is not weekly"
if find "$stage" -path '*systemd*' -name '*.wants' | grep -q .; then
  fail "the install enables a unit; the timer is off until the user enables it"
fi

# verify checks that the program the service runs exists: the staged one
# stands in for /usr/bin/corvane-cli. Its warnings count as failures too.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/|ExecStart=$stage/usr/bin/|" "$units/corvane-tidy.service" \
  >"$work/corvane-tidy.service"
cp "$units/corvane-tidy.timer" "$work/"
if ! out=$(cd "$work" && systemd-analyze verify --man=no ./corvane-tidy.timer \
  ./corvane-tidy.service 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi
echo "systemd units: as expected"
