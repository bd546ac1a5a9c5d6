// The bridge between the page API and native code. It runs in a script world
// of its own: page scripts share the document with it but none of its
// objects, so the per-start key and the native message channel stay out of
// their reach. It takes calls as text events on the document and hands
// answers and events back the same way.
(function () {
  'use strict';
  if (window.__korvoBridge || String(location.href).indexOf(__KORVO_PAGES__) !== 0) return;
  var KEY = '__KORVO_KEY__';
  var post = function (m) { __KORVO_POST__; };

  document.addEventListener('korvo-bridge:call', function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (!m || typeof m !== 'object') return;
    var body = { key: KEY, id: m.id, cmd: m.cmd };
    if (m.bytes === true) body.bytes = true;
    else body.args = m.args === undefined ? {} : m.args;
    try { post(JSON.stringify(body)); } catch (_) {}
  });

  function tell(type, value) {
    document.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(value) }));
  }

  Object.defineProperty(window, '__korvoBridge', {
    value: Object.freeze({
      __answer: function (id, ok, value) { tell('korvo-bridge:answer', { id: id, ok: ok, value: value }); },
      __emit: function (event, payload) { tell('korvo-bridge:event', { event: event, payload: payload }); }
    })
  });
})();
