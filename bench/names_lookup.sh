#!/usr/bin/env bash
# Mesh name lookups through the C library: `getent hosts NAME` answered by libnss_tavrolin from a
# map of N peers, against the same lookup answered by "files" from an /etc/hosts of N lines.
# Runs as root in a private mount namespace (the module laid over the libdir, its own
# nsswitch.conf, /etc/hosts and /run/tavrolin); the machine's own files stay as they are.
# Usage: bench/names_lookup.sh [BUILD_DIR]   (N=10000 peers, RUNS=2000 lookups per case)
set -euo pipefail
build=${1:-build/release}
gen=$build/bench/names-map-gen
module=$build/nss/libnss_tavrolin.so.2
for f in "$gen" "$module"; do
  [ -e "$f" ] || { echo "build $f first (--target names-map-gen nss_tavrolin)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (a private mount namespace)" >&2; exit 1; }
n=${N:-10000}
runs=${RUNS:-2000}
libdir=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/run" "$dir/lib"
cp "$module" "$dir/lib/"
"$gen" "$n" "$dir/run/names" "$dir/hosts.big"
printf '127.0.0.1\tlocalhost\n' >"$dir/hosts.small"
printf 'hosts: files tavrolin\n' >"$dir/nsswitch.conf"
last=$((n - 1))

unshare -m bash -s "$dir" "$libdir" "$runs" "$last" "$gen" <<'INNER'
set -euo pipefail
dir=$1 libdir=$2 runs=$3 last=$4 gen=$5
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$dir/lib:$libdir" "$libdir"
mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf
# A /run of this namespace's own, so that nothing is made in the machine's.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir /run/tavrolin
mount --bind "$dir/run" /run/tavrolin
# Seconds for RUNS lookups of one name; each must answer.
timed() {
  local start end i
  start=$(date +%s.%N)
  for ((i = 0; i < runs; i++)); do getent hosts "$1" >/dev/null; done
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
# Microseconds per getaddrinfo() in one process (20 x RUNS calls).
inproc() { "$gen" lookup "$1" $((runs * 20)); }
empty=$dir/run.empty
mkdir -p "$empty"
mount --bind "$dir/hosts.small" /etc/hosts
baseline=$(timed localhost)
mesh_first=$(timed node-0.demo.tavrolin.internal)
mesh_last=$(timed node-$last.demo.tavrolin.internal)
mesh_short=$(timed node-$last)
mesh_reverse=$(timed "$(getent hosts node-$last | cut -d' ' -f1)")
us_baseline=$(inproc localhost)
us_mesh=$(inproc node-$last.demo.tavrolin.internal)
umount /etc/hosts
mount --bind "$dir/hosts.big" /etc/hosts
mount --bind "$empty" /run/tavrolin   # no map: "tavrolin" answers nothing
files_first=$(timed node-0.demo.example)
files_last=$(timed node-$last.demo.example)
us_files_first=$(inproc node-0.demo.example)
us_files_last=$(inproc node-$last.demo.example)
printf '%-44s %10s %10s\n' case "ms/lookup" "x baseline"
row() { printf '%-44s %10.3f %10.2f\n' "$1" "$(awk -v t="$2" -v r="$runs" 'BEGIN { print t * 1000 / r }')" \
  "$(awk -v t="$2" -v b="$baseline" 'BEGIN { print t / b }')"; }
row "localhost, 1-line /etc/hosts (baseline)" "$baseline"
row "mesh full name, first of map" "$mesh_first"
row "mesh full name, last of map" "$mesh_last"
row "mesh short name" "$mesh_short"
row "mesh reverse lookup" "$mesh_reverse"
row "/etc/hosts name, first line" "$files_first"
row "/etc/hosts name, last line" "$files_last"
echo
printf '%-44s %10s %10s\n' "getaddrinfo() in one process" "us/lookup" "x mesh"
urow() { printf '%-44s %10.2f %10.2f\n' "$1" "$2" "$(awk -v t="$2" -v m="$us_mesh" 'BEGIN { print t / m }')"; }
urow "mesh full name, last of map" "$us_mesh"
urow "localhost, 1-line /etc/hosts" "$us_baseline"
urow "/etc/hosts name, first line" "$us_files_first"
urow "/etc/hosts name, last line" "$us_files_last"
INNER
