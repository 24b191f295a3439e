#!/usr/bin/env bash
# The real tavrolin-ui window under Xvfb with a private session bus and a stand-in tray host, run
# as an ordinary user, as a member of the operator group and as root, one after the other in a
# private /tmp and network namespace (so the lock, sockets and display are ours alone).
# The tray item is driven as a tray host would drive it: a left click (Activate) toggles the
# window, the exported menu shows the items' labels and tooltips and follows the window, and the
# menu's Quit ends the program with status 0. A tray host that leaves brings a hidden window back,
# and the next one gets the item again.
# Usage: window_test.sh TAVROLIN_UI FAKE_SN_WATCHER SNI_PROBE OUTPUT_DIR
set -euo pipefail
ui=$1 watcher=$2 probe=$3 out=$4
if [ -z "${TAV_DESKTOP_NS:-}" ]; then
  mkdir -p "$out"
  exec env TAV_DESKTOP_NS=1 unshare -m -n --propagation private bash "$0" "$@"
fi
ip link set lo up
# Every user must be able to run the programs wherever the build lives (a checkout under /root,
# or under /tmp, which is replaced below), so the sessions run copies.
bin=$(mktemp -d /dev/shm/tavrolin-ui-test.XXXXXX)
chmod 755 "$bin"
cp "$ui" "$bin/tavrolin-ui"
cp "$watcher" "$bin/fake_sn_watcher"
cp "$probe" "$bin/sni_probe"
ui=$bin/tavrolin-ui watcher=$bin/fake_sn_watcher probe=$bin/sni_probe
# An output folder under /tmp stays visible through the private /tmp.
out=$(cd "$out" && pwd -P)
keep=
case "$out" in
/tmp/*) rest=${out#/tmp/} && keep=/tmp/${rest%%/*} ;;
esac
if [ -n "$keep" ]; then
  mkdir -p "$bin.keep"
  mount --bind "$keep" "$bin.keep"
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  mount --bind "$bin.keep" "$keep"
fi
# -noreset: a session that ends must not reset the server under the next one.
Xvfb :5 -screen 0 1024x768x24 -nolisten tcp -ac -noreset >/tmp/xvfb.log 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$bin"
  [ -z "$keep" ] || { umount "$bin.keep" && rmdir "$bin.keep"; } || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -S /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
export DISPLAY=:5

fail=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

# What one desktop session does; runs as the user inside dbus-run-session.
cat >/tmp/session.sh <<'SESSION'
set -u
ui=$1 watcher=$2 probe=$3
cd "$HOME"
"$watcher" >watcher.out 2>&1 &
wpid=$!
for _ in $(seq 100); do grep -q 'watcher ready' watcher.out && break; sleep 0.1; done
"$ui" >ui.out 2>&1 &
pid=$!
wid=
for _ in $(seq 300); do
  wid=$(xwininfo -root -tree | awk '/"The Tavrolin Network"/ {print $1; exit}')
  [ -n "$wid" ] && xwininfo -id "$wid" | grep -q IsViewable && break
  sleep 0.1
done
printf %s "$wid" >wid
# Waits until the window is viewable (shown) or unmapped (hidden); notes what it saw.
window_is() {
  local want=$1 map=IsViewable
  [ "$want" = hidden ] && map=IsUnMapped
  for _ in $(seq 100); do
    xwininfo -id "$wid" 2>/dev/null | grep -q "$map" && { echo "$want" >>steps; return 0; }
    sleep 0.1
  done
  echo "not $want" >>steps
}
# How many top-level windows are on screen.
viewable() {
  local n=0 w
  for w in $(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}'); do
    xwininfo -id "$w" | grep -q IsViewable && n=$((n + 1))
  done
  echo $n
}
# A loaded machine can take a while to bring the tray item up.
for _ in $(seq 300); do grep -q '^registered' watcher.out && break; sleep 0.1; done
read -r _ service path < <(grep '^registered' watcher.out) || true
sni() { "$probe" "$service" "$path" "$@"; }
if [ -n "${service:-}" ] && [ -n "$wid" ]; then
  sni props >tray-props 2>&1
  sni menu >menu-shown 2>&1
  echo "start" >steps
  sni activate && window_is hidden
  sni menu >menu-hidden 2>&1
  sni activate && window_is shown
  sni click Hide && window_is hidden
  sni click Show && window_is shown
  # The tray host leaves while the window is hidden: the window comes back. A new host gets the
  # item registered again.
  sni click Hide && window_is hidden
  kill $wpid
  window_is shown
  "$watcher" >watcher2.out 2>&1 &
  for _ in $(seq 100); do grep -q '^registered' watcher2.out && break; sleep 0.1; done
  grep -q "^registered $service " watcher2.out && echo "registered again" >>steps
fi
timeout -s KILL 60 "$ui" >second.out 2>&1
echo $? >second.rc
sleep 3  # the first page renders
[ -n "$wid" ] && xprop -id "$wid" WM_NORMAL_HINTS >hints 2>&1
[ -n "$wid" ] && import -window "$wid" window.png
stat -c '%a %U' /tmp/tavrolin-client.sock >socket 2>&1
if [ -n "${service:-}" ] && [ -n "$wid" ]; then
  # A host without menu support: the menu pops up where it was asked for (away from the pointer,
  # which an earlier session may have left there).
  xdotool mousemove 700 700
  before=$(viewable)
  sni contextmenu
  for _ in $(seq 50); do [ "$(viewable)" -gt "$before" ] && break; sleep 0.1; done
  [ "$(viewable)" -gt "$before" ] && echo "menu popped up" >>steps
  # The pointer on the first item brings up its tooltip. The pointer is moved again every second:
  # a motion the menu gets before it holds the pointer (a slow start under load) starts no tooltip.
  before=$(viewable)
  for i in $(seq 150); do
    [ $((i % 10)) -eq 1 ] && xdotool mousemove 40 $((26 + i / 10 % 2))
    [ "$(viewable)" -gt "$before" ] && break
    sleep 0.1
  done
  [ "$(viewable)" -gt "$before" ] && echo "tooltip shown" >>steps
  sleep 0.5
  import -window root screen-menu.png
fi
if [ -n "${service:-}" ]; then
  sni click Quit
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
fi
kill -9 $pid 2>/dev/null
wait $pid
echo $? >ui.rc
SESSION

run_session() {
  local tag=$1
  shift
  local home=/tmp/home-$tag
  mkdir -p "$home"
  chown "$(setpriv "$@" id -u)" "$home"
  setpriv "$@" env -i HOME="$home" DISPLAY=:5 PATH=/usr/bin:/bin \
    timeout -s KILL 400 dbus-run-session -- bash /tmp/session.sh "$ui" "$watcher" "$probe" >/dev/null 2>&1 || true
  rm -f /tmp/tavrolin-client.sock

  echo "== $tag"
  check "$tag: window shown" test -s "$home/wid"
  check "$tag: width fixed at 600, height at least 400" grep -q 'minimum size: 600 by 400' "$home/hints"
  check "$tag: width fixed at 600, height at most 1200" grep -q 'maximum size: 600 by 1200' "$home/hints"
  check "$tag: second instance ends with status 1" grep -qx 1 "$home/second.rc"
  check "$tag: second instance logs why" \
    grep -q 'Already running: another instance of the app is already running' "$home/tavrolin-ui.log"
  check "$tag: tray item registered with the watcher" grep -q '^registered' "$home/watcher.out"
  check "$tag: tray title" grep -qx 'Title=Tavrolin Network Status' "$home/tray-props"
  check "$tag: tray tooltip" grep -qx 'ToolTip=Tavrolin Network Status' "$home/tray-props"
  check "$tag: a left click reaches the item, not a menu" grep -qx 'ItemIsMenu=false' "$home/tray-props"
  check "$tag: tray icon in whole pixmaps" \
    grep -qx 'IconPixmap=16x16,22x22,32x32,48x48,64x64,128x128' "$home/tray-props"
  tip="Toggle the window visibility"
  check "$tag: menu while shown: labels, tooltips, only Hide" diff -u - "$home/menu-shown" <<EOF
Show	$tip	hidden
Hide	$tip	visible
Quit	Quit the whole app	visible
EOF
  check "$tag: menu while hidden: only Show" diff -u - "$home/menu-hidden" <<EOF
Show	$tip	visible
Hide	$tip	hidden
Quit	Quit the whole app	visible
EOF
  check "$tag: clicks on the icon and the items toggle the window" diff -u - "$home/steps" <<EOF
start
hidden
shown
hidden
shown
hidden
shown
registered again
menu popped up
tooltip shown
EOF
  check "$tag: the tray's Quit ends the program with status 0" grep -qx 0 "$home/ui.rc"
  check "$tag: client socket open to every user" grep -q '^666 ' "$home/socket"
  if [ -f "$home/window.png" ]; then
    cp "$home/window.png" "$out/window-$tag.png"
    echo "screenshot: $out/window-$tag.png"
  else
    check "$tag: screenshot taken" false
  fi
  if [ -f "$home/screen-menu.png" ]; then
    cp "$home/screen-menu.png" "$out/tray-menu-$tag.png"
    echo "screenshot: $out/tray-menu-$tag.png"
  fi
  [ "$fail" -eq 0 ] || { echo "--- $tag program output"; tail -n 20 "$home/ui.out" "$home/watcher.out" || true; }
}

nobody=$(id -u nobody)
nogroup=$(id -g nobody)
operators=$(getent group tavrolin | cut -d: -f3 || true)
run_session user --reuid="$nobody" --regid="$nogroup" --clear-groups
if [ -n "$operators" ]; then
  run_session operator --reuid="$nobody" --regid="$nogroup" --groups="$operators"
fi
run_session root --reuid=0 --regid=0 --keep-groups

if [ "$fail" -ne 0 ]; then
  echo "desktop window test failed"
  exit 1
fi
echo "desktop window test passed"
