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
  var stringify = JSON.stringify, parse = JSON.parse, isArray = Array.isArray;
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map(); // handler id -> {event, fn}

  function send(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var body = { cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) body.bytes = true;
      else body.args = args === undefined ? {} : args;
      // "{id}\n{call}": the id stays readable whatever the call holds.
      var text;
      try {
        text = id + '\n' + stringify(body);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new Custom('korvo-bridge:call', { detail: text }));
    });
  }

  // A batch of answers and events, in the order native code gave them:
  // [id, ok, value] answers a call, [event, payload] is an event.
  on.call(doc, 'korvo-bridge:deliveries', function (e) {
    if (typeof e.detail !== 'string') return;
    var batch;
    try { batch = parse(e.detail); } catch (_) { return; }
    if (!isArray(batch)) return;
    for (var i = 0; i < batch.length; ++i) {
      var item = batch[i];
      if (!isArray(item)) continue;
      if (typeof item[0] === 'number') answer(item[0], item[1], item[2]);
      else if (typeof item[0] === 'string') emit(item[0], item[1]);
    }
  });

  function answer(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }

  function emit(event, payload) {
    handlers.forEach(function (h) {
      if (h.event !== event) return;
      try { h.fn({ event: event, payload: payload }); } catch (err) { console.error(err); }
    });
  }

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
