#!/bin/sh
# isolate.sh BUS_CONFIG COMMAND [ARG...]
# Runs COMMAND on a virtual X display (its own Xvfb) and a private session
# bus on which nothing can be activated, so tests never reach the user's
# desktop, bus or services. When a tool is missing, the tests that need it
# are skipped with a message.
config="$1"
shift
export CORVANE_ISOLATED=1
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11
# No accessibility bus on the private session bus.
export NO_AT_BRIDGE=1
# The web process would otherwise keep a shader cache in the sandboxed home.
export MESA_SHADER_CACHE_DISABLE=true
# Settings such as the file chooser's stay in memory.
export GSETTINGS_BACKEND=memory

xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$display_file" ] && rm -f "$display_file"
}
trap cleanup EXIT INT TERM

if command -v Xvfb >/dev/null 2>&1; then
  # Xvfb picks a free display itself and writes its number (no race between
  # tests started at the same time).
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  tries=0
  while [ ! -s "$display_file" ] && kill -0 "$xvfb_pid" 2>/dev/null && [ $tries -lt 400 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  if [ -s "$display_file" ]; then
    DISPLAY=":$(head -n 1 "$display_file")"
    export DISPLAY
  else
    echo "isolate.sh: Xvfb did not start; tests that need a display are skipped" >&2
    unset DISPLAY
  fi
else
  echo "isolate.sh: Xvfb is not installed; tests that need a display are skipped" >&2
  unset DISPLAY
fi

if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session --config-file="$config" -- "$@"
  exit $?
fi
echo "isolate.sh: dbus-run-session is not installed; tests that need a session bus are skipped" >&2
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/corvane-no-session-bus"
"$@"
