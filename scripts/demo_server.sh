#!/usr/bin/env bash
# The demo against a PostgreSQL server: the demo's forms and library in a
# copy of the run tree (RUN-server/demo), whose tables live in the schema
# dbkit_demo of the server PGURL names, then the same demo as `make demo`.
# Without PGURL a throw-away cluster is started for it (as the tests do) and
# stopped when the demo ends.
#   scripts/demo_server.sh RUN [PGURL]
set -euo pipefail
run=$(cd "$1" && pwd)
url=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
copy=$run-server

if [ -z "$url" ]; then
  state=$(dirname "$run")/pgdemo
  "$top/scripts/pgtest.sh" start "$state"
  trap '"$top/scripts/pgtest.sh" stop "$state"' EXIT
  url=$(cat "$state/conninfo")
fi

# The modules find each other in their own directory (Notelle its picture
# too), and the engine and run time through ../lib.
rm -rf "$copy"
mkdir -p "$copy/demo"
ln -s "$run/bin" "$copy/bin"
ln -s "$run/lib" "$copy/lib"
cp "$run"/demo/*.form "$run"/demo/*.library "$run"/demo/*.bmp "$copy/demo/"

tablectl=$run/bin/tablectl
"$tablectl" --dir "$copy/demo" server "$url" dbkit_demo
"$tablectl" --dir "$copy/demo" create --replace "$top/demo/farm.tables"
"$top/demo/reload.sh" "$tablectl" "$copy/demo"
echo "demo: tables on $("$tablectl" --dir "$copy/demo" server)"
"$top/scripts/demo.sh" "$copy"
