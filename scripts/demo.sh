#!/usr/bin/env bash
# The main job: the Cascora demo form on the desktop, or, with no display, a
# short headless walkthrough printed in the terminal as it plays.  FORMRUN
# defaults to RUN/bin/formrun, SOURCE (where demo/walkthrough.scenario lies) to
# this checkout; the installed kit's dbkit-demo runs it too.
# Usage: scripts/demo.sh RUN [FORMRUN [SOURCE]]
set -euo pipefail
run=$1
formrun=${2:-$run/bin/formrun}
top=${3:-$(cd "$(dirname "$0")/.." && pwd)}
form=$run/demo/Cascora.form
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$formrun" "$form"
fi
walk=$top/demo/walkthrough.scenario
echo "demo: no display found; playing the headless walkthrough ($walk)."
exec "$formrun" --headless --play "$walk" --transcript - "$form"
