#!/usr/bin/env bash
# Refills the Feeding table in DIR with 300 records: enough that a probe
# passes Brimcount's session changes at records 65, 130, 195 and 260 and goes
# beyond the engine's default record-lock limit (255) in one session.
# Usage: probes/reload.sh TABLECTL DIR
set -euo pipefail
tablectl=$1 dir=$2
records=${FEEDING_RECORDS:-300}
csv=$(mktemp "${TMPDIR:-/tmp}/feeding.XXXXXX.csv")
trap 'rm -f "$csv"' EXIT

animals=(Bessie Daisy Clover Buttercup Rosie Duke Nellie Hazel)
feeds=(Hay Silage Oats Barley Corn Pellets)
{
  echo "ID,Animal,Feed,Pounds"
  for ((i = 1; i <= records; i++)); do
    echo "$i,${animals[i % ${#animals[@]}]},${feeds[i % ${#feeds[@]}]},$((5 + i % 20)).5"
  done
} >"$csv"

"$tablectl" --dir "$dir" empty Feeding
"$tablectl" --dir "$dir" load Feeding "$csv"
