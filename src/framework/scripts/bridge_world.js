// The bridge between the page API and native code. It runs in a script world
// of its own: page scripts share the document with it but none of its
// objects, so the per-start key and the native message channel stay out of
// their reach. It takes calls as text events on the document, posts them to
// native code, and asks native code for the answers and events itself, a
// batch at a time, which it hands on as one text event: an answer that
// arrives so is no act of the person's, as a script run in the page would be.
(function () {
  'use strict';
  if (window.__korvoBridge || String(location.href).indexOf(__KORVO_PAGES__) !== 0) return;
  var KEY = '__KORVO_KEY__';
  var post = function (m) { __KORVO_POST__; };
  var next = function (m) { return __KORVO_NEXT__; };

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

  // One request for the next batch is out at any time; a refused one ends
  // the asking (the document is going away).
  function ask() {
    var batch;
    try { batch = next(KEY); } catch (_) { return; }
    Promise.resolve(batch).then(function (text) {
      ask();
      if (typeof text === 'string')
        document.dispatchEvent(new CustomEvent('korvo-bridge:deliveries', { detail: text }));
    }, function () {});
  }

  Object.defineProperty(window, '__korvoBridge', { value: Object.freeze({}) });
  ask();
})();
