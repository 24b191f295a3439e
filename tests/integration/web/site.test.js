// The edge site in headless Chromium: sign-in through the guard and back to the page asked for,
// the status page, adding a device on the network page, the host page and sign-out; the
// settings pages (networks to scan, local network, internet monitor, SOCKS) and the tools page
// with a ping of loopback streamed into it.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const outDir = process.env.TAV_TEST_OUTPUT || path.resolve(__dirname, '..', '..', '..', 'build', 'dev', 'test-output', 'web');
let host, browser, base, storeDir;

function startHost() {
  storeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tav-web-'));
  const child = spawn(process.env.TAV_WEB_SITE_HOST, [storeDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.on('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`site host ended with ${code}`)));
  });
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  host = await startHost();
  base = `http://127.0.0.1:${host.port}`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // A name of someone else's that resolves to the site, as DNS rebinding makes it.
      '--host-resolver-rules=MAP rebind.example 127.0.0.1'],
    timeout: 60000,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (host) { host.child.stdin.end(); host.child.kill(); }
  if (storeDir) fs.rmSync(storeDir, { recursive: true, force: true });
});

async function newPage() {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const page = await ctx.newPage();
  page.dialogs = [];
  page.on('dialog', async (d) => { page.dialogs.push(d.message()); await d.dismiss(); });
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return page;
}

async function shot(page, name) {
  const file = path.join(outDir, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  console.log('screenshot:', file);
}

async function signIn(page, user, password) {
  await page.fill('#username', user);
  await page.fill('#password-field', password);
  await Promise.all([page.waitForNavigation(), page.click('button[name=action][value=save]')]);
}

test('the guard sends a visitor to sign in and back to the page and query asked for', async () => {
  const page = await newPage();
  await page.goto(base + '/network?tab=2');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.match(await page.textContent('.card-footer'), /You are connecting to\s+edge-lab\s+from\s+127\.0\.0\.1/);
  // The eye shows and hides the typed password.
  await page.fill('#password-field', 'secret');
  await page.click('#password-toggle-button');
  assert.equal(await page.getAttribute('#password-field', 'type'), 'text');
  assert.ok(await page.$('#password-toggle-button i.bi-eye-slash-fill'));
  await page.click('#password-toggle-button');
  assert.equal(await page.getAttribute('#password-field', 'type'), 'password');
  await shot(page, 'login');

  await signIn(page, 'tech', 'wrong');
  assert.equal(new URL(page.url()).pathname, '/login');
  await signIn(page, 'Tech', 'tech-pass');
  const url = new URL(page.url());
  assert.equal(url.pathname + url.search, '/network?tab=2');
  assert.equal((await page.textContent('#user-menu')).trim(), 'Tech');
  await page.context().close();
});

test('status page: addresses, the published service as a link, names from the LAN as text', async () => {
  const page = await newPage();
  await page.goto(base + '/login');
  await signIn(page, 'tech', 'tech-pass');
  assert.equal(new URL(page.url()).pathname, '/status');
  assert.equal((await page.textContent('#device-heading')).trim(), 'Device: Edge-lab');
  assert.equal(await page.title(), 'Edge-lab Status');
  const addresses = await page.textContent('#addresses');
  for (const want of ['100.64.0.7', 'edge7.mesh', '192.168.1.5', '198.51.100.7']) assert.ok(addresses.includes(want), want);
  const row = page.locator('#forwards tbody tr').first();
  assert.equal(await row.locator('b').textContent(), '<script>alert(1)</script>');
  assert.equal(await row.locator('a[target=_blank]').getAttribute('href'), 'http://edge7.mesh:10080');
  assert.match(await row.textContent(), /100\.64\.0\.7:10080\s+192\.168\.1\.20:80/);
  assert.deepEqual(page.dialogs, []);
  assert.match(await page.textContent('#footer'), /^Tavrolin \S+ v\S+ b\S+$/);
  await shot(page, 'status');
  await page.context().close();
});

test('network page: add a device by address, and the host page shows its ports', async () => {
  const page = await newPage();
  await page.goto(base + '/network');
  await signIn(page, 'tech', 'tech-pass');
  assert.equal(new URL(page.url()).pathname, '/network');
  const section = page.locator('section.network', { hasText: 'Network Scan Results for 192.168.1.0/24' });
  await section.locator('input[name=newdevice]').fill('192.168.1.30');
  await Promise.all([page.waitForNavigation(), section.locator('button[name=action][value=add]').click()]);
  assert.equal(new URL(page.url()).pathname, '/network');
  const added = section.locator('tbody tr', { hasText: '192.168.1.30' });
  assert.equal(await added.count(), 1);
  assert.equal((await added.locator('b.node-name').textContent()).trim(), 'unknown');
  assert.deepEqual(page.dialogs, []);
  await shot(page, 'network');

  await Promise.all([page.waitForNavigation(), section.locator('a[href="/forward/192.168.1.20"]').last().click()]);
  assert.equal(new URL(page.url()).pathname, '/forward/192.168.1.20');
  assert.equal(await page.inputValue('#name'), '<script>alert(1)</script>');
  assert.equal(await page.inputValue('input[name=srcport]'), '10080');
  assert.equal(await page.isChecked('#enable-0'), true);
  await shot(page, 'forward');

  // Sign-out (a posted form) ends at the sign-in page, and the session stays ended.
  const cookies = await page.context().cookies();
  await page.click('#user-menu');
  await Promise.all([page.waitForNavigation({ url: /\/login$/ }), page.click('#logout')]);
  await page.goto(base + '/status');
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.context().addCookies(cookies);
  await page.goto(base + '/status');
  assert.equal(new URL(page.url()).pathname, '/login', 'the old cookie put back signs nobody in');
  await page.context().close();
});

// Signs in on the way to path.
async function openSigned(path) {
  const page = await newPage();
  await page.goto(base + path);
  await signIn(page, 'tech', 'tech-pass');
  assert.equal(new URL(page.url()).pathname, path);
  return page;
}

async function submit(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

test('network settings: add a network by any address in it, then delete it with its hosts', async () => {
  const page = await openSigned('/network/config');
  assert.equal((await page.textContent('h3')).trim(), 'Manage Networks');
  const item = (name) => page.locator(`#networks .network-item[data-network="${name}"]`);
  assert.equal(await item('192.168.1.0/24').count(), 1);

  // The browser holds back what is not CIDR notation.
  await page.fill('#network-add', '192.168.2.7');
  assert.equal(await page.$eval('#network-add', (e) => e.validity.patternMismatch), true);
  await page.click('button[value=network-add]');
  assert.equal(new URL(page.url()).pathname, '/network/config');
  assert.equal(await item('192.168.2.7').count(), 0);

  await page.fill('#network-add', '192.168.2.7/24');
  await submit(page, 'button[value=network-add]');
  assert.equal(new URL(page.url()).pathname, '/network/config');
  assert.equal(await item('192.168.2.0/24').count(), 1, 'stored with its host bits cleared');
  assert.equal(await page.textContent('#default-interface'), 'eth0');
  await shot(page, 'network-config');

  await item('192.168.2.0/24').click();
  await page.waitForSelector('#confirm-delete.show');
  assert.equal(await page.textContent('#confirm-name'), '192.168.2.0/24');
  await shot(page, 'network-config-delete');
  await submit(page, '#confirm-delete button[value=network-del]');
  assert.equal(await item('192.168.2.0/24').count(), 0);
  assert.equal(await item('192.168.1.0/24').count(), 1);
  await page.context().close();
});

test('local network settings: a bad static address is shown and not stored, a good one is', async () => {
  const page = await openSigned('/config');
  assert.equal((await page.textContent('#hostname')).trim(), 'edge-lab');
  assert.equal(await page.isChecked('#isstatic'), false);
  assert.equal(await page.isVisible('#dhcp-note'), true);
  await page.check('#isstatic');
  await page.fill('#localipn', '10.0.0.5');
  await page.fill('#gateway', '10.0.0.1');
  await page.fill('#dns', 'dns.example');
  await submit(page, 'button[value=save]');
  assert.equal(new URL(page.url()).pathname, '/config');
  const feedback = await page.locator('.invalid-feedback').allTextContents();
  assert.deepEqual(feedback.map((t) => t.trim()).sort(), ['That DNS IP is not valid', 'That Static IP/Prefix is not valid']);
  assert.equal(await page.inputValue('#localipn'), '10.0.0.5', 'the entered value is kept for correction');
  await shot(page, 'config-errors');

  await page.goto(base + '/config');
  assert.equal(await page.isChecked('#isstatic'), false, 'nothing was stored');

  await page.check('#isstatic');
  await page.fill('#localipn', '10.0.0.5/24');
  await page.fill('#gateway', '10.0.0.1');
  await page.fill('#dns', '10.0.0.2');
  await submit(page, 'button[value=save]');
  assert.equal(new URL(page.url()).pathname, '/status');
  await page.goto(base + '/config');
  assert.equal(await page.isChecked('#isstatic'), true);
  assert.equal(await page.inputValue('#localipn'), '10.0.0.5/24');
  assert.equal(await page.inputValue('#gateway'), '10.0.0.1');
  assert.equal(await page.inputValue('#dns'), '10.0.0.2');
  await shot(page, 'config');
  await page.context().close();
});

test('internet monitor settings: stored values, defaults for bad ones, the switch and the history', async () => {
  const page = await openSigned('/monitor/config');
  assert.equal((await page.textContent('h3')).trim(), 'Internet Monitor');
  assert.match(await page.textContent('#history'), /power cycled SmartPlug[\s\S]*internet back/);
  await page.fill('#name', '  Modem plug ');
  await page.fill('#plugip', '192.168.1.50');
  await page.fill('#targetip', 'not-an-address');
  await page.fill('#polltime', 'abc');
  await page.fill('#errorlimit', '5');
  await page.fill('#offtime', '');
  await page.fill('#boottime', '120');
  await page.check('#monitor');
  await submit(page, 'button[value=update] >> text=Apply');
  assert.equal(new URL(page.url()).pathname, '/monitor/config');
  const values = {};
  for (const id of ['name', 'plugip', 'targetip', 'polltime', 'errorlimit', 'offtime', 'boottime']) {
    values[id] = await page.inputValue('#' + id);
  }
  assert.deepEqual(values, {
    name: 'Modem plug', plugip: '192.168.1.50', targetip: '1.1.1.1',
    polltime: '30', errorlimit: '5', offtime: '10', boottime: '120',
  });
  assert.equal(await page.getAttribute('#plug-connect', 'href'), 'http://192.168.1.50');
  assert.equal(await page.isChecked('#monitor'), true, 'the monitor runs');
  await shot(page, 'monitor-config');

  // Saving without the switch stops the monitor.
  await page.uncheck('#monitor');
  await submit(page, 'button[value=update] >> text=OK');
  assert.equal(await page.isChecked('#monitor'), false);
  await page.context().close();
});

test('SOCKS page: start and stop the server', async () => {
  const page = await openSigned('/socks');
  assert.equal((await page.textContent('#socks-state')).trim(), 'Stopped');
  assert.match(await page.textContent('main'), /100\.64\.0\.7:1080[\s\S]*edge7\.mesh:1080/);
  await submit(page, 'button[value=socks-start]');
  assert.equal(new URL(page.url()).pathname, '/socks');
  assert.equal((await page.textContent('#socks-state')).trim(), 'Listening');
  await shot(page, 'socks');
  await submit(page, 'button[value=socks-stop]');
  assert.equal((await page.textContent('#socks-state')).trim(), 'Stopped');
  await page.context().close();
});

test('tools page: a ping of loopback streams into the result area, the SOCKS switch acts', async () => {
  const page = await openSigned('/tools');
  assert.equal(await page.inputValue('#dest'), '8.8.8.8');
  await page.fill('#dest', '127.0.0.1');
  await page.click('button.tool[data-action=ping]');
  await page.waitForFunction(() => /packets transmitted/.test(document.getElementById('result').textContent),
    null, { timeout: 20000 });
  const result = await page.textContent('#result');
  assert.match(result, /^PING 127\.0\.0\.1/);
  assert.equal((result.match(/bytes from 127\.0\.0\.1/g) || []).length, 4);
  assert.match(result, /4 packets transmitted, 4 received/);
  await shot(page, 'tools-ping');

  await page.click('label[for=socks]');
  await page.waitForFunction(() => document.querySelector('label[for=socks]').textContent === 'Listening');
  // The switch acts on the server: the SOCKS page says so.
  await page.waitForFunction(async () => (await (await fetch('/socks')).text()).includes('value="socks-stop"'));
  await page.goto(base + '/tools');
  assert.equal(await page.isChecked('#socks'), true);
  await shot(page, 'tools-socks-on');
  // The old way of switching, a GET that any link or image could make, does nothing.
  const status = await page.evaluate(async () => (await fetch('/tools/stream?dest=x&action=socks&value=false')).status);
  assert.equal(status, 405);
  await page.reload();
  assert.equal(await page.isChecked('#socks'), true);
  await page.click('label[for=socks]');
  await page.waitForFunction(() => document.querySelector('label[for=socks]').textContent === 'Stopped');
  await page.reload();
  assert.equal(await page.isChecked('#socks'), false);
  assert.deepEqual(page.dialogs, []);
  await page.context().close();
});

test('the site is not shown inside another page, nor under a name that is not its own', async () => {
  const page = await newPage();
  // The page's load waits for its frame, whatever the frame ends up showing.
  await page.setContent(`<h1>Someone else's page</h1><iframe id="site" width="600" height="300" src="${base}/login"></iframe>`,
    { waitUntil: 'load' });
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame);
  assert.equal(await frame.$('#username'), null, 'the sign-in form is not shown in the frame');
  await shot(page, 'framed-refused');

  const answer = await page.goto(`http://rebind.example:${host.port}/login`);
  assert.equal(answer.status(), 421);
  assert.equal(await page.$('#username'), null);
  await shot(page, 'rebind-refused');
  await page.context().close();
});
