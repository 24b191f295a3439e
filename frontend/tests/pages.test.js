'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start, agentState } = require('./harness');

let h;
before(async () => { h = await start(); });
after(async () => { if (h) await h.stop(); });

const loggedIn = (st) => ({ Config: JSON.stringify(st.Config), GetAgentState: st });
const loggedOut = () => ({ Config: JSON.stringify({ Authenticated: false }), GetAgentState: agentState({ Authenticated: false }) });

async function setAnswers(page, answers) {
  await page.evaluate((a) => Object.assign(window.__stub.answers, a), answers);
}
// The program's poll: new state, then the event.
async function sendState(page, st) {
  await setAnswers(page, loggedIn(st));
  await page.evaluate(() => window.__emit('dataUpdated', null));
}
async function calls(page, method) {
  return (await page.evaluate(() => window.__stub.calls)).filter((c) => c.m === method);
}
async function waitPath(page, p) {
  await page.waitForFunction((want) => location.pathname === want, p);
}

test('sign-in page: one message per login result, and the status page after success', async () => {
  const cases = [
    { name: 'wrong password', answer: { Authenticated: false, Error: 'login failed' }, message: 'Login failed. Check your credentials and try again.' },
    { name: 'agent unavailable', answer: { Authenticated: false, Error: 'agent unavailable' }, message: 'Could not connect. Try again later.' },
    { name: 'call failed', answer: { __reject: 'bridge gone' }, message: 'An unexpected error occurred.' },
    // The bridge words the notice; the page shows it as it comes, as text.
    { name: 'not permitted', answer: { Authenticated: false, Error: 'not permitted', Message: 'Only root and <b>members</b> may sign in.' }, message: 'Only root and <b>members</b> may sign in.' },
  ];
  for (const c of cases) {
    const page = await h.open('/login', Object.assign(loggedOut(), { GoLogin: c.answer }));
    await page.fill('#username', 'Alice');
    await page.fill('#password', 'secret');
    await page.click('button[type=submit]');
    await page.waitForSelector('.error:not([hidden])');
    assert.equal(await page.textContent('.error'), c.message, c.name);
    assert.equal(new URL(page.url()).pathname, '/login', c.name);
    if (c.name === 'wrong password') await h.shot(page, 'login-failed');
    if (c.name === 'not permitted') assert.equal(await page.$('.error b'), null, 'the notice is never markup');
    await page.context().close();
  }

  const st = agentState();
  const page = await h.open('/login', Object.assign(loggedOut(), { GoLogin: { Authenticated: true, Error: '' } }));
  await page.click('.eye');
  assert.equal(await page.getAttribute('#password', 'type'), 'text');
  await page.fill('#username', 'alice');
  await page.fill('#password', 'secret');
  await setAnswers(page, loggedIn(st));
  await page.click('button[type=submit]');
  await waitPath(page, '/status');
  const login = await calls(page, 'GoLogin');
  assert.deepEqual(login[0].args[0], { username: 'alice', password: 'secret' });
  await page.context().close();
});

test('guard and sign-in page agree: no back and forth whatever the agent says', async () => {
  // Logged out: every guarded page and the start page land on /login and stay there.
  for (const p of ['/', '/status', '/config', '/logs']) {
    const page = await h.open(p, loggedOut());
    await waitPath(page, '/login');
    await page.evaluate(() => window.__emit('dataUpdated', null));
    await page.waitForTimeout(200);
    assert.equal(new URL(page.url()).pathname, '/login', p);
    assert.equal(await page.textContent('#title'), 'Tavrolin Login');
    await page.context().close();
  }
  // Logged in elsewhere while the sign-in page is open: the next update moves on, once.
  const page = await h.open('/login', loggedOut());
  await sendState(page, agentState());
  await waitPath(page, '/status');
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).pathname, '/status');
  assert.ok((await calls(page, 'Config')).length <= 3);
  await page.context().close();
});

test('status page with the tunnel running: peers, relay rows and texts shown as text', async () => {
  const now = Date.now();
  const st = agentState({
    AppState: { agent: 'Running', tunnel: 'Running', internet: 'Offline' },
    Peers: [
      { Name: 'desk', Description: '', PrivateDNS: 'desk.mesh', SecureIP: '100.127.128.6', IsOnline: true, IsLocal: true, AllowedIPs: '100.127.128.6/32', LastContact: new Date(now - 42000).toISOString() },
      { Name: 'relay', Description: '<b>Relay box</b>', PrivateDNS: 'relay.mesh', SecureIP: '100.127.128.7', IsOnline: true, RelayHost: true, AllowedIPs: '', LastContact: new Date(now - 5000).toISOString() },
      { Name: 'old', Description: 'Old laptop', PrivateDNS: 'old.mesh', IsOnline: false },
    ],
    Config: { Wireguard: { Relays: [
      { Node: 'relay.mesh', Dest: 'a.example', Subnet: '192.0.2.1/32', Active: true },
      { Node: 'relay.mesh', Dest: 'a.example', Subnet: '192.0.2.9/32', Active: true },
      { Node: 'relay.mesh', Dest: 'b.example', Subnet: '192.0.2.2/32', Active: true },
    ] } },
  });
  const page = await h.open('/status', loggedIn(st));
  await sendState(page, st);
  await page.waitForSelector('tr.relay');
  // Query and read in one step: the page redraws every second, and a row it has just replaced
  // gives its innerText without the tabs between cells.
  const rows = await page.evaluate(() => [...document.querySelectorAll('table.devices tbody tr')]
    .map((tr) => tr.innerText.replace(/\s+/g, ' ').trim()));
  assert.match(rows[0], /laptop \(this computer\) laptop\.mesh on/);
  assert.match(rows[1], /desk desk\.mesh local ok/);
  assert.match(rows[2], /<b>Relay box<\/b> \(relay host\) relay\.mesh relay ok/);
  assert.match(rows[3], /Old laptop old\.mesh -/);
  assert.equal(await page.$('table.devices b'), null, 'peer names are never markup');
  assert.match(rows[5], /a\.example, b\.example relay\.mesh/);
  assert.equal(await page.getAttribute('[data-state=internet] img', 'title'), 'Offline');
  assert.equal(await page.getAttribute('[data-state=tunnel] img', 'title'), 'Running');
  assert.deepEqual(await calls(page, 'RelayHostEnable'), [], 'opening the page asks the agent for nothing');
  await h.shot(page, 'status-running');

  await page.click('tr.relay .slider');
  const en = await calls(page, 'RelayHostEnable');
  assert.deepEqual(en.map((c) => c.args), [[false, '']]);
  await page.context().close();
});

test('a refused action shows the notice above every page until dismissed', async () => {
  const st = agentState();
  const page = await h.open('/config', loggedIn(st));
  await sendState(page, st);
  await page.waitForSelector('table.config');
  assert.equal(await page.isVisible('#notice'), false);
  await page.evaluate(() => window.__emit('refused', 'Only members of the group "tavrolin" may do this.'));
  await page.waitForSelector('#notice:not([hidden])');
  assert.match(await page.innerText('#notice'), /Only members of the group "tavrolin" may do this\./);
  // It stays while the page redraws and when another page opens.
  await page.click('#gear');
  await page.click('#menu a[data-path="/status"]');
  await waitPath(page, '/status');
  assert.equal(await page.isVisible('#notice'), true);
  await h.shot(page, 'refused-notice');
  await page.click('#notice .dismiss');
  assert.equal(await page.isVisible('#notice'), false);
  await page.context().close();
});

test('status page with the tunnel stopped or no peers', async () => {
  const stopped = agentState({ AppState: { agent: 'Stopped', tunnel: 'Stopped', internet: 'Online' } });
  let page = await h.open('/status', loggedIn(stopped));
  await sendState(page, stopped);
  await page.waitForSelector('text=Tunnels are currently inactive.');
  assert.match(await page.innerText('table.devices'), /offline/);
  assert.equal(await page.getAttribute('[data-state=agent] img', 'title'), 'Stopped');
  await h.shot(page, 'status-stopped');
  await page.context().close();

  const alone = agentState();
  page = await h.open('/status', loggedIn(alone));
  await sendState(page, alone);
  await page.waitForSelector('text=Not enough devices available.');
  await page.context().close();
});

test('configuration page: plan and alert-hook row per plan, one action per toggle', async () => {
  const cases = [
    { plan: 'personal', user: 'alice', hook: false },
    { plan: 'business', user: 'alice (business)', hook: false },
    { plan: 'sp-edge', user: 'alice (sp-edge)', hook: true },
  ];
  for (const c of cases) {
    const st = agentState({ Config: { Plan: c.plan } });
    const page = await h.open('/config', loggedIn(st));
    await sendState(page, st);
    await page.waitForSelector('table.config');
    assert.match(await page.innerText('table.config'), new RegExp('Username\\s+' + c.user.replace(/[()]/g, '\\$&')), c.plan);
    assert.equal((await page.$('#webhook-row')) !== null, c.hook, c.plan);
    if (c.hook) {
      assert.match(await page.innerText('#webhook-row'), /None\s+Disabled/);
      await h.shot(page, 'config-sp-edge');
    }
    await page.context().close();
  }

  // Turning the tunnel off sends one stop, however many updates arrive before the agent follows.
  const st = agentState();
  const page = await h.open('/config', loggedIn(st));
  await sendState(page, st);
  await page.waitForSelector('table.config .switch');
  await page.click('table.config .switch .slider');
  for (let i = 0; i < 3; i++) await sendState(page, st);
  await page.waitForTimeout(200);
  await sendState(page, agentState({ AppState: { agent: 'Running', tunnel: 'Stopped', internet: 'Online' } }));
  await page.waitForTimeout(200);
  const actions = (await calls(page, 'GoAction')).map((c) => c.args[0]);
  assert.deepEqual(actions, ['tunnelstop']);
  // A tunnel started elsewhere is shown, not fought.
  await sendState(page, st);
  await page.waitForTimeout(200);
  assert.equal(await page.isChecked('table.config .switch input'), true);
  assert.deepEqual((await calls(page, 'GoAction')).map((c) => c.args[0]), ['tunnelstop']);
  await page.click('#onboot');
  assert.deepEqual((await calls(page, 'GoAction')).map((c) => c.args[0]), ['tunnelstop', 'autostarton']);
  await page.context().close();
});

test('relay page: space and Enter insert a comma, destinations sent trimmed and once each', async () => {
  const st = agentState({ Config: { Wireguard: {
    Peers: [{ Name: 'relay', PrivateDNS: 'relay.mesh', RelayHost: true }, { Name: 'desk', PrivateDNS: 'desk.mesh' }],
    Relays: null,
  } } });
  const page = await h.open('/relay', loggedIn(st));
  await sendState(page, st);
  await page.waitForSelector('#destinations');
  assert.deepEqual(await page.$$eval('#relayhost option', (os) => os.map((o) => o.value)), ['none', 'relay.mesh']);
  assert.equal(await page.inputValue('#relayhost'), 'none');
  await page.selectOption('#relayhost', 'relay.mesh');
  await page.click('#destinations');
  await page.keyboard.type('a.example');
  await page.keyboard.press('Space');
  await page.keyboard.type('b.example');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#destinations'), 'a.example, b.example, ');
  await page.keyboard.type(' a.example ,,10.1.2.0/24');
  await h.shot(page, 'relay');
  await page.click('#update');
  await waitPath(page, '/status');
  const sent = await calls(page, 'UpdateRelays');
  assert.deepEqual(sent.map((c) => c.args[0]), [{ relayHost: 'relay.mesh', relayDestNames: 'a.example,b.example,10.1.2.0/24' }]);
  await page.context().close();
});

test('alert pages: events newest first with their dots; hook settings sent under their keys', async () => {
  const st = agentState({ Config: { Plan: 'sp-edge', Alerts: { Enabled: true, URL: 'https://hook.test.invalid/a', APIKey: 'k1', Types: 'Client' } } });
  const alerts = [
    { ID: '2', Event: 2, Short: '<i>desk</i> went offline', Created: '2026-03-04T05:06:07Z' },
    { ID: '1', Event: 1, Short: 'desk is online', Created: '2026-03-04T05:00:00Z' },
  ];
  let page = await h.open('/alerts', Object.assign(loggedIn(st), { GetAlerts: alerts }));
  await page.waitForSelector('table.alerts tbody tr');
  const rows = await page.$$eval('table.alerts tbody tr', (trs) => trs.map((tr) => [tr.querySelector('.dot').title, tr.cells[1].textContent]));
  assert.deepEqual(rows, [['offline', '<i>desk</i> went offline'], ['local', 'desk is online']]);
  assert.match(await page.innerText('table.alerts'), /\d\d-\d\d-\d\d \d\d:\d\d:\d\d/);
  await h.shot(page, 'alerts');
  await page.context().close();

  page = await h.open('/alerts-webhook', loggedIn(st));
  await sendState(page, st);
  await page.waitForSelector('#url');
  assert.equal(await page.inputValue('#url'), 'https://hook.test.invalid/a');
  assert.equal(await page.getAttribute('#apikey', 'type'), 'password');
  await page.fill('#types', 'Client, EdgeNode');
  await h.shot(page, 'alerts-webhook');
  await page.click('#update');
  await waitPath(page, '/config');
  assert.deepEqual((await calls(page, 'UpdateAlerts'))[0].args[0],
    { Enabled: true, URL: 'https://hook.test.invalid/a', APIKey: 'k1', Types: 'Client, EdgeNode' });
  await page.context().close();
});

test('log page shows the source and follows appended lines', async () => {
  const st = agentState();
  const page = await h.open('/logs', Object.assign(loggedIn(st), {
    LogSource: '/var/log/tavrolin/tavrolin.log', LoadLog: ['10:00:00 agent started', '10:00:01 sync - ok'],
  }));
  await page.waitForFunction(() => document.querySelector('#log') && document.querySelector('#log').value.includes('sync - ok'));
  assert.equal(await page.textContent('.logsource'), '/var/log/tavrolin/tavrolin.log');
  await page.evaluate(() => window.__emit('logupdate', ['10:00:00 agent started', '10:00:01 sync - ok', '10:00:02 <script>x</script>']));
  assert.equal(await page.inputValue('#log'), '10:00:00 agent started\n10:00:01 sync - ok\n10:00:02 <script>x</script>');
  assert.equal(await page.textContent('#title'), 'Tavrolin Agent Log');
  await h.shot(page, 'logs');
  await page.context().close();
});

test('menu: items navigate, account and help open outside, shutdown quits', async () => {
  const st = agentState();
  const page = await h.open('/status', loggedIn(st));
  await sendState(page, st);
  await page.click('#gear');
  await page.click('#menu >> text=Config');
  await waitPath(page, '/config');
  assert.equal(await page.isHidden('#menu'), true);
  for (const item of ['Account', 'Help', 'Shutdown']) {
    await page.click('#gear');
    await page.click(`#menu >> text=${item}`);
  }
  const opened = (await calls(page, 'BrowserOpenURL')).map((c) => c.args[0]);
  assert.equal(opened[0], 'https://cfg.test.invalid');
  assert.equal(opened.length, 2);
  assert.equal((await calls(page, 'Quit')).length, 1);
  await page.context().close();
});

test('time-ago and date texts', async () => {
  const page = await h.open('/login', loggedOut());
  const now = Date.parse('2026-06-15T12:00:00Z');
  const ago = (s) => new Date(now - s * 1000).toISOString();
  const cases = [
    [null, '-'], ['0001-01-01T00:00:00Z', '-'], [ago(0), '0s ago'], [ago(42), '42s ago'], [ago(59.4), '59s ago'],
    [ago(60), '1:00 ago'], [ago(245), '4:05 ago'], [ago(599), '9:59 ago'], [ago(600), '10m ago'],
    [ago(12 * 60 + 29), '12m ago'], [ago(3599), '60m ago'], [ago(3600), '1h ago'], [ago(5.4 * 3600), '5h ago'],
    [ago(86400), '1d ago'], [ago(3 * 86400), '3d ago'], [ago(604799), '7d ago'],
  ];
  for (const [input, want] of cases) {
    assert.equal(await page.evaluate(([t, n]) => window.TavTime.timeAgo(t, n), [input, now]), want, String(input));
  }
  const old = await page.evaluate(([n]) => window.TavTime.timeAgo(new Date(n - 8 * 86400000).toISOString(), n), [now]);
  assert.match(old, /^\d{4}\/\d{2}\/\d{2}$/);
  const short = await page.evaluate(() => window.TavTime.shortDateTime(new Date(2026, 0, 2, 3, 4, 5).toISOString()));
  assert.equal(short, '26-01-02 03:04:05');
  await page.context().close();
});
