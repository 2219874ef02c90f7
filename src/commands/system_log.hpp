#pragma once
// UI liveness and the page's log commands of the system module.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_reader.hpp"

namespace velmora::commands {

/// Liveness of the page, written by ui_heartbeat / ui_visibility, read by the UI watchdog
/// (lock-free, any thread).
struct UiWatchdogState {
  std::atomic<std::uint64_t> heartbeat_count{0};
  std::atomic<bool> page_visible{true};
};

/// The session record sent with the first batch of a page's front-end log.
struct FrontendLogSession {
  std::string ts;
  std::string userAgent;
};

/// "{ts} === VELMORA v{version} session start | {userAgent}", the page's texts with their control
/// characters escaped (`core::log::escape_control_chars`).
std::string frontend_session_header(const FrontendLogSession& session, std::string_view version);

}  // namespace velmora::commands

namespace velmora::core::json {
template <>
struct Read<velmora::commands::FrontendLogSession> {
  static velmora::commands::FrontendLogSession read(Reader& r);
};
}  // namespace velmora::core::json
