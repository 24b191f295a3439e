// The tools page: each button opens an event stream whose lines are appended to the result area;
// each switch posts its new state to the page (a change of state is never a GET). Lines come
// from programs that print names others choose, so they go in as text.
(function () {
  'use strict';
  var source = null;
  var result = document.getElementById('result');

  function run(action) {
    if (source) source.close();
    result.textContent = '';
    var q = 'dest=' + encodeURIComponent(document.getElementById('dest').value) +
      '&action=' + encodeURIComponent(action) + '&value=';
    source = new EventSource('/tools/stream?' + q);
    source.onmessage = function (e) {
      result.appendChild(document.createTextNode(e.data + '\n'));
    };
    source.onerror = function () {
      // Also how the end of the stream shows.
      source.close();
      source = null;
    };
  }

  function flip(s) {
    if (source) source.close();
    source = null;
    result.textContent = '';
    var label = document.querySelector('label[for="' + s.id + '"]');
    var body = new URLSearchParams({ action: s.dataset.action, value: s.checked ? 'true' : 'false' });
    // The answer is a redirect back to this page, which is not needed here.
    fetch('/tools', { method: 'POST', body: body, credentials: 'same-origin', redirect: 'manual' })
      .then(function (r) {
        if (r.type !== 'opaqueredirect' && !r.ok) throw new Error(r.status);
        if (label) label.textContent = s.checked ? label.dataset.on : label.dataset.off;
      })
      .catch(function () {
        s.checked = !s.checked;
        result.textContent = 'The switch could not be changed; please reload the page.';
      });
  }

  document.querySelectorAll('button.tool').forEach(function (b) {
    b.addEventListener('click', function () { run(b.dataset.action); });
  });
  document.querySelectorAll('input.switch').forEach(function (s) {
    s.addEventListener('change', function () { flip(s); });
  });
})();
