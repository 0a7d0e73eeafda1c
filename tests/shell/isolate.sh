#!/bin/sh
# isolate.sh BUS_CONFIG COMMAND [ARG...]
# Runs COMMAND on a private session bus (no activatable services) and a
# virtual X display, so tests never reach the user's desktop, bus or
# services. When a tool is missing, the tests that need it skip.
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
if command -v xvfb-run >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1; then
  set -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
else
  echo "isolate.sh: Xvfb (xvfb-run) is not installed; tests that need a display are skipped" >&2
  unset DISPLAY
fi
if command -v dbus-run-session >/dev/null 2>&1; then
  exec dbus-run-session --config-file="$config" -- "$@"
fi
echo "isolate.sh: dbus-run-session is not installed; tests that need a session bus are skipped" >&2
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/corvane-no-session-bus"
exec "$@"
