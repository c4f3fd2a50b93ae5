#!/usr/bin/env bash
# The disk client against each WebDAV server of the server suite, beside
# curl in the same run: requests per written file (from each server's own
# request log) and the time to copy one tree (300 small files in 10 folders
# and a 10 MiB file) through the mounted volume and with one curl per item.
# Needs root and /dev/fuse; the servers scripts/setup installs.
#   bench/dav_servers.sh [<build dir, default build/release>] [<server> ...]
# Servers by their names in the table (apache, apache_tls, nginx, lighttpd,
# rclone, webdav_server_npm); all when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
[[ $(id -u) -eq 0 ]] || { echo "bench (dav servers): run as root: the volume is mounted through the kernel" >&2; exit 1; }
[[ -x /usr/bin/curl ]] || { echo "bench (dav servers): curl is missing: apt-get install curl" >&2; exit 1; }
if [[ ! -f $build/CMakeCache.txt ]]; then
  preset=$(basename "$build")
  cmake --preset "$preset" >/dev/null || { echo "bench (dav servers): configure $build first (cmake --preset <name>)" >&2; exit 1; }
fi
cmake --build "$build" --target bench_dav_servers >/dev/null
exec "$build/bench/bench_dav_servers" "$@"
