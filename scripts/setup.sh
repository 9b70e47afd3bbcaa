#!/usr/bin/env bash
# Installs the Debian packages the project needs, and nothing that is already
# there.  As root it runs apt-get; otherwise it prints the exact command and
# stops.  It never downloads anything outside the package manager.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  dpkg-dev file
  libsqlite3-dev sqlite3
  postgresql-15 libpq-dev
  googletest libgtest-dev libbenchmark-dev
  qt6-base-dev
  xvfb xauth fonts-dejavu-core
  # The forms' fonts have the widths of these faces (docs/desktop.md).
  fontconfig fonts-liberation2 fonts-urw-base35
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  echo "setup: then run make again." >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet; update once, quietly.
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
