#!/usr/bin/env bash
# The live demo: builds everything, starts tavrolin-server with its hub and three agents in test
# hosts (two on one LAN behind a NAT router, one on another LAN behind another), logs them in
# and shows the mesh working. With --edge: an EdgeNode agent on a LAN of stand-in devices and an
# ordinary agent on another LAN (scripts/demo-edge.sh). Nothing leaves this machine; Ctrl-C
# removes every test host.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

edge=false
case "${1:-}" in
  --edge) edge=true ;;
  "") ;;
  *)
    echo "usage: $0 [--edge]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

preset=${TAVROLIN_DEMO_PRESET:-demo}
build="$root/build/$preset"
th="$root/scripts/testhost.sh"
prefix="demo$$-"
# The demo accounts' password: a setting of this demo, printed below.
password=${TAVROLIN_DEMO_PASSWORD:-demo-pass-word}
server_ip=10.80.0.10
url="http://$server_ip:8080"
cleanup_hooks=()

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

cleanup() {
  trap - EXIT INT TERM
  say "cleaning up"
  local hook
  for hook in "${cleanup_hooks[@]}"; do $hook || true; done
  bash "$th" destroy-all "$prefix" >/dev/null 2>&1 || true
  rm -rf "$work"
}

say "building (preset $preset)"
if [ ! -d "$build" ]; then
  bash scripts/setup.sh
  cmake --preset "$preset" >/dev/null
fi
if $edge; then
  cmake --build "$build" -j "$(nproc)" --target tavrolin tavrolin-edgenode tavrolin-server \
    tav-fake-camera tav-fake-plug
else
  cmake --build "$build" -j "$(nproc)" --target tavrolin tavrolin-server tavrolin-ui
fi
agent="$build/apps/tavrolin/tavrolin"
server="$build/server/tavrolin-server"

# Not under /tmp, /run or /etc: test hosts have their own copies of those.
work=$(mktemp -d /var/tmp/tavrolin-demo.XXXXXX)
trap cleanup EXIT INT TERM

h() { echo "$prefix$1"; }
in_host() {
  local host=$1
  shift
  bash "$th" exec "$(h "$host")" "$@"
}
# A file inside a test host's own /etc, /tmp or /run.
host_file() { echo "/proc/$(bash "$th" pid "$(h "$1")")/root$2"; }

# A NAT router NAME between the switch "wan" (WAN_IP) and the switch LAN (LAN_IP, its gateway).
nat_router() {
  local name=$1 wan_ip=$2 lan=$3 lan_ip=$4 dev
  bash "$th" create "$(h "$name")" --hostname "$name" --owner $$
  dev=$(bash "$th" link "$(h "$name")" "$(h wan)" "$wan_ip")
  bash "$th" link "$(h "$name")" "$(h "$lan")" "$lan_ip" >/dev/null
  bash "$th" router "$(h "$name")" "$dev"
}
# NAT routers never pass traffic to each other's WAN address: whatever cannot go LAN to LAN
# goes through the hub.
block_lan_to_lan() {
  local pair
  for pair in "$@"; do
    set -- $pair
    in_host "$1" nft add table ip demo_block
    in_host "$1" nft add chain ip demo_block lanblock '{ type filter hook forward priority 0 ; policy accept ; }'
    in_host "$1" nft add rule ip demo_block lanblock ip daddr "$2" drop
  done
}

# tavrolin-server with its hub on $server_ip in the test host srv, with the account "demo" and
# its user "demo"; more users as NAME:ROLE arguments.
start_server() {
  local u
  say "tavrolin-server with its hub on $server_ip"
  bash "$th" create "$(h srv)" --hostname srv --owner $$
  bash "$th" link "$(h srv)" "$(h wan)" "$server_ip/24" >/dev/null
  cfg="$work/server.json"
  "$server" --config "$cfg" init --listen 0.0.0.0:8080 --database "sqlite:$work/mesh.db" \
    --hub-endpoint "$server_ip:51820"
  "$server" --config "$cfg" account add demo
  echo "$password" | "$server" --config "$cfg" user add demo demo --password-stdin
  for u in "$@"; do
    echo "$password" | "$server" --config "$cfg" user add demo "${u%%:*}" --role "${u#*:}" --password-stdin
  done
  bash "$th" spawn "$(h srv)" "$work/server.log" "$server" --config "$cfg" serve >/dev/null
  for _ in $(seq 50); do in_host srv wg show tvhub0 >/dev/null 2>&1 && break; sleep 0.2; done
}

# The agents' outside probes go to the server host; nothing leaves this machine.
export TAVROLIN_DEFAULT_CONFIG_SERVER="$url" TAVROLIN_PROBE_URL1="$url/" TAVROLIN_PROBE_URL2="$url/"
export TAVROLIN_PROBE_SITE="$server_ip:8080" TAVROLIN_DEFAULT_HUB_HOST="$server_ip"

# `tavrolin run` in HOST (PROGRAM: the agent program, tavrolin by default), then its login.
start_agent() {
  local host=$1 program=${2:-$agent}
  printf '{\n  "ConfigServer": "%s",\n  "SyncInterval": 5,\n  "AutoStart": true\n}' "$url" \
    >"$(host_file "$host" /etc/tavrolin/config.json)"
  bash "$th" spawn "$(h "$host")" "$work/agent-$host.log" "$program" run >/dev/null
  for _ in $(seq 50); do in_host "$host" test -S /tmp/tavrolin-agent.sock && break; sleep 0.2; done
  in_host "$host" "$program" login demo "$password"
}

# An agent's own mesh address: the first SecureIP of its config.json (its Wireguard section).
mesh_ip() {
  sed -n 's/.*"SecureIP": "\(100\.[0-9.]*\)".*/\1/p' "$(host_file "$1" /etc/tavrolin/config.json)" 2>/dev/null | head -1
}

if $edge; then
  # shellcheck source=demo-edge.sh
  source "$root/scripts/demo-edge.sh"
  edge_demo
  exit 0
fi

say "test hosts: wan (server + hub), lan1 behind nat1 (a1, a2), lan2 behind nat2 (b1)"
start_server
nat_router nat1 10.80.0.1/24 lan1 192.168.11.1/24
nat_router nat2 10.80.0.2/24 lan2 192.168.12.1/24
for host in a1 a2 b1; do
  bash "$th" create "$(h "$host")" --hostname "$host" --owner $$
done
declare -A lan_ip=([a1]=192.168.11.11 [a2]=192.168.11.12 [b1]=192.168.12.11)
declare -A gw=([a1]=192.168.11.1 [a2]=192.168.11.1 [b1]=192.168.12.1)
declare -A lan=([a1]=lan1 [a2]=lan1 [b1]=lan2)
for host in a1 a2 b1; do
  bash "$th" link "$(h "$host")" "$(h "${lan[$host]}")" "${lan_ip[$host]}/24" >/dev/null
  bash "$th" route "$(h "$host")" default "${gw[$host]}"
done
block_lan_to_lan "nat1 10.80.0.2" "nat2 10.80.0.1"

say "three agents: tavrolin run, then tavrolin login"
for host in a1 a2 b1; do
  start_agent "$host"
done

say "waiting for the mesh (a few sync intervals)"
for _ in $(seq 60); do
  [ -n "$(mesh_ip a1)" ] && [ -n "$(mesh_ip a2)" ] && [ -n "$(mesh_ip b1)" ] && break
  sleep 1
done
for _ in $(seq 60); do
  in_host a1 ping -c1 -W1 "$(mesh_ip b1)" >/dev/null 2>&1 &&
    in_host b1 ping -c1 -W1 "$(mesh_ip a2)" >/dev/null 2>&1 &&
    in_host a2 ping -c1 -W1 "$(mesh_ip a1)" >/dev/null 2>&1 && break
  sleep 1
done
sleep 12 # one more sync so that every agent has probed its peers

"$server" --config "$cfg" node list
for host in a1 a2 b1; do
  say "agent $host: tavrolin status"
  in_host "$host" "$agent" status || true
  say "agent $host: tavrolin wg"
  in_host "$host" "$agent" wg || true
done

say "pings over the mesh"
for from in a1 a2 b1; do
  for to in a1 a2 b1; do
    [ "$from" = "$to" ] && continue
    if in_host "$from" ping -c1 -W2 "$(mesh_ip "$to")" >/dev/null 2>&1; then
      echo "$from -> $to ($(mesh_ip "$to")): ok"
    else
      echo "$from -> $to ($(mesh_ip "$to")): no answer"
    fi
  done
done

say "where to look next"
cat <<EOT
  logs:            $work/server.log, $work/agent-{a1,a2,b1}.log
  an agent:        sudo bash scripts/testhost.sh exec $(h a1) $agent status
  the server:      $server --config $cfg node list
  relay host:      $server --config $cfg node relay NODE-ID on
  the hub:         sudo bash scripts/testhost.sh exec $(h srv) wg show tvhub0
  the window:      sudo bash scripts/testhost.sh exec $(h a1) env TAVROLIN_UI=$build/apps/tavrolin-ui/tavrolin-ui bash $root/scripts/ui-window.sh $work/window-a1.png
Press Ctrl-C to stop the demo and remove its test hosts.
EOT
while true; do sleep 3600; done
