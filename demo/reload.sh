#!/usr/bin/env bash
# Fills the five backups in DIR from the sample data (DATA, default demo/data),
# then adds each backup to its live table, masters before details, as the
# forms' Reload Data buttons do.  A record already in a live table stays as it
# is; after a reload every backup record is in its table once.
# Usage: demo/reload.sh TABLECTL DIR [DATA]
set -euo pipefail
tablectl=$1 dir=$2
data=${3:-$(cd "$(dirname "$0")" && pwd)/data}

pairs=(Farm_bk:Farm Anml_bk:Animal Feed_bk:Feed Portn_bk:Portion FdTm_bk:FeedTime)
for pair in "${pairs[@]}"; do
  backup=${pair%%:*}
  csv=$data/$backup.csv
  [ -f "$csv" ] || { echo "reload: missing sample data $csv" >&2; exit 1; }
  "$tablectl" --dir "$dir" empty "$backup"
  "$tablectl" --dir "$dir" load "$backup" "$csv"
done
for pair in "${pairs[@]}"; do
  "$tablectl" --dir "$dir" add "${pair%%:*}" "${pair##*:}"
done
