// The page API of the Korvo desktop client, injected at document start into
// the top frame of every page: window.korvoDesktop.invoke(command, args) and
// window.korvoDesktop.listen(event, handler).
(function () {
  'use strict';
  if (window.korvoDesktop) return;
  var KEY = '__KORVO_KEY__';
  var post = function (m) { __KORVO_POST__; };
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map(); // handler id -> {event, fn}

  function send(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var body = { key: KEY, id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) body.bytes = true;
      else body.args = args === undefined ? {} : args;
      try {
        post(JSON.stringify(body));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function answer(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }

  function emit(event, payload) {
    handlers.forEach(function (h) {
      if (h.event !== event) return;
      try { h.fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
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
    value: Object.freeze({ invoke: send, listen: listen, __answer: answer, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
