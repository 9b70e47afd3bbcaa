#!/usr/bin/env bash
# The main job: the Cascora demo form on the desktop, or, with no display, a
# short headless walkthrough printed in the terminal.
set -euo pipefail
run=$1
top=$(cd "$(dirname "$0")/.." && pwd)
form=$run/demo/Cascora.form
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$run/bin/formrun" ]; then
  exec "$run/bin/formrun" "$form"
fi
walk=$top/demo/walkthrough.scenario
if [ ! -f "$walk" ]; then
  echo "demo: no display, and the headless walkthrough is not built yet."
  echo "demo: the run tree is in $run; see README.md."
  exit 0
fi
echo "demo: no display found; playing the headless walkthrough ($walk)."
exec "$run/bin/formrun" --headless --play "$walk" --transcript - "$form"
