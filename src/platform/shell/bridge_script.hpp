#pragma once
// The script that defines the shell's global object `window.__VELMORA__` in the page before any
// page script runs: invoke(cmd, args) → Promise, listen(event, handler) → Promise<unlisten>,
// emit(event, payload).
#include <string>

namespace velmora::platform::shell {

enum class BridgeTransport {
  /// WebKit script message handler "velmora"; replies through window.__velmoraReceive(text).
  WebKitMessageHandler,
  /// A WebSocket to /__velmora/ws on the page's own origin, carrying the run's token in its query
  /// (taken from the address the page was opened at and kept in the origin's storage).
  WebSocket,
};

std::string bridge_script(BridgeTransport transport);

/// Path of the loopback host's WebSocket.
inline constexpr const char* kBridgeSocketPath = "/__velmora/ws";

}  // namespace velmora::platform::shell
