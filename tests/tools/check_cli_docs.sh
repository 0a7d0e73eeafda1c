#!/bin/bash
# check_cli_docs.sh MAN-PAGE.gz COMPLETION: the generated manual page renders
# without a warning from groff, and the bash completion offers subcommands,
# options and option values.
set -euo pipefail
man_page="$1"
completion="$2"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

if command -v groff >/dev/null 2>&1; then
  warnings=$(gzip -dc "$man_page" | groff -man -ww -z -Tutf8 2>&1 || true)
  [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
  text=$(gzip -dc "$man_page" | groff -man -Tutf8 -P-c 2>/dev/null | sed 's/.\x08//g')
  for heading in NAME SYNOPSIS DESCRIPTION SUBCOMMANDS 'EXIT STATUS' ENVIRONMENT; do
    grep -q "^$heading" <<<"$text" || fail "the manual page has no $heading section"
  done
  grep -q -- '--yes' <<<"$text" || fail "the manual page does not show --yes"
else
  echo "note: groff is not installed; the manual page is not rendered"
fi

# shellcheck source=/dev/null
source "$completion"
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _corvane_cli
  echo "${COMPREPLY[*]}"
}
expect() {
  local want="$1"
  shift
  local got
  got=$(complete_line "$@")
  [ "$got" = "$want" ] || fail "completing '$*' gives '$got', expected '$want'"
}
expect "trash trash-list" corvane-cli tr
expect "--help --version" corvane-cli --
expect "--loose --source --min-size --older-than --unused-for --sort --limit --json --ids --tsv --help" corvane-cli scan --
expect "lmstudio loose llamacpp" corvane-cli scan --source l
expect "torchhub textgenwebui" corvane-cli scan --source t
expect "size" corvane-cli scan --sort si
expect "used" corvane-cli scan --sort u
expect "disk" corvane-cli scan --sort d
expect "--dry-run" corvane-cli trash --d
expect "--dry-run" corvane-cli duplicates --d
expect "-y --yes --dry-run --json -h --help" corvane-cli empty -
expect "" corvane-cli restore x
expect "--budget" corvane-cli tidy --bu
expect "--save-schedule --scheduled" corvane-cli tidy --s
expect "pin" corvane-cli pi
echo "manual page and completion: as expected"
