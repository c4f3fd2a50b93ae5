#!/usr/bin/env bash
# The mount road against its baseline, in one run on one machine: examples/
# memfs mounted through the whole road (quarn-launchd, daemon, mount tool,
# FSKit module, kernel) and bench_reference_memfs (memfs's structures served
# directly by libfuse3), both measured by bench_fs_workload, which prints
# each workload's ratio, then bench_fs_scaling, which runs the metadata
# workloads with 4 and 16 programs at once and in a volume of 1,000,000
# entries. Needs root and /dev/fuse.
#   bench/mount_road.sh [<build dir, default build/release>] [<scale, default 1>] [<part>]
# <part>: all (default), workloads (bench_fs_workload alone) or scaling
# (bench_fs_scaling alone; filling the big volume takes minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scale=${2:-1}
part=${3:-all}
case $part in all|workloads|scaling) ;; *) echo "mount_road.sh: part is all, workloads or scaling, not $part" >&2; exit 64;; esac
cmake --build "$build" --target memfs bench_reference_memfs bench_fs_workload bench_fs_scaling >/dev/null
root=$(scripts/stage-root "$build")
export QUARN_SYSTEM_ROOT=$root
work=$(mktemp -d /tmp/quarn-bench.XXXXXX)
road=$work/road
reference=$work/reference
mkdir -p "$reference"
launchd_pid=""
cleanup() {
  for mount_point in "$road" "$reference"; do mountpoint -q "$mount_point" 2>/dev/null && umount -l "$mount_point"; done
  [[ -n $launchd_pid ]] && kill -TERM "$launchd_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_mount() {
  for _ in $(seq 600); do mountpoint -q "$1" && return 0; kill -0 "$2" 2>/dev/null || return 1; sleep 0.1; done
  return 1
}

coproc LAUNCHD { exec "$root/sbin/quarn-launchd" --notify-ready 2>"$work/launchd.log"; }
launchd_pid=$LAUNCHD_PID
read -r -t 30 ready <&"${LAUNCHD[0]}" && [[ $ready == ready ]]
"$build/examples/memfs" --no-alerts "$road" 2048 2>"$work/memfs.log" &
wait_for_mount "$road" $! || { cat "$work/memfs.log" >&2; exit 1; }
"$build/bench/bench_reference_memfs" "$reference" &
wait_for_mount "$reference" $!

echo "bench: measured = the mount road (memfs through the FSKit module), baseline = libfuse3 serving memfs's structures"
[[ $part == scaling ]] || "$build/bench/bench_fs_workload" "$road" "$reference" "$scale"
if [[ $part != workloads ]]; then
  echo
  "$build/bench/bench_fs_scaling" "$road" "$reference" "$scale"
fi
