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

  // A call is "{id}\n{call}"; it goes on as it came, after the key. Native
  // code reads the call itself, and answers by the id even a call it cannot
  // read.
  var ID = /^[0-9]{1,15}\n/;
  document.addEventListener('korvo-bridge:call', function (e) {
    var text = e.detail;
    if (typeof text !== 'string' || !ID.test(text)) return;
    try { post(KEY + '\n' + text); } catch (_) {}
  });

  // One request for the next batch is out at any time. Native code hands a
  // batch over as the text of the request's error, a JSON array; any other
  // error is a refusal, which ends the asking (the document is going away).
  function ask() {
    var batch;
    try { batch = next(KEY); } catch (_) { return; }
    Promise.resolve(batch).then(function () { ask(); }, function (e) {
      var text = e !== null && typeof e === 'object' ? e.message : e;
      if (typeof text !== 'string' || text.charAt(0) !== '[') return;
      ask();
      document.dispatchEvent(new CustomEvent('korvo-bridge:deliveries', { detail: text }));
    });
  }

  Object.defineProperty(window, '__korvoBridge', { value: Object.freeze({}) });
  ask();
})();
