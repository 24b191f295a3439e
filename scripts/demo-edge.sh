# shellcheck shell=bash
# The edge part of the live demo, sourced by scripts/demo.sh --edge (which holds the set-up it
# uses: test hosts, tavrolin-server, agents, clean-up). An EdgeNode agent sits on a small LAN
# behind a NAT router with a web server, an SSH listener, a stand-in camera and a stand-in smart
# plug; an ordinary agent sits on another LAN behind another router. The demo waits for the
# edge's first scan, publishes the web server's port 80 through the edge node, fetches it from
# the ordinary agent over the mesh and opens the edge's site to this machine's browser.

edge_lan=192.168.86 # a /28: one scan pass covers 14 addresses
home_ip=192.168.87.11
site_port=88      # the edge site, on every address of the edge node
published_port=10080
tech_user=tech
edge_program="$build/apps/tavrolin/tavrolin-edgenode"
fake_camera="$build/tests/support/fake_camera/tav-fake-camera"
fake_plug="$build/tests/support/fake_plug/tav-fake-plug"
shots=${TAVROLIN_DEMO_OUTPUT:-$root/build/edge-demo}
browser_port=${TAVROLIN_DEMO_SITE_PORT:-8888}

# LAN hosts: name, last address byte, hardware address (registered vendors, so that the scan
# names them).
edge_lan_hosts=(
  "web 3 00:1a:11:86:00:03"
  "sshbox 4 28:6f:b9:86:00:04"
  "cam 5 bc:ad:28:86:00:05"
  "plug 6 50:c7:bf:86:00:06"
)

edge_topology() {
  local entry name last mac
  say "test hosts: wan (server + hub), sitelan behind edgegw (edge, web, sshbox, cam, plug), homelan behind homegw (home)"
  nat_router edgegw 10.80.0.1/24 sitelan "$edge_lan.1/28"
  nat_router homegw 10.80.0.2/24 homelan 192.168.87.1/24
  block_lan_to_lan "edgegw 10.80.0.2" "homegw 10.80.0.1"
  bash "$th" create "$(h edge)" --hostname edge --owner $$
  bash "$th" link "$(h edge)" "$(h sitelan)" "$edge_lan.2/28" >/dev/null
  bash "$th" route "$(h edge)" default "$edge_lan.1"
  bash "$th" create "$(h home)" --hostname home --owner $$
  bash "$th" link "$(h home)" "$(h homelan)" "$home_ip/24" >/dev/null
  bash "$th" route "$(h home)" default 192.168.87.1
  for entry in "${edge_lan_hosts[@]}"; do
    read -r name last mac <<<"$entry"
    bash "$th" create "$(h "$name")" --hostname "$name" --owner $$
    bash "$th" link "$(h "$name")" "$(h sitelan)" "$edge_lan.$last/28" >/dev/null
    in_host "$name" ip link set eth0 address "$mac"
    bash "$th" hosts-entry "$(h edge)" "$edge_lan.$last" "$name" >/dev/null
  done
  bash "$th" hosts-entry "$(h edge)" "$edge_lan.1" gateway >/dev/null
  # nmap and traceroute look every address up: the edge's resolver answers from /etc/hosts or
  # fails at once.
  echo "nameserver 127.0.0.1" >"$(host_file edge /etc/resolv.conf)"
}

# Runs CMD in HOST in the background and waits until it listens on PORT.
edge_listen() {
  local host=$1 port=$2
  shift 2
  bash "$th" spawn "$(h "$host")" "$work/$host-$port.log" "$@" >/dev/null
  for _ in $(seq 50); do
    in_host "$host" ncat -z 127.0.0.1 "$port" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "$host never listened on port $port (see $work/$host-$port.log)" >&2
  return 1
}

edge_lan_services() {
  say "LAN services: a web server (80), an SSH listener (22), a camera (WS-Discovery, 554), a smart plug (80)"
  mkdir -p "$work/web-root"
  printf '<!doctype html><title>LAN web server</title><h1>Hello from the LAN web server</h1>\n' \
    >"$work/web-root/index.html"
  edge_listen web 80 python3 -m http.server 80 --bind 0.0.0.0 --directory "$work/web-root"
  edge_listen sshbox 22 ncat -lk --sh-exec "echo SSH-2.0-OpenSSH_9.2p1" 0.0.0.0 22
  edge_listen cam 554 ncat -lk 0.0.0.0 554
  bash "$th" spawn "$(h cam)" "$work/camera.log" "$fake_camera" --join "$edge_lan.5" \
    --xaddrs "http://$edge_lan.5:80/onvif/device_service" >/dev/null
  edge_listen plug 80 "$fake_plug" --port 80 --mode ok --power-on-state 0
}

edge_agents() {
  say "the EdgeNode agent (edge) and an ordinary agent (home): tavrolin run, then tavrolin login"
  # One scan pass at start-up, with enough workers to keep it short; the monitor stays off.
  printf '{\n  "Scan": {"Auto": true, "Workers": 16, "OnvifScan": true, "Continuous": false},\n  "Monitor": {"Auto": false}\n}\n' \
    >"$(host_file edge /etc/tavrolin/config-edge.json)"
  start_agent edge "$edge_program"
  start_agent home
  for _ in $(seq 90); do
    [ -n "$(mesh_ip edge)" ] && [ -n "$(mesh_ip home)" ] &&
      in_host home curl -sf --max-time 2 -o /dev/null "http://$(mesh_ip edge):$site_port/robots.txt" && return 0
    sleep 1
  done
  echo "the edge site never answered over the mesh (see $work/agent-edge.log)" >&2
  return 1
}

# The stored LAN hosts as a table (the device store is one JSON file per host).
edge_scanned_hosts() {
  python3 - "$(host_file edge /etc/tavrolin/data/nodes)" <<'EOF'
import json, os, sys
d = sys.argv[1]
print("%-15s %-10s %-28s %s" % ("IP", "NAME", "VENDOR", "PORTS"))
nodes = [json.load(open(os.path.join(d, f))) for f in sorted(os.listdir(d)) if f.endswith(".json")]
for n in sorted(nodes, key=lambda n: n.get("IPint", 0)):
    ports = " ".join("%s/%s" % (f["PortNum"], f.get("Name", "")) for f in n.get("Forwards") or [])
    print("%-15s %-10s %-28s %s" % (n["IP"], n.get("Name", ""), n.get("Vendor", "")[:28], ports))
EOF
}

edge_first_scan() {
  local web_node
  web_node=$(host_file edge "/etc/tavrolin/data/nodes/$edge_lan.3.json")
  say "waiting for the edge's first scan"
  for _ in $(seq 120); do
    grep -q '"PortNum": 80' "$web_node" 2>/dev/null && break
    sleep 1
  done
  grep -q '"PortNum": 80' "$web_node" 2>/dev/null ||
    echo "the scan has not found the web server's port 80 yet (see $work/agent-edge.log)" >&2
  sleep 3 # the pass writes the other hosts too
  edge_scanned_hosts || true
}

# The web server's node as the host page's form, with port 80 published on $published_port.
edge_publish_form() {
  python3 - "$(host_file edge "/etc/tavrolin/data/nodes/$edge_lan.3.json")" "$published_port" <<'EOF'
import json, sys, urllib.parse
node = json.load(open(sys.argv[1]))
form = [("name", node.get("Name", "")), ("notes", node.get("Notes", "")), ("action", "update")]
for i, f in enumerate(node.get("Forwards") or []):
    web = f["PortNum"] == 80
    form += [("index", str(i)), ("fwdname", f.get("Name", "")),
             ("srcport", sys.argv[2] if web else str(f.get("SourcePort", 0))),
             ("protocol", f.get("Protocol") or "tcp"), ("method", "forward" if web else f.get("Method") or "forward"),
             ("openas", "http" if web else f.get("OpenAs", ""))]
    if web or f.get("Enabled"):
        form.append(("enable", str(i)))
print(urllib.parse.urlencode(form))
EOF
}

edge_publish() {
  local site="http://127.0.0.1:$site_port" jar=/tmp/demo-site.cookies code body
  say "publishing the web server's port 80 on the edge's mesh port $published_port (as user $tech_user, through the edge site)"
  code=$(in_host edge curl -s -o /dev/null -w '%{http_code}' -c "$jar" \
    --data-urlencode "username=$tech_user" --data-urlencode "password=$password" "$site/login")
  [ "$code" = 303 ] || echo "sign-in answered $code" >&2
  code=$(in_host edge curl -s -o /dev/null -w '%{http_code}' -b "$jar" \
    --data "$(edge_publish_form)" "$site/forward/$edge_lan.3")
  [ "$code" = 303 ] || echo "publishing answered $code" >&2

  say "home fetches http://$(mesh_ip edge):$published_port/ over the mesh"
  for _ in $(seq 30); do
    body=$(in_host home curl -s --max-time 3 "http://$(mesh_ip edge):$published_port/") && break
    sleep 1
  done
  echo "${body:-no answer}"
  if in_host home curl -s --max-time 2 -o /dev/null "http://$edge_lan.3/"; then
    echo "(the web server is also reachable directly: the LANs are not apart)"
  else
    echo "(directly, http://$edge_lan.3/ is out of home's reach: only the mesh leads there)"
  fi
}

# This machine's browser reaches the site through a loopback-only forward into the home host,
# which reaches the edge over the mesh.
edge_browser_forward() {
  local tunnel="$work/site-tunnel.sh"
  if ss -ltnH "sport = :$browser_port" | grep -q .; then
    echo "port $browser_port is taken: set TAVROLIN_DEMO_SITE_PORT to a free one" >&2
    return 1
  fi
  # A script of its own: socat reads colons inside an EXEC address as its own separators.
  printf '#!/bin/sh\nexec bash %q exec %q socat STDIO TCP:%s:%s\n' \
    "$th" "$(h home)" "$(mesh_ip edge)" "$site_port" >"$tunnel"
  chmod 0755 "$tunnel"
  socat "TCP-LISTEN:$browser_port,bind=127.0.0.1,fork,reuseaddr" "EXEC:$tunnel" >"$work/socat.log" 2>&1 &
  socat_pid=$!
  cleanup_hooks+=(edge_stop_forward)
  for _ in $(seq 50); do
    if curl -sf --max-time 3 -o /dev/null "http://127.0.0.1:$browser_port/login"; then
      echo "http://127.0.0.1:$browser_port/login on this machine answers with the edge's sign-in page"
      return 0
    fi
    sleep 0.2
  done
  echo "the forward on 127.0.0.1:$browser_port does not answer (see $work/socat.log)" >&2
  return 1
}
edge_stop_forward() { kill "$socat_pid" 2>/dev/null; }

edge_screenshots() {
  say "a loopback-only forward for this machine's browser"
  edge_browser_forward || true
  say "headless Chromium in home signs in to the edge site"
  mkdir -p "$shots"
  in_host home env HOME=/tmp NODE_PATH="$root/node_modules" node "$root/scripts/demo-edge-shot.js" \
    "http://$(mesh_ip edge):$site_port" "$tech_user" "$password" "$shots"
}

edge_demo() {
  edge_topology
  start_server "$tech_user:Tech"
  edge_lan_services
  edge_agents
  edge_first_scan
  edge_publish
  edge_screenshots || true

  "$server" --config "$cfg" node list
  say "edge: tavrolin status"
  in_host edge "$edge_program" status || true

  say "where to look next"
  cat <<EOT
  the edge site:   open http://127.0.0.1:$browser_port/ in this machine's browser
                   (sign in as "$tech_user", password "$password"; a loopback-only forward
                   through the home agent's tunnel)
  screenshots:     $shots/edge-status.png, $shots/edge-network.png
  logs:            $work/server.log, $work/agent-{edge,home}.log
  from home:       sudo bash scripts/testhost.sh exec $(h home) curl http://$(mesh_ip edge):$published_port/
  a scan:          sudo bash scripts/testhost.sh exec $(h edge) $edge_program scan
  the plug's log:  $work/plug-80.log
Press Ctrl-C to stop the demo and remove its test hosts.
EOT
  while true; do sleep 3600; done
}
