#pragma once
// The invoke handler: the table of the 164 command names, exact-name lookup, the main-thread and
// asynchronous paths, and the answers.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::commands {

struct CommandName {
  std::string_view name;
  std::string_view owner;  // the module that runs it ("handler" for the handler's own)
  bool async;              // runs as a task on the shell's asynchronous runtime
};

/// The 164 command names, by owner.
std::span<const CommandName> command_names();

/// What command bodies reach besides their message.
struct CommandContext {
  platform::shell::Shell* shell = nullptr;  // managed states and the asynchronous runtime
  std::string app_version;                  // "major.minor.patch[-pre][+build]"
  /// The application log folder (where app.log and frontend.log live), or none.
  std::function<std::optional<std::filesystem::path>()> log_dir;
};

/// A command body: takes its states and arguments in declared order, runs and answers through the
/// message's responder (exactly once).
using CommandBody = std::function<void(platform::shell::InvokeMessage& message, const CommandContext& context)>;

/// Answers with the JSON text of `result`, or its error text.
void answer(const platform::shell::Responder& responder, const core::Result<nlohmann::json>& result);

/// "command {} is not available yet"
std::string not_available_text(std::string_view command);

class CommandTable {
 public:
  /// Every name starts with a body that answers "command {} is not available yet" (after
  /// decoding the arguments whose types are already fixed).
  explicit CommandTable(CommandContext context);

  /// Installs the body of a listed command; false for a name outside the table.
  bool set(std::string_view name, CommandBody body);

  /// The invoke handler: false, leaving the message untouched, for a name that is not exactly one
  /// of the 164. A synchronous command has answered when this returns; an asynchronous one has
  /// been moved into a task that decodes, runs and answers.
  bool handle(platform::shell::InvokeMessage& message);

  const CommandContext& context() const { return *context_; }

 private:
  struct Entry {
    const CommandName* name;
    std::shared_ptr<const CommandBody> body;
  };
  std::shared_ptr<const CommandContext> context_;
  std::unordered_map<std::string_view, Entry> entries_;
};

/// The table with every command built so far installed.
std::shared_ptr<CommandTable> make_command_table(CommandContext context);

/// The shell's invoke handler over `table`.
platform::shell::InvokeHandler invoke_handler(std::shared_ptr<CommandTable> table);

/// Installs the UI liveness and front-end log commands (ui_heartbeat, ui_visibility, frontend_log,
/// frontend_error_log).
void install_system_log_commands(CommandTable& table);

/// Installs the credits commands (credit_file.hpp), the library location and file-manager
/// commands, the bug report, the instrument, playback, device and synth commands built so far.
void install_credit_commands(CommandTable& table);
void install_system_commands(CommandTable& table);
void install_bug_report_command(CommandTable& table);
void install_instrument_commands(CommandTable& table);
void install_playback_commands(CommandTable& table);
void install_device_commands(CommandTable& table);
void install_synth_commands(CommandTable& table);
void install_fx_commands(CommandTable& table);
void install_voice_commands(CommandTable& table);
void install_midi_commands(CommandTable& table);
void install_free_chord_commands(CommandTable& table);

/// A page connection closed (main thread, after every message it sent): lets go of the presses it
/// still had, and only those (other pages keep playing).
void page_connection_closed(const CommandContext& context, std::uint64_t connection);

}  // namespace velmora::commands
