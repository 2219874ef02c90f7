/*
 * Builds the JavaScript that gives a page its link to the back end, by joining a common core with
 * the part for one transport. The core turns calls into JSON messages, matches replies to waiting
 * promises and passes events to listeners. The transport part supplies the function that sends
 * text and hands incoming text back to the core. Until that function is set, messages wait in an
 * outbox, which the transport part empties once it can send.
 */
#include "platform/shell/bridge_script.hpp"

namespace velmora::platform::shell {
namespace {

// The function opened here is closed by the transport part. When the global object already exists,
// the early return skips the transport part too, so a second injection opens no second connection.
// A waiting call is stored before its message is sent and removed before it is settled, so a
// repeated or unknown reply id is ignored. A listener that throws is logged and the others still
// run. The closed flag starts false so that early calls are queued rather than refused.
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
    },
    // Whether the back end can be reached now. Changes are announced to the page as the window
    // event "velmora-connection" with detail {connected}.
    connected: function () { return !closed; }
  };
  function announce(connected) {
    try { window.dispatchEvent(new CustomEvent("velmora-connection", { detail: { connected: connected } })); } catch (e) {}
  }
  Object.defineProperty(window, "__VELMORA__", { value: Object.freeze(api), writable: false, configurable: false });
)JS";

// The receive function is a fixed window property, so page scripts cannot replace it. The sender
// must be set before the outbox is flushed, because flushing calls it. Nothing here marks the
// connection closed, so connected() stays true.
constexpr const char* kWebKit = R"JS(
  Object.defineProperty(window, "__velmoraReceive", { value: receive, writable: false, configurable: false });
  send = function (t) { window.webkit.messageHandlers.velmora.postMessage(t); };
  flushOutbox();
})();
)JS";

// On closing, the outbox is emptied because its calls have just been rejected and must not run
// after a reconnect. Later failed attempts find the closed flag already set and stay silent, so
// the page hears of each loss once. Listeners are kept across reconnects. Other query parameters
// survive the removal of the token: "?token=a&x=1" becomes "?x=1".
constexpr const char* kSocket = R"JS(
  // The bridge socket needs the program's per-run token. The page is opened at an address that
  // names it ("/?token=…"); the token is kept for this tab alone (session storage), so a reload
  // still reaches the program, and it is dropped from the address bar. It is never put into the
  // origin's local storage, which outlives the run and is read by whoever serves this address
  // later; a token that earlier versions left there is removed.
  // When the socket closes (the program quit or crashed), every waiting call fails, the page is
  // told, and a new socket is tried every 2 s; once one opens the page is told again. A program
  // started anew serves on another address with a new token, so the page reaches it only when it
  // is opened at the address it printed.
  var tokenKey = "velmora-bridge-token";
  var token = "";
  try { localStorage.removeItem(tokenKey); } catch (e) {}
  try {
    var params = new URLSearchParams(location.search);
    var given = params.get("token");
    if (given) {
      token = given;
      try { sessionStorage.setItem(tokenKey, given); } catch (e) {}
      params.delete("token");
      var rest = params.toString();
      try { history.replaceState(history.state, "", location.pathname + (rest ? "?" + rest : "") + location.hash); } catch (e) {}
    } else {
      try { token = sessionStorage.getItem(tokenKey) || ""; } catch (e) {}
    }
  } catch (e) {}
  var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/__velmora/ws?token=" + encodeURIComponent(token);
  var retryMs = 2000;
  function connect() {
    var ws;
    try { ws = new WebSocket(url); } catch (e) { setTimeout(connect, retryMs); return; }
    var opened = false;
    ws.onopen = function () {
      opened = true;
      send = function (t) { ws.send(t); };
      var wasClosed = closed;
      closed = false;
      flushOutbox();
      if (wasClosed) announce(true);
    };
    ws.onmessage = function (e) { receive(e.data); };
    ws.onclose = function () {
      send = null;
      outbox = [];
      failAll("connection to the back end closed");
      if (opened || !closed) { closed = true; announce(false); }
      setTimeout(connect, retryMs);
    };
  }
  connect();
})();
)JS";

}  // namespace

// Neither piece is a complete script: the core must come first, and exactly one transport part
// must follow to close its function. Any value other than WebKitMessageHandler gets the socket
// part.
std::string bridge_script(BridgeTransport transport) {
  std::string out = kCore;
  out += transport == BridgeTransport::WebKitMessageHandler ? kWebKit : kSocket;
  return out;
}

}  // namespace velmora::platform::shell
