#!/usr/bin/env bash
# The disk client against its baseline, in one run on one machine: one Apache
# mod_dav folder on loopback, mounted in turn by `tamberdisk --headless` and by
# davfs2 (rclone's WebDAV mount when davfs2 is missing), each measured on the
# same workloads, which print each workload's time on both and their ratio:
#   - ls -lR of 10,000 entries the server holds (10 folders of 1,000 files);
#   - a tree of a few thousand small files copied in (done when the server
#     holds every file: both clients upload a file after it is closed) and
#     a tree of the same shape the server holds copied out;
#   - a 1 GiB file written (done when the server holds all of it) and a
#     1 GiB file the server holds read.
# Each client mounts afresh, so it starts with cold caches. Needs root,
# /dev/fuse, apache2 and davfs2 (`apt-get install davfs2`) or rclone.
#   bench/disk_road.sh [<build dir, default build/release>] [<scale, default 1>]
# <scale> divides the counts and sizes, for a quick run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scale=${2:-1}
modules=/usr/lib/apache2/modules

say() { echo "bench (disk): $*"; }
fail() { echo "bench (disk): FAILED: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "run as root: both clients mount a file system"
[[ -c /dev/fuse ]] || fail "/dev/fuse is missing, so no volume can be mounted here"
[[ -x /usr/sbin/apache2 ]] || fail "apache2 is not installed (scripts/setup installs it)"
if command -v mount.davfs >/dev/null; then
  baseline=davfs2
elif command -v rclone >/dev/null; then
  baseline=rclone
  say "davfs2 is not installed ('apt-get install davfs2' installs it): rclone's WebDAV mount is the baseline"
else
  fail "neither davfs2 nor rclone is installed: run 'apt-get install davfs2' and run the benchmark again"
fi
cmake --build "$build" --target tamberdisk >/dev/null
tamberdisk=$build/disk/app/tamberdisk

files=$((3000 / scale))
listed=$((1000 / scale))
big_mib=$((1024 / scale))

work=$(mktemp -d /tmp/quarn-disk-bench.XXXXXX)
chmod 0755 "$work"
dav=$work/apache/htdocs/dav
volume=
apache_pid=
client_pid=
stop() {  # pid: TERM, then KILL after ten seconds
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
unmount_client() {
  if [[ -n $volume ]] && mountpoint -q "$volume" 2>/dev/null; then
    umount "$volume" 2>/dev/null || umount -l "$volume" 2>/dev/null || fusermount3 -uz "$volume" 2>/dev/null || true
  fi
  [[ -n $client_pid ]] && stop "$client_pid"
  # davfs2 keeps its cache (as root, in /var/cache/davfs2) under a name made
  # of the URL and the mount point: both are this run's own.
  [[ $volume == "$work/davfs/mnt" ]] && rm -rf /var/cache/davfs2/*"$(basename "$work")"* 2>/dev/null
  client_pid=
  volume=
}
cleanup() {
  unmount_client
  [[ -n $apache_pid ]] && stop "$apache_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM HUP

# ---- the server: Apache mod_dav on a free loopback port ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$dav" "$work/apache/run" "$work/apache/logs" "$work/apache/lock"
say "preparing the server's folder: $((10 * listed)) entries to list, $files files to copy out, a $big_mib MiB file"
for d in $(seq 10); do
  mkdir -p "$dav/listing/d$d"
  (cd "$dav/listing/d$d" && seq "$listed" | sed 's/^/f/' | xargs touch)
done
make_tree() {  # folder: $files files of 1 to 8 KiB in 30 folders (one process, not one per file)
  python3 - "$1" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "t%d" % (i % 30))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%d" % i), "wb") as out:
        out.write(os.urandom(1024 * (1 + i % 8)))
PY
}
make_tree "$dav/tree"
head -c $((big_mib << 20)) /dev/urandom >"$dav/big"
make_tree "$work/local-tree"
head -c $((big_mib << 20)) /dev/urandom >"$work/local-big"
user_lines=
if id www-data >/dev/null 2>&1; then
  chown -R www-data:www-data "$work/apache"
  user_lines=$'User www-data\nGroup www-data'
fi
cat >"$work/apache/httpd.conf" <<EOF
ServerRoot "$work/apache"
Listen 127.0.0.1:$port
ServerName 127.0.0.1
PidFile "$work/apache/run/httpd.pid"
DefaultRuntimeDir "$work/apache/run"
Mutex file:$work/apache/run default
ErrorLog "$work/apache/logs/error.log"
LogLevel warn
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule dav_module $modules/mod_dav.so
LoadModule dav_fs_module $modules/mod_dav_fs.so
$user_lines
LimitRequestBody 0
DocumentRoot "$work/apache/htdocs"
DAVLockDB "$work/apache/lock/DAVLock"
<Directory "$work/apache/htdocs">
  Require all granted
  Dav On
</Directory>
EOF
/usr/sbin/apache2 -f "$work/apache/httpd.conf" -DFOREGROUND &
apache_pid=$!
serving() { python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; }
for _ in $(seq 100); do serving && break; kill -0 "$apache_pid" 2>/dev/null || break; sleep 0.1; done
serving || fail "Apache did not start: $(tail -n 3 "$work/apache/logs/error.log" 2>/dev/null | tr '\n' ' ')"
url=http://127.0.0.1:$port/dav/

# ---- the clients ----
wait_for_mount() {
  for _ in $(seq 600); do
    mountpoint -q "$volume" 2>/dev/null && return 0
    [[ -z $client_pid ]] || kill -0 "$client_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
mount_tamberdisk() {
  mkdir -p "$work/td/home" "$work/td/config/quarn" "$work/td/run"
  chmod 0700 "$work/td/config" "$work/td/config/quarn" "$work/td/run"
  printf '{"connect_names": ["Bench"], "remoteURLBench": "%s", "isAutoMount/Bench": true}\n' "$url" \
    >"$work/td/config/quarn/kx.orvale.tamberdisk.json"
  chmod 0600 "$work/td/config/quarn/kx.orvale.tamberdisk.json"
  volume=$work/td/volumes/Bench
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/td/home" XDG_CONFIG_HOME="$work/td/config" \
    XDG_RUNTIME_DIR="$work/td/run" QUARN_DISK_MOUNT_ROOT="$work/td/volumes" \
    "$tamberdisk" --headless 2>"$work/td/stderr" &
  client_pid=$!
  wait_for_mount || fail "tamberdisk did not mount: $(tail -n 3 "$work/td/stderr" | tr '\n' ' ')"
}
mount_davfs2() {
  mkdir -p "$work/davfs/mnt"
  # No credentials to ask for, and uploads as soon as a file is closed, as
  # the disk client does. davfs2 refuses (EINVAL) any kernel request larger
  # than its buffer, whose default is 16 KiB; recent kernels ask for
  # directory entries in requests as large as the reader's buffer (glibc's
  # readdir: 32 KiB), so every listing fails unless the buffer is larger.
  # buf_size 64 is the smallest power of two that holds a 32 KiB request.
  printf 'ask_auth 0\ndelay_upload 0\nbuf_size 64\n' >"$work/davfs/davfs2.conf"
  : >"$work/davfs/secrets"
  chmod 0600 "$work/davfs/secrets"
  printf 'secrets %s\n' "$work/davfs/secrets" >>"$work/davfs/davfs2.conf"
  volume=$work/davfs/mnt
  mount.davfs -o "conf=$work/davfs/davfs2.conf" "$url" "$volume" </dev/null >"$work/davfs/stderr" 2>&1 ||
    fail "davfs2 did not mount: $(tail -n 3 "$work/davfs/stderr" | tr '\n' ' ')"
  wait_for_mount || fail "davfs2 did not mount"
}
mount_rclone() {
  mkdir -p "$work/rclone/mnt" "$work/rclone/cache"
  volume=$work/rclone/mnt
  rclone mount ":webdav:" "$volume" --webdav-url "$url" --vfs-cache-mode writes \
    --cache-dir "$work/rclone/cache" 2>"$work/rclone/stderr" &
  client_pid=$!
  wait_for_mount || fail "rclone did not mount: $(tail -n 3 "$work/rclone/stderr" | tr '\n' ' ')"
}

now() { date +%s.%N; }
# Waits until the server's `path` holds exactly what the local `source` holds.
# Polls names and sizes, which is cheap; the contents are compared once
# they match. Apache keeps its lock records in folders named .DAV.
shape() { (cd "$1" 2>/dev/null && find . -name .DAV -prune -o -printf '%p %s\n' | sort) || true; }
server_holds() {
  local source=$1 path=$2 wanted
  wanted=$(if [[ -d $source ]]; then shape "$source"; else stat -c %s "$source"; fi)
  for _ in $(seq 6000); do
    if [[ -d $source ]]; then
      [[ $(shape "$path") == "$wanted" ]] && break
    else
      [[ $(stat -c %s "$path" 2>/dev/null) == "$wanted" ]] && break
    fi
    sleep 0.1
  done
  diff -rq -x .DAV "$source" "$path" >/dev/null 2>&1 || fail "the server does not hold $path as it was written within ten minutes"
}

declare -A seconds
measure() {  # client
  local client=$1 start
  unmount_client
  "mount_$client"
  say "$client mounted $url at $volume"
  start=$(now)
  ls -lR "$volume/listing" >/dev/null
  seconds[$client.list]=$(echo "$(now) - $start" | bc)
  [[ $(ls -R "$volume/listing" | grep -c '^f') -eq $((10 * listed)) ]] || fail "$client listed the wrong number of entries"

  start=$(now)
  cp -r "$work/local-tree" "$volume/in-$client"
  server_holds "$work/local-tree" "$dav/in-$client"
  seconds[$client.treein]=$(echo "$(now) - $start" | bc)

  start=$(now)
  cp -r "$volume/tree" "$work/out-$client"
  seconds[$client.treeout]=$(echo "$(now) - $start" | bc)
  diff -rq -x .DAV "$dav/tree" "$work/out-$client" >/dev/null || fail "$client copied the tree out wrong"

  start=$(now)
  cp "$work/local-big" "$volume/big-$client"
  server_holds "$work/local-big" "$dav/big-$client"
  seconds[$client.bigin]=$(echo "$(now) - $start" | bc)

  start=$(now)
  cp "$volume/big" "$work/big-$client"
  seconds[$client.bigout]=$(echo "$(now) - $start" | bc)
  cmp -s "$dav/big" "$work/big-$client" || fail "$client read the big file wrong"
  rm -rf "$work/out-$client" "$work/big-$client"
  unmount_client
}

# davfs2 speaks the kernel's FUSE protocol itself; where it still cannot
# list a folder rclone takes its place.
if [[ $baseline == davfs2 ]]; then
  mount_davfs2
  if ! ls "$volume" >/dev/null 2>"$work/davfs/ls-stderr"; then
    if command -v rclone >/dev/null; then
      say "davfs2 mounts but cannot list here ($(head -n 1 "$work/davfs/ls-stderr")): rclone's WebDAV mount is the baseline"
      baseline=rclone
    else
      fail "davfs2 cannot list a folder here: install rclone ('apt-get install rclone') and run the benchmark again"
    fi
  fi
  unmount_client
fi
measure "$baseline"
measure tamberdisk

say "measured = tamberdisk, baseline = $baseline, one Apache mod_dav folder on loopback"
printf '%-36s %10s %10s %8s\n' workload measured baseline ratio
line() {  # name key
  local m=${seconds[tamberdisk.$2]} b=${seconds[$baseline.$2]}
  printf '%-36s %8.2f s %8.2f s %7.2fx   (aim <= 1x)\n' "$1" "$m" "$b" "$(echo "$m / $b" | bc -l)"
}
line "ls -lR of $((10 * listed)) entries" list
line "tree of $files files copied in" treein
line "tree of $files files copied out" treeout
line "$big_mib MiB file written" bigin
line "$big_mib MiB file read" bigout
