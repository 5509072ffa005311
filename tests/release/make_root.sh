#!/usr/bin/env bash
# Builds (once per machine) a minimal Debian root file system for the release
# tests: make_root.sh <suite> <cache-dir>. Prints the root's path. A finished
# root carries the marker .qorctl-root-ready; a broken attempt is removed and
# retried on the next run. Concurrent callers wait for each other.
set -euo pipefail
suite=$1
cache=$2
root="$cache/$suite"
mkdir -p "$cache"
exec 9>"$cache/.$suite.lock"
flock 9
if [ -f "$root/.qorctl-root-ready" ]; then
  echo "$root"
  exit 0
fi
# The mirror this machine's package manager already uses, else Debian's own.
mirror=${QOR_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(grep -hsoE '(URIs:|^deb)[[:space:]]+https?://[^[:space:]]+/debian/?' \
             /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
           awk '{print $NF}' | head -n1 || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}
rm -rf "$root" "$root.partial"
log="$cache/$suite.log"
if ! debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" >"$log" 2>&1; then
  rm -rf "$root.partial"
  echo "debootstrap $suite from $mirror failed (log: $log)" >&2
  exit 3
fi
touch "$root.partial/.qorctl-root-ready"
mv "$root.partial" "$root"
echo "$root"
