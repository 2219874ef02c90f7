#pragma once
// The bug report: the checks, the log sections and the JSON body posted to the report service.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "core/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kBugReportUserAgent = "velmora-bug-report/0.9.0";
inline constexpr std::size_t kBugReportMaxMessageChars = 20000;

/// "VE-" and six characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", exactly (9 bytes).
bool is_report_reference(std::string_view reference);

/// The session log: among the regular files directly in `logs_dir` with the extension "log"
/// (case-sensitive), the one whose name sorts greatest byte by byte; none when there is none.
std::optional<std::filesystem::path> session_log_file(const std::filesystem::path& logs_dir);

/// The three log sections (session log, frontend.log, app.log), each followed by an empty line.
std::string bug_report_logs(const std::optional<std::filesystem::path>& app_data_root,
                            const std::optional<std::filesystem::path>& app_log_dir);

struct BugReportInput {
  std::string reference;
  std::string message;
  bool send_logs = false;
  std::optional<std::string> reply_email;
};

/// The request body after the checks: "bad ref", "empty message", "message too long".
core::Result<std::string> bug_report_body(const BugReportInput& input, std::string_view app_version, std::string_view os,
                                          const std::optional<std::string>& logs);

/// The whole job (blocking): checks, logs when asked, the POST and its log line. Errors: the
/// check texts, "bug reports are not configured (no report service is set)", the client's
/// creation error, "network: {}", "http {}".
core::Result<void> send_bug_report(const BugReportInput& input, const BugReportSettings& settings,
                                   std::string_view app_version, std::string_view os,
                                   const std::optional<std::filesystem::path>& app_data_root,
                                   const std::optional<std::filesystem::path>& app_log_dir);

}  // namespace velmora::commands
