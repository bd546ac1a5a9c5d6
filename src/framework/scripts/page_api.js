// The page API of the Korvo desktop client, injected at document start into
// the top frame of the application's own pages:
// window.korvoDesktop.invoke(command, args) and
// window.korvoDesktop.listen(event, handler).
// It holds no secret and no way to native code: calls go as text events on
// the document to the bridge script, which runs in a script world of its own
// that page scripts cannot reach.
(function () {
  'use strict';
  if (window.korvoDesktop || String(location.href).indexOf(__KORVO_PAGES__) !== 0) return;
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var on = EventTarget.prototype.addEventListener;
  var Custom = window.CustomEvent;
  var stringify = JSON.stringify, parse = JSON.parse;
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map(); // handler id -> {event, fn}

  function send(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var body = { id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) body.bytes = true;
      else body.args = args === undefined ? {} : args;
      var text;
      try {
        text = stringify(body);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new Custom('korvo-bridge:call', { detail: text }));
    });
  }

  function read(e) {
    if (typeof e.detail !== 'string') return null;
    try { return parse(e.detail); } catch (_) { return null; }
  }

  on.call(doc, 'korvo-bridge:answer', function (e) {
    var a = read(e);
    if (!a) return;
    var p = pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    if (a.ok) p.resolve(a.value); else p.reject(a.value);
  });

  on.call(doc, 'korvo-bridge:event', function (e) {
    var m = read(e);
    if (!m) return;
    handlers.forEach(function (h) {
      if (h.event !== m.event) return;
      try { h.fn({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
    });
  });

  function listen(event, fn) {
    var id = nextId++;
    return send('plugin:event|listen', { event: event, handler: id }).then(function () {
      handlers.set(id, { event: event, fn: fn });
      return function () {
        handlers.delete(id);
        return send('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
      };
    });
  }

  // The global script object; each plug-in's script adds its namespace to it.
  window.__KORVO__ = { core: { invoke: send }, event: { listen: listen } };

  Object.defineProperty(window, 'korvoDesktop', {
    value: Object.freeze({ invoke: send, listen: listen }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
