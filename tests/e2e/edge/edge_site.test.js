// The operator's side of edge_e2e_test: headless Chromium runs in the ordinary agent's test host
// and drives the edge site at the edge's mesh address, step by step, as one signed-in visitor.
// What a mesh user would then reach is fetched with curl from the same host. Started by the C++
// test, which built the hosts and passes their facts in TAV_EDGE_TOPOLOGY; each step depends on
// the ones before it.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const topo = JSON.parse(fs.readFileSync(process.env.TAV_EDGE_TOPOLOGY, 'utf8'));
const outDir = process.env.TAV_TEST_OUTPUT || topo.output;
const site = `http://${topo.edgeMesh}:${topo.sitePort}`;
const lan = topo.lanHosts;
// The mesh-side port of the web server: the page's suggestion, the first port of the edge's
// range (10000 by default).
let webPort = 0;
let browser, page;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// argv inside a test host (network, host name and files of that host).
function inHost(host, argv, timeout = 30000) {
  return spawnSync('nsenter', ['--target', String(topo.holders[host]), '--net', '--uts', '--mount', '--', ...argv],
    { encoding: 'utf8', timeout });
}

// What curl in the ordinary agent's host gets, or null when the fetch fails.
function fetchFromHome(...args) {
  const r = inHost('home', ['curl', '-s', '--max-time', '5', ...args]);
  return r.status === 0 ? r.stdout : null;
}

async function eventually(what, fn, limitMs = 60000, everyMs = 1000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`${what}: not within ${limitMs / 1000} s (last: ${last})`);
    await sleep(everyMs);
  }
}

async function shot(p, name) {
  const file = path.join(outDir, name + '.png');
  await p.screenshot({ path: file, fullPage: true });
  console.log('screenshot:', file);
}

async function submit(p, selector) {
  await Promise.all([p.waitForNavigation(), p.click(selector)]);
}

function pathOf(p) {
  return new URL(p.url()).pathname;
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  // The browser lives in the ordinary agent's network, so the site sees it come over the mesh,
  // and runs as an ordinary user there, as people run browsers; its profile is handed to it.
  const wrapper = path.join(outDir, 'chromium-in-home.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh
profile=
for a in "$@"; do case "$a" in --user-data-dir=*) profile="\${a#--user-data-dir=}" ;; esac; done
[ -n "$profile" ] && chown -R nobody:nogroup "$profile"
exec nsenter --target ${topo.holders.home} --net --uts -- \\
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME="$profile" /usr/bin/chromium "$@"
`, { mode: 0o755 });
  browser = await chromium.launch({
    executablePath: wrapper,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 60000,
  });
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  ctx.setDefaultTimeout(30000);
  page = await ctx.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
});

after(async () => {
  if (browser) await browser.close();
});

async function signIn(user, password) {
  await page.fill('#username', user);
  await page.fill('#password-field', password);
  await submit(page, 'button[name=action][value=save]');
}

test('the Tech user signs in at the edge mesh address and is seen coming from the mesh', async () => {
  await page.goto(site + '/network');
  assert.equal(pathOf(page), '/login');
  assert.match(await page.textContent('.card-footer'),
    new RegExp(`You are connecting to\\s+edge\\s+from\\s+${topo.homeMesh.replaceAll('.', '\\.')}\\s*$`));
  await shot(page, 'login');
  // An account user without the Tech role stays outside.
  await signIn(topo.viewer, topo.password);
  assert.equal(pathOf(page), '/login');
  await signIn(topo.user, topo.password);
  assert.equal(pathOf(page), '/network');
  assert.equal((await page.textContent('#user-menu')).trim(), 'Tech');
});

// The rows of the scan table, keyed by address.
async function scannedRows(section) {
  const rows = {};
  for (const row of await section.locator('tbody tr').all()) {
    const cells = row.locator('td');
    if ((await cells.count()) < 5) continue;
    const ip = (await cells.nth(2).locator('b').textContent()).trim();
    rows[ip] = {
      name: (await cells.nth(1).locator('b').textContent()).trim(),
      vendor: (await cells.nth(1).locator('small').textContent()).trim(),
      mac: (await cells.nth(2).locator('small').textContent()).trim(),
      ports: (await cells.nth(3).locator('.port-badge').allTextContents()).map((t) => Number(t.trim())),
    };
  }
  return rows;
}

test('discovering the LAN and one scan pass list its hosts with vendors and open ports', async () => {
  await page.goto(site + '/network/config');
  await submit(page, 'button[name=action][value=network-discover]');
  assert.equal(pathOf(page), '/network/config');
  assert.deepEqual((await page.locator('.network-item').allTextContents()).map((t) => t.trim()), [topo.lan]);
  await shot(page, 'network-config');
  await submit(page, 'button[name=action][value=close]');
  assert.equal(pathOf(page), '/network');

  const section = () => page.locator('section.network', { hasText: `Network Scan Results for ${topo.lan}` });
  await Promise.all([page.waitForNavigation(), section().locator('button[value=scan-once]').click()]);
  // The pass is over once "Scan Now" is back; every live host of the /28 is listed by then.
  const rows = await eventually('a finished scan listing the LAN hosts', async () => {
    await page.reload();
    if ((await section().locator('button[value=scan-once]').count()) !== 1) return null;
    const r = await scannedRows(section());
    return Object.values(lan).every((ip) => r[ip]) ? r : null;
  }, 120000, 2000);
  await shot(page, 'network');

  const want = {
    web: { ports: [80], vendor: /^Google, Inc\.$/, mac: '00:1a:11:86:00:03' },
    sshbox: { ports: [22], vendor: /^Nokia Shanghai Bell/, mac: '28:6f:b9:86:00:04' },
    cam: { ports: [554], vendor: /^Hangzhou Hikvision/, mac: 'bc:ad:28:86:00:05' },
    plug: { ports: [80], vendor: /^TP-LINK/, mac: '50:c7:bf:86:00:06' },
    target: { ports: [], vendor: /^Unknown Vendor$/ },
  };
  for (const [name, w] of Object.entries(want)) {
    const row = rows[lan[name]];
    assert.equal(row.name, name, `${name}: ${JSON.stringify(row)}`);
    assert.deepEqual(row.ports, w.ports, name);
    assert.match(row.vendor, w.vendor, name);
    if (w.mac) assert.equal(row.mac, w.mac, name);
  }
  // Hosts that are gone never show: only the live addresses of the /28 have rows.
  const live = new Set([...Object.values(lan), topo.edgeLan, topo.lanGateway]);
  assert.deepEqual(Object.keys(rows).filter((ip) => !live.has(ip)), []);
});

// The host page of the web server with its one row (port 80) set up as given, then applied.
async function publishWeb(method) {
  await page.goto(`${site}/forward/${lan.web}`);
  const row = page.locator('#ports tbody tr');
  assert.equal(await row.count(), 1);
  assert.equal((await row.locator('.badge').textContent()).trim(), '80');
  const srcport = row.locator('input[name=srcport]');
  if (!webPort) webPort = Number(await srcport.inputValue());
  assert.equal(webPort, 10000);
  await srcport.fill(String(webPort));
  await row.locator('select[name=protocol]').selectOption('tcp');
  await row.locator('select[name=method]').selectOption(method);
  await row.locator('select[name=openas]').selectOption('http');
  // The styled box over the check box is its label: that is what a user clicks.
  const enable = row.locator('input[name=enable]');
  if (!(await enable.isChecked())) await row.locator(`label[for="${await enable.getAttribute('id')}"]`).click();
  assert.equal(await enable.isChecked(), true);
  await submit(page, 'button[name=action][value=update]');
  assert.equal(pathOf(page), `/forward/${lan.web}`);
}

function edgeListensOn(port) {
  const r = inHost('edge', ['ss', '-Hltn', `sport = :${port}`]);
  return r.stdout.includes(`:${port}`);
}

async function fetchWebFromHome(how) {
  const body = await eventually(`the LAN web server through the ${how} from the ordinary agent`,
    () => fetchFromHome(`http://${topo.edgeMesh}:${webPort}/`), 30000);
  assert.equal(body, topo.webPage);
}

async function browseWeb(name) {
  const p = await page.context().newPage();
  await p.goto(`http://${topo.edgeMesh}:${webPort}/`);
  assert.equal(await p.textContent('h1'), 'Hello from the LAN web server');
  await shot(p, name);
  await p.close();
}

test('the web server\'s port 80, published as a relay and then as a forward, is reached over the mesh', async () => {
  assert.equal(fetchFromHome(`http://${topo.edgeMesh}:10000/`), null, 'nothing is published yet');
  await page.goto(`${site}/forward/${lan.web}`);
  await shot(page, 'host-web');

  await publishWeb('proxy');
  const active = page.locator('table', { hasText: 'Application' }).first();
  assert.match(await active.textContent(), new RegExp(`Proxy[\\s\\S]*${topo.edgeMesh}:${webPort}[\\s\\S]*${lan.web}:80`));
  await shot(page, 'host-web-relay');
  assert.ok(edgeListensOn(webPort), 'the relay listens on the published port');
  await fetchWebFromHome('relay');
  await browseWeb('web-through-relay');

  // The status page lists it with the link a mesh user would open.
  await page.goto(site + '/status');
  const fwd = page.locator('#forwards tbody tr', { hasText: `${lan.web}:80` });
  assert.equal(await fwd.count(), 1);
  assert.match(await fwd.textContent(), new RegExp(`${topo.edgeMesh}:${webPort}\\s+${lan.web}:80`));
  assert.equal(await fwd.locator('a[target=_blank]').getAttribute('href'), `http://${topo.edgeDns}:${webPort}`);
  assert.match(await page.textContent('body'), new RegExp(`You are connecting from ${topo.homeMesh}`));
  await shot(page, 'status');

  await publishWeb('forward');
  await shot(page, 'host-web-forward');
  // The kernel translates now: one dnat rule, and the relay has let go of the port.
  const rules = inHost('edge', ['nft', 'list', 'chain', 'ip', 'nat', 'tavrolin_rules']).stdout;
  assert.match(rules, new RegExp(`tcp dport ${webPort} .*dnat to ${lan.web}:80`), rules);
  await eventually('the relay leaving the port', () => !edgeListensOn(webPort), 10000, 500);
  await fetchWebFromHome('forward');
  await browseWeb('web-through-forward');
});

test('ping and traceroute run from the tools page and their lines stream in', async () => {
  await page.goto(site + '/tools');
  await page.fill('#dest', lan.web);
  await page.click('button.tool[data-action=ping]');
  // The first reply shows while ping is still running: lines come as the program prints them.
  await page.waitForFunction(() => document.getElementById('result').textContent.includes('icmp_seq=1'));
  const early = await page.textContent('#result');
  assert.doesNotMatch(early, /packets transmitted/, early);
  await page.waitForFunction(() => /packets transmitted/.test(document.getElementById('result').textContent));
  const ping = await page.textContent('#result');
  assert.match(ping, new RegExp(`^PING ${lan.web.replaceAll('.', '\\.')} `));
  assert.equal((ping.match(/^64 bytes from .* icmp_seq=\d/gm) || []).length, 4, ping);
  assert.match(ping, /4 packets transmitted, 4 received, 0% packet loss/);
  await shot(page, 'tools-ping');

  await page.click('button.tool[data-action=trace]');
  await page.waitForFunction((ip) => new RegExp(`^\\s*1\\s.*\\(${ip}\\)`, 'm').test(
    document.getElementById('result').textContent), lan.web.replaceAll('.', '\\.'));
  const trace = await page.textContent('#result');
  assert.match(trace, new RegExp(`^traceroute to ${lan.web.replaceAll('.', '\\.')} `), trace);
  assert.doesNotMatch(trace, /icmp_seq/, 'the result area starts afresh');
  await shot(page, 'tools-trace');
});

test('the SOCKS server, switched on from the tools page, takes the ordinary agent to the LAN web server', async () => {
  const socks = ['--socks5-hostname', `${topo.edgeMesh}:1080`, 'http://web.lan/'];
  assert.equal(fetchFromHome(...socks), null, 'the SOCKS server is off until switched on');
  await page.goto(site + '/tools');
  assert.equal(await page.isChecked('#socks'), false);
  await page.check('#socks');
  // The switch posts to the page; the label follows once the site has taken it.
  await page.waitForFunction(() => document.querySelector('label[for=socks]').textContent.trim() === 'Listening');
  // The name is resolved on the edge, inside the LAN.
  const body = await eventually('a fetch through the SOCKS server', () => fetchFromHome(...socks), 30000);
  assert.equal(body, topo.webPage);
  await page.reload();
  assert.equal(await page.isChecked('#socks'), true);
  await page.click('summary');
  assert.match(await page.textContent('details'), new RegExp(`${topo.edgeMesh}:1080`));
  await shot(page, 'tools-socks');

  // A browser set up as the page says reaches the LAN by name.
  const ctx = await browser.newContext({ proxy: { server: `socks5://${topo.edgeMesh}:1080` } });
  const p = await ctx.newPage();
  await p.goto('http://web.lan/');
  assert.equal(await p.textContent('h1'), 'Hello from the LAN web server');
  await shot(p, 'web-through-socks');
  await ctx.close();
});

async function history() {
  await page.reload();
  return page.textContent('#history');
}

test('the monitor set up on its page power-cycles the plug when its target goes away', async () => {
  const plugLog = () => fs.readFileSync(topo.plugLog, 'utf8');
  await page.goto(site + '/monitor/config');
  assert.equal(await page.isChecked('#monitor'), false);
  await shot(page, 'monitor-config');
  await page.fill('#name', 'ModemPlug');
  await page.fill('#plugip', lan.plug);
  await page.fill('#targetip', lan.target);
  await page.fill('#polltime', '5');
  await page.fill('#errorlimit', '2');
  await page.fill('#offtime', '1');
  await page.fill('#boottime', '2');
  await page.check('#monitor');
  await submit(page, 'button[value=update]:has-text("Apply")');
  assert.equal(pathOf(page), '/monitor/config');
  assert.equal(await page.isChecked('#monitor'), true);
  assert.equal(await page.inputValue('#targetip'), lan.target);
  // Saving checks the plug and programs it to come back on after a power loss.
  // (The monitor, switched on first, may add its own line in between.)
  const plugLines = (await page.textContent('#history')).split('\n').filter((l) => l.includes('SmartPlug'))
    .map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d: /, ''));
  assert.deepEqual(plugLines, ['SmartPlug - detected device needs programming',
    'SmartPlug - device has been programmed', 'SmartPlug - device is working']);
  assert.match(plugLog(), /command: PowerOnState\ncommand: PowerOnState 1\n/);
  await eventually('the monitor finding its target', async () => (await history()).includes('Network is active'), 30000);
  await shot(page, 'monitor-up');

  assert.equal(inHost('target', ['ip', 'link', 'set', 'eth0', 'down']).status, 0);
  const down = await eventually('a power cycle', async () => {
    const h = await history();
    return h.includes(`Rebooting smartplug at ${lan.plug}`) ? h : null;
  }, 90000);
  assert.match(down, new RegExp(`Network is Down to ${lan.target}\n.*Rebooting smartplug at ${lan.plug}`));
  // OffTime 1 s goes to the plug in tenths.
  assert.match(plugLog(), /command: Backlog Power off; Delay 10; Power on\n/);
  await shot(page, 'monitor-power-cycled');

  assert.equal(inHost('target', ['ip', 'link', 'set', 'eth0', 'up']).status, 0);
  await eventually('the target back after the power cycle', async () => {
    const h = await history();
    return h.lastIndexOf('Network is active') > h.indexOf('Rebooting smartplug at');
  }, 60000);
  await shot(page, 'monitor-back');

  await page.uncheck('#monitor');
  await submit(page, 'button[value=update]:has-text("Apply")');
  assert.equal(await page.isChecked('#monitor'), false);
});
