// Frame, menu and navigation by path.
(function (root) {
  const S = root.TavState;
  const P = root.TavPages;
  const content = document.getElementById('content');
  const title = document.getElementById('title');
  const menu = document.getElementById('menu');
  let current = null;
  let navSeq = 0;

  function leave() {
    if (current && current.stop) current.stop();
    current = null;
  }

  async function show(path) {
    const seq = ++navSeq;
    leave();
    if (path === '/' || !P.routes[path]) {
      const ok = await P.loggedIn();
      if (seq === navSeq) go(ok ? '/status' : '/login', true);
      return;
    }
    const route = P.routes[path];
    if (route.guard && !(await P.loggedIn())) {
      if (seq === navSeq) go('/login', true);
      return;
    }
    if (seq !== navSeq) return;
    title.textContent = route.title;
    content.replaceChildren();
    current = route.render(content, go) || {};
  }

  function go(path, replace) {
    if (location.pathname !== path) {
      if (replace) history.replaceState(null, '', path);
      else history.pushState(null, '', path);
    }
    show(path);
  }
  root.TavGo = go;

  window.addEventListener('popstate', () => show(location.pathname));
  document.addEventListener('click', (e) => {
    const a = e.target.closest('a[data-path], a[href^="/"]');
    if (a && !a.dataset.action) {
      e.preventDefault();
      menu.hidden = true;
      go(a.dataset.path || a.getAttribute('href'));
      return;
    }
    if (!e.target.closest('#menu') && !e.target.closest('#gear')) menu.hidden = true;
  });
  document.getElementById('gear').addEventListener('click', () => { menu.hidden = !menu.hidden; });
  menu.querySelectorAll('a[data-action]').forEach((a) => a.addEventListener('click', (e) => {
    e.preventDefault();
    menu.hidden = true;
    const act = a.dataset.action;
    if (act === 'shutdown') root.runtime.Quit();
    else if (act === 'help') root.runtime.BrowserOpenURL(root.TAV_SETTINGS.help);
    else if (act === 'account' && S.Config && S.Config.ConfigServer) root.runtime.BrowserOpenURL(S.Config.ConfigServer);
  }));

  // The agent refused an action of this user: say why and how to get the right, until dismissed.
  const notice = document.getElementById('notice');
  root.runtime.EventsOn('refused', (text) => {
    notice.replaceChildren(el('span', {}, String(text || '')),
      el('button', { type: 'button', class: 'dismiss', onclick: () => { notice.hidden = true; } }, 'OK'));
    notice.hidden = false;
  });

  root.runtime.EventsOn('dataUpdated', async () => {
    let st;
    try { st = await root.app.GetAgentState(); } catch (e) { return; }
    if (!st) return;
    for (const k of ['Authenticated', 'AuthToken', 'AppState', 'Peers', 'Config', 'Servers']) S[k] = st[k];
    if (S.Peers === null) S.Peers = [];
    if (S.Servers === null) S.Servers = [];
    if (current && current.onData) current.onData();
  });

  show(location.pathname);
})(window);
