#include "commands/system_log.hpp"

#include <fmt/format.h>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/invoke_handler.hpp"
#include "commands/log_files.hpp"
#include "core/log.hpp"
#include "core/log_escape.hpp"
#include "core/log_file.hpp"

namespace velmora::core::json {
velmora::commands::FrontendLogSession Read<velmora::commands::FrontendLogSession>::read(Reader& r) {
  static const RecordReader<velmora::commands::FrontendLogSession> kSession =
      RecordReader<velmora::commands::FrontendLogSession>("struct FrontendLogSession")
          .field("ts", &velmora::commands::FrontendLogSession::ts)
          .field("userAgent", &velmora::commands::FrontendLogSession::userAgent);
  return kSession.read(r);
}
}  // namespace velmora::core::json

namespace velmora::commands {
namespace {

constexpr std::string_view kSystemLog = "velmora::commands::system";
using platform::shell::InvokeMessage;


void ui_visibility(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<UiWatchdogState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto visible = arg<bool>(m, "visible");
  if (!visible) return m.responder.reject(visible.error());
  (*state)->page_visible.store(*visible);
  m.responder.resolve_json("null");
}

void ui_heartbeat(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<UiWatchdogState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto visible = arg<bool>(m, "visible");
  if (!visible) return m.responder.reject(visible.error());
  (*state)->page_visible.store(*visible);
  (*state)->heartbeat_count.fetch_add(1);
  m.responder.resolve_json("null");
}

void frontend_log(InvokeMessage& m, const CommandContext&) {
  auto msg = arg<std::string>(m, "msg");
  if (!msg) return m.responder.reject(msg.error());
  // Cut and cleaned here as the log file does, so the console gets no more of it than the file.
  core::log::info(kSystemLog, "{}", core::sanitize_log_line(*msg));
  m.responder.resolve_json("null");
}

// Runs inside its task on the asynchronous runtime.
void frontend_error_log(InvokeMessage& m, const CommandContext& ctx) {
  auto lines = arg<std::vector<std::string>>(m, "lines");
  if (!lines) return m.responder.reject(lines.error());
  auto session = opt_arg<FrontendLogSession>(m, "session");
  if (!session) return m.responder.reject(session.error());
  auto dir = ctx.log_dir ? ctx.log_dir() : std::nullopt;
  if (dir) {
    std::vector<std::string> batch;
    batch.reserve(lines->size() + 1);
    if (*session) batch.push_back(frontend_session_header(**session, ctx.app_version));
    // Escaped as app.log escapes messages: a line feed in a page's line cannot start a line that
    // looks like a record of its own.
    for (const std::string& line : *lines) batch.push_back(core::log::escape_control_chars(line));
    // File failures lose the batch silently; the page ignores the answer either way.
    (void)append_log_lines(*dir / "frontend.log", batch);
  }
  m.responder.resolve_json("null");
}

}  // namespace

std::string frontend_session_header(const FrontendLogSession& session, std::string_view version) {
  return fmt::format("{} === VELMORA v{} session start | {}", core::log::escape_control_chars(session.ts), version,
                     core::log::escape_control_chars(session.userAgent));
}

void install_system_log_commands(CommandTable& table) {
  table.set("ui_heartbeat", ui_heartbeat);
  table.set("ui_visibility", ui_visibility);
  table.set("frontend_log", frontend_log);
  table.set("frontend_error_log", frontend_error_log);
}

}  // namespace velmora::commands
