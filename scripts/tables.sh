#!/usr/bin/env bash
# Creates (create: only where missing) or recreates (reset) the demo tables in
# RUN/demo and the probe table in RUN/probes, from the definitions and sample
# data in SOURCE/demo and SOURCE/probes (default: this checkout), with TABLECTL
# (default: RUN/bin/tablectl).  The installed kit's dbkit-demo runs it too.
# Usage: scripts/tables.sh RUN create|reset [TABLECTL [SOURCE]]
set -euo pipefail
run=$1 mode=$2
tablectl=${3:-$run/bin/tablectl}
top=${4:-$(cd "$(dirname "$0")/.." && pwd)}

make_dir() {  # make_dir DIR DEFINITION RELOAD_SCRIPT
  local dir=$1 def=$2 reload=$3
  [ -f "$def" ] || return 0
  if [ "$mode" = reset ] || ! "$tablectl" --dir "$dir" list >/dev/null 2>&1 ||
     [ -z "$("$tablectl" --dir "$dir" list 2>/dev/null)" ]; then
    "$tablectl" --dir "$dir" create --replace "$def"
    [ -x "$reload" ] && "$reload" "$tablectl" "$dir"
    echo "tables: $dir ready"
  fi
}

make_dir "$run/demo" "$top/demo/farm.tables" "$top/demo/reload.sh"
make_dir "$run/probes" "$top/probes/feeding.tables" "$top/probes/reload.sh"
