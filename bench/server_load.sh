#!/usr/bin/env bash
# tavrolin-server at 100 to 10,000 nodes, beside nginx-light serving the very same download
# answer as a static file in the same run. Everything listens on and talks to 127.0.0.1 only.
#   sudo bench/server_load.sh [BUILD_DIR]        (default build/demo)
# Environment: STORES="sqlite postgres", SIZES="100 1000 5000 10000", DURATION=10 (seconds per
# wrk run), ROUNDS=3 (server and nginx taking turns), CLIENTS=4 (registering clients),
# THREADS=0 (the server's "Threads": 0 is its default, two per core), PERF_AT=N (profile the
# server with perf during the first download round at N nodes, into /tmp/server-STORE-N.perf),
# PERF_REGISTER=N (profile the registering of the nodes up to N, into
# /tmp/server-STORE-register-N.perf).
# Lines starting with "RESULT" are the figures; docs/BENCHMARKS.md explains them.
set -euo pipefail
build=${1:-build/demo}
server=$(realpath "$build/server/tavrolin-server")
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$server" ] || { echo "build $build/server/tavrolin-server first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root (PostgreSQL runs as its own user, packages may be installed)" >&2; exit 1; }
STORES=${STORES:-sqlite postgres}
SIZES=${SIZES:-100 1000 5000 10000}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CLIENTS=${CLIENTS:-4}
THREADS=${THREADS:-0}
pg_bin=/usr/lib/postgresql/15/bin
tick=$(getconf CLK_TCK)

# wrk and nginx-light are for this benchmark only. The nginx package would start its own
# service on port 80 when installed; a policy-rc.d that refuses keeps it stopped.
install_missing() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || missing+=(nginx-light)
  [ ${#missing[@]} = 0 ] && return
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' >$policy && chmod 755 $policy && own_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  [ $own_policy = 1 ] && rm -f $policy
  return 0
}
install_missing

dir=$(mktemp -d /tmp/tav-serverbench.XXXXXX)
chmod 755 "$dir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -f "$dir/pg/data/postmaster.pid" ]; then
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# utime + stime of the processes given, in clock ticks.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do
    sum=$((sum + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo $sum
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Starts the peak RSS (VmHWM) afresh, so that it tells the peak of what follows.
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }
metric() { curl -s "http://127.0.0.1:$mport/metrics" | awk -v m="$1" '$1 == m {print $2}'; }
driver() { python3 "$here/server_load.py" "$@"; }

# wrk's summary as "requests rps p50 p99 errors" (latencies in ms; errors: non-2xx, socket errors).
wrk_summary() {
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    $2 == "requests" && $3 == "in" { n = $1 }
    $1 == "Requests/sec:" { rps = $2 }
    /Non-2xx/ { err += $NF }
    /Socket errors/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
    END { printf "%d %.1f %.2f %.2f %d\n", n, rps, p50, p99, err }'
}
run_wrk() {  # run_wrk CONNECTIONS URL [wrk options...]
  local c=$1 url=$2
  shift 2
  wrk -t2 -c"$c" -d"${DURATION}s" --timeout 10s --latency "$@" "$url" | wrk_summary
}

start_postgres() {
  mkdir -p "$dir/pg"
  chown postgres: "$dir/pg"
  runuser -u postgres -- "$pg_bin/initdb" -D "$dir/pg/data" -A trust -U postgres >/dev/null
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/pg/data" -w -l "$dir/pg/log" \
    -o "-k $dir/pg -c listen_addresses= -p 5432 -c max_connections=200" start >/dev/null
  runuser -u postgres -- "$pg_bin/createdb" -h "$dir/pg" -p 5432 bench
}

start_server() {  # start_server STORE; sets spid, port, mport, token, conf
  local store=$1 url
  mkdir -p "$dir/$store"
  conf=$dir/$store/server.json
  if [ "$store" = postgres ]; then
    start_postgres
    url="postgres:host=$dir/pg port=5432 user=postgres dbname=bench"
  else
    url="sqlite:$dir/$store/tavrolin.db"
  fi
  port=$(free_port)
  mport=$(free_port)
  "$server" --config "$conf" init --listen "127.0.0.1:$port" --database "$url" --metrics "127.0.0.1:$mport" >/dev/null
  if [ "$THREADS" != 0 ]; then
    python3 -c 'import json, sys; p = sys.argv[1]; c = json.load(open(p)); c["Threads"] = int(sys.argv[2]); json.dump(c, open(p, "w"), indent=2)' \
      "$conf" "$THREADS"
  fi
  "$server" --config "$conf" account add bench >/dev/null
  "$server" --config "$conf" account quota bench unlimited >/dev/null  # registers up to 10,000 nodes
  echo "bench-password" | "$server" --config "$conf" user add bench bench --password-stdin >/dev/null
  "$server" --config "$conf" serve >"$dir/$store/server.log" 2>&1 &
  spid=$!
  pids+=("$spid")
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/" >/dev/null && break
    sleep 0.1
  done
  token=$(driver login --base "http://127.0.0.1:$port" --user bench --password bench-password)
  echo "RESULT $store rss-start kb=$(status_kb "$spid" VmRSS)"
}

start_nginx() {
  mkdir -p "$dir/nginx/www"
  nport=$(free_port)
  cat >"$dir/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $dir/nginx/www;
  }
}
EOF
  nginx -c "$dir/nginx/nginx.conf" -g 'daemon off;' &
  npid=$!
  pids+=("$npid")
  sleep 0.5
}
# The nginx master and its workers.
nginx_ticks() {
  local p=("$npid")
  mapfile -t -O 1 p < <(pgrep -P "$npid")
  cpu_ticks "${p[@]}"
}

# The PostgreSQL cluster's processes (postmaster and its children); none with SQLite.
db_ticks() {
  [ -f "$dir/pg/data/postmaster.pid" ] || { echo 0; return; }
  local master p
  master=$(head -1 "$dir/pg/data/postmaster.pid")
  p=("$master")
  mapfile -t -O 1 p < <(pgrep -P "$master")
  cpu_ticks "${p[@]}"
}

# One wrk run against the server's downloads: prints "rps p50 p99 cpu_ms_per_download downloads
# peak_rss_kb db_cpu_ms_per_download" (the last: PostgreSQL's own processes, 0 with SQLite).
server_round() {  # server_round CONNECTIONS
  local d0 f0 t0 t1 out d1 f1 b0 b1
  reset_peak "$spid"
  b0=$(db_ticks)
  d0=$(metric tavrolin_server_downloads_total)
  f0=$(metric tavrolin_server_download_failures_total)
  t0=$(cpu_ticks "$spid")
  out=$(TAV_REQUESTS=$dir/requests.tsv run_wrk "$1" "http://127.0.0.1:$port" -s "$here/server_download.lua")
  t1=$(cpu_ticks "$spid")
  b1=$(db_ticks)
  d1=$(metric tavrolin_server_downloads_total)
  f1=$(metric tavrolin_server_download_failures_total)
  [ "$f1" = "$f0" ] || echo "WARNING: $((f1 - f0)) downloads failed" >&2
  read -r _ rps p50 p99 err <<<"$out"
  [ "$err" = 0 ] || echo "WARNING: wrk saw $err errors" >&2
  awk -v r="$rps" -v a="$p50" -v b="$p99" -v t=$((t1 - t0)) -v hz="$tick" -v n=$((d1 - d0)) \
    -v peak="$(status_kb "$spid" VmHWM)" -v db=$((b1 - b0)) \
    'BEGIN { printf "%s %s %s %.3f %d %d %.3f\n", r, a, b, n ? t * 1000 / hz / n : 0, n, peak, n ? db * 1000 / hz / n : 0 }'
}
nginx_round() {
  local t0 t1 out
  t0=$(nginx_ticks)
  out=$(run_wrk 8 "http://127.0.0.1:$nport/answer.json")
  t1=$(nginx_ticks)
  read -r n rps p50 p99 err <<<"$out"
  [ "$err" = 0 ] || echo "WARNING: wrk saw $err errors from nginx" >&2
  awk -v r="$rps" -v a="$p50" -v b="$p99" -v t=$((t1 - t0)) -v hz="$tick" -v n="$n" \
    'BEGIN { printf "%s %s %s %.3f %d\n", r, a, b, n ? t * 1000 / hz / n : 0, n }'
}

# RSS after 32 connections of downloads, then download latency with and without a login storm.
memory_and_storm() {  # memory_and_storm STORE
  local store=$1 out storm
  echo "RESULT $store rss-idle nodes=$size kb=$(status_kb "$spid" VmRSS)"
  out=$(server_round 32)
  echo "RESULT $store load32 nodes=$size rps/p50/p99/cpu_ms/n/peak_kb/db_cpu_ms=$out rss_kb=$(status_kb "$spid" VmRSS)"
  out=$(server_round 8)
  echo "RESULT $store storm-before nodes=$size rps/p50/p99/cpu_ms/n/peak_kb/db_cpu_ms=$out"
  # The storm comes from another loopback address than the downloads (as agents logging in
  # would), then from the same one: the server shares its workers out per source address.
  local source
  for source in 127.0.0.2 127.0.0.1; do
    driver storm --base "http://127.0.0.1:$port" --user bench --password bench-password \
      --clients 32 --source $source --seconds $((DURATION + 2)) >"$dir/storm.out" &
    storm=$!
    sleep 1
    out=$(server_round 8)
    wait $storm
    echo "RESULT $store storm-during source=$source nodes=$size rps/p50/p99/cpu_ms/n/peak_kb/db_cpu_ms=$out logins: $(cat "$dir/storm.out")"
  done
}

echo "RESULT machine nproc=$(nproc) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\" server=$server threads=$THREADS"
start_nginx
for store in $STORES; do
  start_server "$store"
  have=0
  registered_s=0
  for size in $SIZES; do
    reset_peak "$spid"
    perf_pid=
    if [ "${PERF_REGISTER:-}" = "$size" ]; then
      perf record -F 199 --call-graph dwarf,16384 -o "/tmp/server-$store-register-$size.perf" -p "$spid" \
        >/dev/null 2>&1 &
      perf_pid=$!
    fi
    c0=$(cpu_ticks "$spid")
    took=$(driver register --base "http://127.0.0.1:$port" --user bench --token="$token" \
      --first "$have" --last "$size" --clients "$CLIENTS")
    if [ -n "$perf_pid" ]; then
      kill -INT "$perf_pid"
      wait "$perf_pid" || true
    fi
    registered_s=$(awk -v a="$registered_s" -v b="$took" 'BEGIN { printf "%.2f", a + b }')
    # The server's own CPU: steadier than the time on a busy machine.
    reg_cpu=$(awk -v t=$(($(cpu_ticks "$spid") - c0)) -v hz="$tick" 'BEGIN { printf "%.2f", t / hz }')
    echo "RESULT $store register nodes=$have-$size seconds=$took cumulative=$registered_s clients=$CLIENTS" \
      "server_cpu_s=$reg_cpu" \
      "rss_kb=$(status_kb "$spid" VmRSS) peak_kb=$(status_kb "$spid" VmHWM)"
    have=$size
    driver requests --user bench --token="$token" --count "$size" --out "$dir/requests.tsv"
    answer=$(driver answer --base "http://127.0.0.1:$port" --user bench --token="$token" \
      --out "$dir/nginx/www/answer.json")
    echo "RESULT $store answer nodes=$size bytes/peers=$answer"
    if [ "${PERF_AT:-}" = "$size" ]; then
      perf record -F 199 --call-graph dwarf,16384 -o "/tmp/server-$store-$size.perf" -p "$spid" \
        -- sleep "$DURATION" >/dev/null 2>&1 &
    fi
    for round in $(seq "$ROUNDS"); do
      ours=$(server_round 8)
      floor=$(nginx_round)
      ratio=$(awk -v a="${ours%% *}" -v b="${floor%% *}" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')
      echo "RESULT $store downloads nodes=$size round=$round ours=$ours nginx=$floor ratio=$ratio" \
        "load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
    done
    if [ "$size" = 100 ]; then
      echo "RESULT $store keepalive nodes=$size median/p90/max_ms=$(driver keepalive \
        --base "http://127.0.0.1:$port" --user bench --token="$token" --rounds 50)" \
        "nginx=$(driver keepalive --base "http://127.0.0.1:$nport" --user bench --path /answer.json --rounds 50)"
    fi
    [ "$size" = 1000 ] && memory_and_storm "$store"
  done
  echo "RESULT $store server-cpu-total s=$(awk -v t="$(cpu_ticks "$spid")" -v hz="$tick" 'BEGIN { print t / hz }')"
  kill "$spid"
  wait "$spid" || true
done
echo "RESULT machine load-end=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
