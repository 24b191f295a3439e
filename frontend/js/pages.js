// The pages. Each route renders into the content element and returns a clean-up function.
(function (root) {
  const S = root.TavState = {
    Authenticated: false, AuthToken: '', AppState: {}, Peers: [], Alerts: [], Relays: [],
    Config: null, Servers: [], Version: '', Test: '',
  };
  const T = root.TavTime;
  const app = () => root.app;
  const every = (ms, fn) => { const id = setInterval(fn, ms); return () => clearInterval(id); };
  const word = (k) => (S.AppState && S.AppState[k]) || 'Unknown';

  // ---- shared pieces

  const STATE_ICONS = {
    agent: { Running: 'laptop-ok', Stopped: 'laptop-x', Unknown: 'laptop' },
    tunnel: { Running: 'cloud-arrows', Starting: 'cloud-dots', Stopping: 'cloud-dots', Stopped: 'cloud-x', Unknown: 'cloud' },
    internet: { Online: 'cloud-ok', Offline: 'cloud-x', Unknown: 'cloud' },
  };
  function statusPanel() {
    const col = (caption, key) => {
      const w = word(key);
      const name = STATE_ICONS[key][w];
      return el('div', { class: 'state', 'data-state': key }, el('div', { class: 'caption' }, caption),
        name ? icon(name, 80, w) : el('span', { class: 'noicon', title: w }));
    };
    return el('div', { class: 'panel' }, col('Agent', 'agent'), col('Tunnels', 'tunnel'), col('Internet', 'internet'));
  }
  function dot(color, tip) { return el('span', { class: 'dot ' + color, title: tip }); }

  function copyName(text, holder) {
    if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
    holder.copiedUntil = Date.now() + 2000;
    document.querySelectorAll('img.clip').forEach((img) => { img.src = '/icons/clipboard-copied.svg'; });
    setTimeout(() => {
      document.querySelectorAll('img.clip').forEach((img) => { img.src = '/icons/clipboard.svg'; });
    }, 2000);
  }
  function tunnelName(dns, ip, holder) {
    const clip = el('img', { class: 'clip', width: 14, alt: '',
      src: holder.copiedUntil > Date.now() ? '/icons/clipboard-copied.svg' : '/icons/clipboard.svg' });
    return el('span', { class: 'tname', title: ip || '', onclick: () => copyName(dns, holder) }, dns || '-', ' ', clip);
  }
  function relaySwitch(checked, onchange, tip) {
    return el('label', { class: 'switch', title: tip },
      el('input', { type: 'checkbox', checked: checked, onchange: (e) => onchange(e.target.checked) }),
      el('span', { class: 'slider' }));
  }
  function distinct(list) { return list.filter((v, i) => list.indexOf(v) === i); }

  // ---- login check for the pages behind it

  async function loggedIn() {
    try {
      const conf = JSON.parse(await app().Config());
      return conf && conf.Authenticated === true;
    } catch (e) {
      console.log('Error during authentication:', e);
      return false;
    }
  }

  // ---- pages

  function loginPage(c, go) {
    if (S.Authenticated) { go('/status'); return; }
    const user = el('input', { type: 'text', id: 'username', name: 'username', required: true, autocomplete: 'username' });
    const pass = el('input', { type: 'password', id: 'password', name: 'password', required: true, autocomplete: 'current-password' });
    const errBox = el('div', { class: 'error', hidden: true, role: 'alert' });
    const eye = el('button', { type: 'button', class: 'eye', title: 'Show password',
      onclick: () => { pass.type = pass.type === 'password' ? 'text' : 'password'; } }, icon('eye', 18, ''));
    const showError = (t) => { errBox.textContent = t; errBox.hidden = false; };
    const form = el('form', { onsubmit: async (e) => {
      e.preventDefault();
      errBox.hidden = true;
      try {
        const r = await app().GoLogin({ username: user.value, password: pass.value });
        if (r && r.Authenticated === true) { S.Authenticated = true; go('/status'); return; }
        if (r && r.Error === 'not permitted') { showError(r.Message); return; }
        showError(r && r.Error === 'login failed' ? 'Login failed. Check your credentials and try again.'
          : 'Could not connect. Try again later.');
      } catch (e2) {
        showError('An unexpected error occurred.');
      }
    } },
    el('label', { for: 'username' }, 'Username'), user,
    el('label', { for: 'password' }, 'Password'), el('div', { class: 'pass' }, pass, eye),
    el('button', { type: 'submit', class: 'primary' }, 'Login'));
    const open = (k) => () => root.runtime.BrowserOpenURL(root.TAV_SETTINGS[k]);
    c.append(el('h2', {}, 'Login to Your Network'),
      el('p', {}, 'Use the same account for all the devices in your network.'), errBox, form,
      el('div', { class: 'links' },
        el('button', { type: 'button', onclick: open('home') }, 'Learn more'),
        el('button', { type: 'button', onclick: open('signup') }, 'Sign Up'),
        el('button', { type: 'button', onclick: open('reset') }, 'Forgot password')));
    return { onData: () => { if (S.Authenticated) go('/status'); } };
  }

  function statusPage(c) {
    const holder = { copiedUntil: 0 };
    let relayOn = null;  // one state for every relay row, taken once from the first relay
    function draw() {
      c.replaceChildren();
      c.append(statusPanel());
      const conf = S.Config || { Wireguard: {} };
      const wg = conf.Wireguard || {};
      const running = word('tunnel') === 'Running';
      const rows = [];
      const hub = (S.Servers || [])[0];
      rows.push(el('tr', {}, el('td', {}, dot(running ? 'blue' : 'grey')),
        el('td', {}, (conf.NodeName || '') + ' (this computer)'),
        el('td', {}, tunnelName(wg.PrivateDNS, wg.SecureIP, holder)),
        el('td', { title: running ? 'connected ' + T.timeAgo(hub && hub.LastContact) : 'Tunnels are not running' },
          running ? 'on' : 'offline')));
      if (!running) {
        rows.push(el('tr', {}, el('td', {}, dot('grey')), el('td', { colspan: 3 }, 'Tunnels are currently inactive.')));
      } else {
        const peers = S.Peers || [];
        if (peers.length === 0) {
          rows.push(el('tr', {}, el('td', {}, dot('red')), el('td', { colspan: 3 },
            el('strong', {}, 'Not enough devices available.'), el('br'),
            'Install on at least one other device to establish your private network')));
        }
        for (const p of peers) {
          const on = p.IsOnline === true;
          let st = '-';
          if (on) st = p.IsLocal ? 'local ok' : (!p.AllowedIPs ? 'relay ok' : 'ok');
          rows.push(el('tr', { class: on ? 'peer' : 'peer off' },
            el('td', {}, on ? dot('green', 'active') : dot('grey', 'offline')),
            el('td', {}, p.Description || p.Name || '', on && p.RelayHost ? ' (relay host)' : ''),
            el('td', {}, tunnelName(p.PrivateDNS, p.SecureIP, holder)),
            el('td', { title: on ? 'local ' + T.timeAgo(p.LastContact) : undefined }, st)));
        }
        const relays = wg.Relays || [];
        if (relays.length > 0 && relayOn === null) relayOn = relays[0].Active === true;
        for (const node of distinct(relays.map((r) => r.Node))) {
          const dests = distinct(relays.filter((r) => r.Node === node).map((r) => r.Dest)).join(', ');
          rows.push(el('tr', { class: 'sub' }, el('th', {}), el('th', {}, 'Relay Destination'), el('th', {}, 'Send to Tunnel'), el('th', {}, 'Status')));
          rows.push(el('tr', { class: 'relay' }, el('td', {}, el('span', { class: 'play' + (relayOn ? ' on' : '') })),
            el('td', {}, dests), el('td', {}, node),
            el('td', {}, relaySwitch(relayOn, (v) => { relayOn = v; app().RelayHostEnable(v, ''); draw(); }, 'Enable/Disable Relay'))));
        }
      }
      c.append(el('table', { class: 'devices' },
        el('thead', {}, el('tr', {}, el('th', {}), el('th', {}, 'Device'), el('th', {}, 'Tunnel Name'), el('th', {}, 'Status'))),
        el('tbody', {}, rows)));
    }
    draw();
    return { onData: draw, stop: every(1000, draw) };
  }

  function configPage(c, go) {
    let lastContact = '';
    let autoPending = null;    // a user toggle the agent has not confirmed yet
    let tunnelPending = null;
    let pendingSince = 0;
    const PENDING_MS = 10000;  // after that the controls follow the agent again
    const tunnelOn = () => word('tunnel') === 'Running';

    async function refreshContact() {
      const hub = (S.Servers || [])[0];
      if (hub && hub.PublicKey) {
        try { lastContact = await app().GetPeerLastContact(hub.PublicKey); } catch (e) { lastContact = ''; }
      }
    }
    function draw() {
      c.replaceChildren();
      c.append(statusPanel());
      const conf = S.Config;
      if (!conf) { c.append(el('div', { class: 'loading' }, el('span', { class: 'spinner' }), 'Loading...')); return; }
      if (Date.now() - pendingSince > PENDING_MS) { autoPending = null; tunnelPending = null; }
      const wg = conf.Wireguard || {};
      const hub = (S.Servers || [])[0] || {};
      if (autoPending !== null && conf.AutoStart === autoPending) autoPending = null;
      if (tunnelPending !== null && tunnelOn() === tunnelPending) tunnelPending = null;
      const auto = autoPending !== null ? autoPending : conf.AutoStart === true;
      const tun = tunnelPending !== null ? tunnelPending : tunnelOn();
      const row = (label, value, right, id) => el('tr', { id: id }, el('th', {}, label), el('td', {}, value), el('td', { class: 'right' }, right));
      const plan = conf.Plan && conf.Plan !== 'personal' ? ' (' + conf.Plan + ')' : '';
      const rows = [
        el('tr', {}, el('th', { colspan: 3, class: 'heading' }, 'Configuration')),
        row('Username', (conf.Username || '') + plan, el('a', { href: '#', class: 'logout', onclick: async (e) => {
          e.preventDefault(); await app().GoAction('logout'); S.Authenticated = false; go('/login');
        } }, 'Logout')),
        row('Agent', word('agent'), wg.RelayHost ? el('span', { class: 'badge' }, 'Relay Host') : ''),
        row('Tunnels', word('tunnel'), el('span', {},
          el('label', { title: 'Start automatically on boot' }, el('input', { type: 'checkbox', id: 'onboot', checked: auto,
            onchange: (e) => { autoPending = e.target.checked; pendingSince = Date.now();
              app().GoAction(autoPending ? 'autostarton' : 'autostartoff'); draw(); } }), ' On Boot'),
          relaySwitch(tun, (v) => { tunnelPending = v; pendingSince = Date.now();
            app().GoAction(v ? 'tunnelstart' : 'tunnelstop'); draw(); }, 'Start/Stop Tunnel'))),
        row('Tunnel Name', wg.PrivateDNS || '', wg.SecureIP || ''),
        row('Broker Server', hub.PrivateDNS || '', T.timeAgo(lastContact)),
        row('Account Server', conf.ConfigServer || '', ''),
        row('Local Endpoint', wg.LocalEndpoint || '', ''),
      ];
      if (conf.Plan === 'sp-edge') {
        const a = conf.Alerts || {};
        rows.push(row('Alerts Webhook', a.URL || 'None', el('a', { href: '/alerts-webhook', 'data-path': '/alerts-webhook' },
          a.Enabled ? 'Enabled' : 'Disabled'), 'webhook-row'));
      }
      rows.push(row('Version', conf.Version || '', el('span', { class: 'muted' }, conf.Build || '')));
      c.append(el('table', { class: 'config' }, el('tbody', {}, rows)));
    }
    refreshContact().then(draw);
    draw();
    return { onData: () => refreshContact().then(draw), stop: every(1000, draw) };
  }

  function waitForConfig(fn) {
    if (S.Config) { fn(); return () => {}; }
    const id = setInterval(() => { if (S.Config) { clearInterval(id); fn(); } }, 100);
    return () => clearInterval(id);
  }

  function relayPage(c, go) {
    const stop = waitForConfig(() => {
      const wg = S.Config.Wireguard || {};
      const relays = wg.Relays || [];
      const hosts = (wg.Peers || []).filter((p) => p.RelayHost).map((p) => p.PrivateDNS);
      const select = el('select', { id: 'relayhost' }, el('option', { value: 'none' }, 'Disabled '),
        hosts.map((h) => el('option', { value: h }, h)));
      select.value = relays.length ? relays[0].Node : 'none';
      const area = el('textarea', { id: 'destinations', rows: 2, placeholder: 'e.g. example.com, example.org, 10.1.2.0/24' });
      area.value = distinct(relays.map((r) => r.Dest).filter((d) => d)).join(', ');
      const grow = () => { area.style.height = 'auto'; area.style.height = area.scrollHeight + 'px'; };
      area.addEventListener('input', grow);
      area.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        const s = area.selectionStart;
        area.setRangeText(', ', s, area.selectionEnd, 'end');
        grow();
      });
      c.append(el('h2', {}, 'Relay Configuration'),
        el('p', {}, 'Relay network traffic for these destinations through a remote relay host'),
        relaySwitch(relays.length ? relays[0].Active === true : false, (v) => app().RelayHostEnable(v, ''), 'Enable/Disable Relay'),
        el('label', { for: 'relayhost' }, 'Relay Host'), select,
        el('label', { for: 'destinations' }, 'Destinations'), area,
        el('button', { class: 'primary', id: 'update', onclick: async () => {
          await app().UpdateRelays({ relayHost: select.value, relayDestNames: T.relayDestinations(area.value) });
          go('/status');
        } }, 'Update'));
      grow();
    });
    return { stop };
  }

  function alertsPage(c) {
    async function load() {
      let alerts = [];
      try { alerts = (await app().GetAlerts()) || []; } catch (e) { alerts = []; }
      S.Alerts = alerts;
      c.replaceChildren(el('table', { class: 'alerts' },
        el('thead', {}, el('tr', {}, el('th', {}), el('th', {}, 'Connection Events'), el('th', {}, 'Date'))),
        el('tbody', {}, alerts.map((a) => el('tr', {},
          el('td', {}, a.Event === 1 ? dot('green', 'local') : dot('red', 'offline')),
          el('td', {}, a.Short || ''), el('td', {}, T.shortDateTime(a.Created)))))));
    }
    load();
    return { stop: every(1000, load) };
  }

  function webhookPage(c, go) {
    const stop = waitForConfig(() => {
      const a = Object.assign({ Enabled: false, URL: '', APIKey: '', Types: '' }, S.Config.Alerts || {});
      const enabled = el('input', { type: 'checkbox', id: 'enabled', checked: a.Enabled === true });
      const url = el('input', { type: 'text', id: 'url', value: a.URL || '', placeholder: 'https://hooks.example.com/alerts' });
      const key = el('input', { type: 'password', id: 'apikey', value: a.APIKey || '', placeholder: 'a1B2c3D4e5' });
      const types = el('input', { type: 'text', id: 'types', value: a.Types || '', placeholder: 'e.g. Client, EdgeNode' });
      c.append(el('h2', {}, 'Webhook Configuration'),
        el('p', {}, 'If a device of the type specified goes on or offline,', el('br'), 'an alert will be sent to the specified Webhook URL.'),
        el('label', { class: 'switch', title: 'Enable/Disable Webhook' }, enabled, el('span', { class: 'slider' })),
        el('label', { for: 'url' }, 'Webhook URL'), url,
        el('label', { for: 'apikey' }, 'API Key'), key,
        el('label', { for: 'types' }, 'Device Type(s)'), types,
        el('button', { class: 'primary', id: 'update', onclick: async () => {
          await app().UpdateAlerts({ Enabled: enabled.checked, URL: url.value, APIKey: key.value, Types: types.value });
          go('/config');
        } }, 'Update'));
    });
    return { stop };
  }

  function logsPage(c) {
    const src = el('div', { class: 'logsource' });
    const area = el('textarea', { id: 'log', readonly: true, wrap: 'off' });
    c.append(src, area);
    app().LogSource().then((t) => { src.textContent = t; }).catch(() => {});
    app().LoadLog().then((lines) => { area.value = (lines || []).join('\n'); area.scrollTop = area.scrollHeight; }).catch(() => {});
    const off = root.runtime.EventsOn('logupdate', (lines) => { area.value = (lines || []).join('\n'); });
    return { stop: off };
  }

  root.TavPages = {
    loggedIn,
    routes: {
      '/login': { title: 'Tavrolin Login', render: loginPage },
      '/status': { title: 'Tavrolin Network Status', guard: true, render: statusPage },
      '/config': { title: 'Tavrolin Configuration', guard: true, render: configPage },
      '/relay': { title: 'Tavrolin Relay Config', guard: true, render: relayPage },
      '/alerts': { title: 'Tavrolin Alerts', guard: true, render: alertsPage },
      '/alerts-webhook': { title: 'Tavrolin Alerts Config', guard: true, render: webhookPage },
      '/logs': { title: 'Tavrolin Agent Log', guard: true, render: logsPage },
    },
  };
})(window);
