#!/usr/bin/env bash
# The main job: the Cascora demo form on the desktop, or, with no display, a
# short headless walkthrough printed in the terminal as it plays.
set -euo pipefail
run=$1
top=$(cd "$(dirname "$0")/.." && pwd)
form=$run/demo/Cascora.form
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$run/bin/formrun" "$form"
fi
walk=$top/demo/walkthrough.scenario
echo "demo: no display found; playing the headless walkthrough ($walk)."
exec "$run/bin/formrun" --headless --play "$walk" --transcript - "$form"
