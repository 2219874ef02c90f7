#include "platform/shell/bridge_script.hpp"

namespace velmora::platform::shell {
namespace {

constexpr const char* kCore = R"JS((function () {
  if (window.__VELMORA__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var nextListener = 1;
  var outbox = [];
  var send = null;
  var closed = false;
  function post(message) {
    if (closed) throw new Error("connection to the back end closed");
    var text = JSON.stringify(message);
    if (send) send(text); else outbox.push(text);
  }
  function flushOutbox() { var q = outbox; outbox = []; q.forEach(function (t) { send(t); }); }
  function receive(text) {
    var m;
    try { m = typeof text === "string" ? JSON.parse(text) : text; } catch (e) { return; }
    if (!m || typeof m !== "object") return;
    if (m.kind === "reply") {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value === undefined ? null : m.value); else p.reject(m.error);
    } else if (m.kind === "event") {
      listeners.forEach(function (l, id) {
        if (l.event !== m.event) return;
        try { l.handler({ event: m.event, id: id, payload: m.payload }); } catch (e) { console.error(e); }
      });
    }
  }
  function failAll(reason) {
    pending.forEach(function (p) { p.reject(reason); });
    pending.clear();
  }
  var api = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        // A call that cannot be sent (no back end any more, arguments JSON cannot carry) fails at
        // once instead of waiting for an answer that never comes.
        try {
          post({ kind: "invoke", id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    },
    listen: function (event, handler) {
      var id = nextListener++;
      listeners.set(id, { event: String(event), handler: handler });
      return Promise.resolve(function () { listeners.delete(id); });
    },
    emit: function (event, payload) {
      try {
        post({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
      } catch (e) {
        return Promise.reject(e);
      }
      return Promise.resolve();
    }
  };
  Object.defineProperty(window, "__VELMORA__", { value: Object.freeze(api), writable: false, configurable: false });
)JS";

constexpr const char* kWebKit = R"JS(
  Object.defineProperty(window, "__velmoraReceive", { value: receive, writable: false, configurable: false });
  send = function (t) { window.webkit.messageHandlers.velmora.postMessage(t); };
  flushOutbox();
})();
)JS";

constexpr const char* kSocket = R"JS(
  var ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/__velmora/ws");
  ws.onopen = function () { send = function (t) { ws.send(t); }; flushOutbox(); };
  ws.onmessage = function (e) { receive(e.data); };
  ws.onclose = function () { send = null; closed = true; outbox = []; failAll("connection to the back end closed"); };
})();
)JS";

}  // namespace

std::string bridge_script(BridgeTransport transport) {
  std::string out = kCore;
  out += transport == BridgeTransport::WebKitMessageHandler ? kWebKit : kSocket;
  return out;
}

}  // namespace velmora::platform::shell
