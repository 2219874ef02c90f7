#!/usr/bin/env bash
# Runs a program on a fresh virtual X display. Exits 77 (skipped) only when Xvfb is not installed.
#   run-under-xvfb.sh <program> [args...]
set -uo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: Xvfb is not installed (apt-get install xvfb)"
  exit 77
fi
# Xvfb picks a free display itself and writes its number to the given descriptor, so that tests
# running side by side never share one.
dfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$dfile"' EXIT
for _ in $(seq 1 1000); do
  [ -s "$dfile" ] && grep -q . "$dfile" && break
  kill -0 $xvfb 2>/dev/null || { echo "Xvfb did not start"; exit 1; }
  sleep 0.01
done
display=":$(tr -dc 0-9 <"$dfile")"
[ "$display" != ":" ] || { echo "Xvfb gave no display"; exit 1; }
export DISPLAY="$display"
unset WAYLAND_DISPLAY
# No GPU here: software rendering, no compositing. WebKit's sandbox needs user namespaces that a
# root container may lack.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 GDK_BACKEND=x11
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
export XDG_DATA_HOME="$(mktemp -d)" XDG_RUNTIME_DIR="$(mktemp -d)"
chmod 700 "$XDG_RUNTIME_DIR"
"$@"
rc=$?
rm -rf "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
exit $rc
