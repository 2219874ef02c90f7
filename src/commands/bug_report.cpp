/*
 * Checks a user's bug report, adds log excerpts when asked, and posts it as JSON to the configured
 * service. The command handler decodes the arguments and hands a job to a thread of its own, which
 * calls `send_bug_report` and answers the page with null or an error text. `send_bug_report`
 * builds the body twice through `bug_report_body`: once without logs purely as a check, then with
 * the logs for sending.
 */
#include "commands/bug_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/log_files.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/http/http.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSystemLog = "velmora::commands::system";
constexpr std::string_view kRefAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per character
// in valid text. For "é", bytes C3 A9, C3 is counted and A9 is not, so the result is 1.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

bool is_report_reference(std::string_view reference) {
  // The length test must hold before the characters are looked at, since the scan below starts
  // three bytes in. It also fixes the count of characters after "VE-" at six.
  if (reference.size() != 9 || !reference.starts_with("VE-")) return false;
  return std::all_of(reference.begin() + 3, reference.end(),
                     [](char c) { return kRefAlphabet.find(c) != std::string_view::npos; });
}

std::optional<fs::path> session_log_file(const fs::path& logs_dir) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec), end;
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  for (; it != end; it.increment(ec)) {
    // A failed step ends the scan, and the best name found so far is still returned.
    if (ec) break;
    const std::string name = it->path().filename().native();
    const std::size_t dot = name.rfind('.');
    // The part after the last dot decides: "a.b.log" is taken, "a.log.1" is not. A name whose only
    // dot comes first, such as ".log", counts as having no extension.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
    std::error_code sec;
    // The link itself is examined, not its target, so a symbolic link is passed over even when it
    // leads to a regular file.
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    if (!best || name > best->filename().native()) best = it->path();
  }
  return best;
}

std::string bug_report_logs(const std::optional<fs::path>& app_data_root, const std::optional<fs::path>& app_log_dir) {
  std::string logs;
  // With the app-data root unknown, the result is the same as for a folder without a session log:
  // the "not found" section is written.
  std::optional<fs::path> session = app_data_root ? session_log_file(*app_data_root / "logs") : std::nullopt;
  // Each section ends with an empty line (session_log_section adds it).
  if (session) session_log_section(logs, session->filename().string(), tail_log_text(*session));
  else logs += "=== session log (not found) ===\n\n";
  for (std::string_view name : {"frontend.log", "app.log"}) {
    // The section is added even without a log folder; `session_log_section` then receives an empty
    // optional, so the order of the sections stays the same.
    std::optional<std::string> tail = app_log_dir ? tail_log_text(*app_log_dir / name) : std::nullopt;
    session_log_section(logs, name, tail);
  }
  return logs;
}

core::Result<std::string> bug_report_body(const BugReportInput& input, std::string_view app_version, std::string_view os,
                                          const std::optional<std::string>& logs) {
  if (!is_report_reference(input.reference)) return core::err("bad ref");
  std::string_view message = core::trim(input.message);
  if (message.empty()) return core::err("empty message");
  // The limit applies to the trimmed message and counts code points, not bytes: 20000 two-byte
  // characters fill 40000 bytes and still pass.
  if (code_points(message) > kBugReportMaxMessageChars) return core::err("message too long");
  nlohmann::ordered_json body;
  body["ref"] = input.reference;
  body["message"] = std::string(message);
  body["app_version"] = std::string(app_version);
  body["os"] = std::string(os);
  if (input.reply_email) {
    std::string_view reply = core::trim(*input.reply_email);
    // A reply address of nothing but white space is treated like a missing one, and the key is
    // left out of the body.
    if (!reply.empty()) body["reply_email"] = std::string(reply);
  }
  // The key is absent when no logs were asked for, so the receiver can tell that from logs that
  // are empty.
  if (logs) body["logs"] = *logs;
  body["product"] = "velmora-free";
  return core::json::write(body, core::json::kCompact);
}

core::Result<void> send_bug_report(const BugReportInput& input, const BugReportSettings& settings,
                                   std::string_view app_version, std::string_view os,
                                   const std::optional<fs::path>& app_data_root,
                                   const std::optional<fs::path>& app_log_dir) {
  // The argument checks come first so that a refused report reads no file.
  if (auto checked = bug_report_body(input, app_version, os, std::nullopt); !checked) return tl::unexpected(checked.error());
  std::optional<std::string> logs;
  if (input.send_logs) logs = bug_report_logs(app_data_root, app_log_dir);
  auto body = bug_report_body(input, app_version, os, logs);
  if (!body) return tl::unexpected(body.error());
  // Reached only after the argument checks, so a bad reference is reported as "bad ref" even in a
  // build without a report service.
  if (!settings.base_url || settings.base_url->empty())
    return core::err("bug reports are not configured (no report service is set)");
  auto client = platform::http::Client::create(
      {std::string(kBugReportUserAgent), std::chrono::milliseconds(30'000), settings.allow_plain_http});
  if (!client) return tl::unexpected(client.error());
  auto response = client->post(*settings.base_url + "/bug-report", *body, {"Content-Type: application/json"});
  // Transport errors and statuses outside 200 to 299 are gathered into one text, so that the log
  // line and the caller's error agree. A status of 503 gives "http 503"; 204 counts as sent.
  std::optional<std::string> failure;
  if (!response) failure = fmt::format("network: {}", response.error().text);
  else if (response->status < 200 || response->status > 299) failure = fmt::format("http {}", response->status);
  if (failure) {
    core::log::warn(kSystemLog, "[bug-report] {} not sent: {}", input.reference, *failure);
    return core::err(*failure);
  }
  core::log::info(kSystemLog, "[bug-report] sent {}", input.reference);
  return {};
}

namespace {

using platform::shell::InvokeMessage;

// Runs inside its task on the asynchronous runtime; the blocking job gets a thread of its own.
void bug_report_send(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto reference = arg<std::string>(m, "reference");
  if (!reference) return m.responder.reject(reference.error());
  auto message = arg<std::string>(m, "message");
  if (!message) return m.responder.reject(message.error());
  auto send_logs = arg<bool>(m, "sendLogs");
  if (!send_logs) return m.responder.reject(send_logs.error());
  auto reply = opt_arg<std::string>(m, "replyEmail");
  if (!reply) return m.responder.reject(reply.error());
  BugReportInput input{std::move(*reference), std::move(*message), *send_logs, std::move(*reply)};
  // The job holds its own copies of the input, settings, paths and responder, because the detached
  // thread can outlive this call and with it `m` and `ctx`. The log folder is asked for here,
  // before the thread starts.
  auto job = [input = std::move(input), settings = (*state)->services.bug_report, version = ctx.app_version,
              data_root = (*state)->services.app_data_root, log_dir = ctx.log_dir ? ctx.log_dir() : std::nullopt,
              responder = m.responder]() {
    const std::string os = platform::desktop::os_text(platform::desktop::os_parts());
    auto r = send_bug_report(input, settings, version, os, data_root, log_dir);
    if (r) responder.resolve_json("null");
    else responder.reject(r.error());
  };
  auto thread = core::spawn_thread({"bug-report", 0}, job);
  // Without a thread the job never runs and so cannot answer; the handler must reject here or the
  // page would wait without a reply.
  if (!thread) return m.responder.reject(thread.error());
  thread->detach();
}

}  // namespace

void install_bug_report_command(CommandTable& table) { table.set("bug_report_send", bug_report_send); }

}  // namespace velmora::commands
