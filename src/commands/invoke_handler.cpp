/*
 * Routes a page's call by its exact name to a command body and makes sure listed commands have one
 * from the start. The table is filled with placeholder bodies, which the install functions then
 * replace by name. Synchronous bodies run inside handle, while asynchronous ones are moved with
 * their message into a task for the shell. Bodies and context are held by shared pointers, so a
 * task keeps what it needs even if the table changes or goes away.
 */
#include "commands/invoke_handler.hpp"

#include <fmt/format.h>

#include "commands/args.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
using Check = std::function<core::Result<void>(const InvokeMessage&)>;

// The closure stores only a view of the key, so the key's text must outlive it; the callers here
// pass string literals. The decoded value is dropped, as only the error matters.
template <class T>
Check need(std::string_view key) {
  return [key](const InvokeMessage& m) -> core::Result<void> {
    auto v = arg<T>(m, key);
    if (!v) return tl::unexpected(v.error());
    return {};
  };
}
// An absent or null argument passes; only a present value that does not decode gives an error.
template <class T>
Check maybe(std::string_view key) {
  return [key](const InvokeMessage& m) -> core::Result<void> {
    auto v = opt_arg<T>(m, key);
    if (!v) return tl::unexpected(v.error());
    return {};
  };
}

// Argument types of the commands whose bodies are not built yet but whose signatures are fixed,
// so that their argument errors already carry the final texts.
std::vector<Check> pending_signature(std::string_view name) {
  using u8 = std::uint8_t;
  using u16 = std::uint16_t;
  if (name == "set_tone" || name == "has_palm_mutes" || name == "get_instrument_gains") return {need<u16>("tone")};
  if (name == "set_volume") return {need<float>("volumeDb")};
  if (name == "set_master_tune_cents") return {need<float>("cents")};
  if (name == "set_gain_variation_enabled") return {need<bool>("enabled")};
  if (name == "set_sustain_mode") return {need<u8>("mode")};
  if (name == "set_protected_tones") return {need<std::vector<u16>>("tones")};
  if (name == "play_muted_string") return {need<u16>("tone"), need<u8>("stringNum"), maybe<u8>("velocity")};
  if (name == "midi_send") return {need<std::string>("port"), need<std::vector<u8>>("data")};
  if (name == "fx_load_nam") return {need<std::string>("path")};
  return {};
}

// The checks are chosen once, when the table is built, and run in signature order, so the first
// bad argument decides the error. A call that passes them all is still rejected, with the
// not-available text.
CommandBody pending_body(std::string_view name) {
  auto checks = pending_signature(name);
  return [checks](InvokeMessage& m, const CommandContext&) {
    for (const auto& c : checks) {
      if (auto r = c(m); !r) return m.responder.reject(r.error());
    }
    m.responder.reject(not_available_text(m.command));
  };
}

}  // namespace

// The replace handler substitutes invalid UTF-8; with the default handler dump would throw and the
// call would go unanswered.
void answer(const platform::shell::Responder& responder, const core::Result<nlohmann::json>& result) {
  if (result) responder.resolve_json(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  else responder.reject(result.error());
}

std::string not_available_text(std::string_view command) {
  return fmt::format("command {} is not available yet", command);
}

// Keys and Entry::name refer to the storage behind command_names(), which therefore has to outlive
// the table.
CommandTable::CommandTable(CommandContext context)
    : context_(std::make_shared<const CommandContext>(std::move(context))) {
  for (const auto& n : command_names()) {
    entries_.emplace(n.name, Entry{&n, std::make_shared<const CommandBody>(pending_body(n.name))});
  }
}

// Swaps in a new pointer, so a task that has already copied the old body finishes with it. Nothing
// here locks, so bodies should be installed before calls arrive from other threads.
bool CommandTable::set(std::string_view name, CommandBody body) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  it->second.body = std::make_shared<const CommandBody>(std::move(body));
  return true;
}

bool CommandTable::handle(InvokeMessage& message) {
  auto it = entries_.find(std::string_view(message.command));
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  if (!e.name->async) {
    (*e.body)(message, *context_);
    return true;
  }
  // Asynchronous: everything, argument decoding included, runs inside the task.
  auto task = [body = e.body, context = context_, m = std::move(message)]() mutable { (*body)(m, *context); };
  // Without a shell the task runs right here, so even an asynchronous command has answered when
  // handle returns. Either way the message has been moved from and the caller must not use it
  // again.
  if (context_->shell) context_->shell->spawn_task(std::move(task));
  else task();
  return true;
}

// Installers run after the placeholders are in place; if two set the same name, the later one
// wins.
std::shared_ptr<CommandTable> make_command_table(CommandContext context) {
  auto table = std::make_shared<CommandTable>(std::move(context));
  install_system_log_commands(*table);
  install_credit_commands(*table);
  install_system_commands(*table);
  install_bug_report_command(*table);
  install_instrument_commands(*table);
  install_playback_commands(*table);
  install_voice_commands(*table);
  install_fx_commands(*table);
  install_device_commands(*table);
  install_midi_commands(*table);
  install_free_chord_commands(*table);
  return table;
}

// The handler owns a share of the table, which lives as long as the handler does.
platform::shell::InvokeHandler invoke_handler(std::shared_ptr<CommandTable> table) {
  return [table](InvokeMessage& m) { return table->handle(m); };
}

}  // namespace velmora::commands
