/*
 * Registers handlers in the command table that decode the arguments, call the matching function in
 * presets/ and answer through the message's responder. The handlers share one constant
 * PresetCommandPlaces, held by shared_ptr, so its callbacks live as long as a handler does.
 * Arguments are decoded before the folders are asked for, and the first bad one ends the call with
 * a reject, so presets/ is not reached with half-read input. Text arguments mostly go through
 * with_strings; booleans are decoded in the handler itself.
 */
#include "commands/preset_commands.hpp"

#include <memory>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/invoke_handler.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
namespace p = presets;

// Decodes the string arguments `keys` and hands them to `body`; an argument error is answered.
template <std::size_t N, class Body>
void with_strings(InvokeMessage& m, const std::array<const char*, N>& keys, Body body) {
  // Filled in key order, so values[i] belongs to keys[i]: with {"from", "to"}, v[0] is the old
  // name and v[1] the new one. The first key that fails rejects and returns, which leaves the
  // later keys unread and `body` uncalled, so one message gets one answer.
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = arg<std::string>(m, keys[i]);
    if (!v) return m.responder.reject(v.error());
    values[i] = std::move(*v);
  }
  // Runs before with_strings returns, which is why callers may pass bodies that capture the
  // message by reference.
  body(values);
}

}  // namespace

void install_preset_commands(CommandTable& table, PresetCommandPlaces places) {
  auto pl = std::make_shared<const PresetCommandPlaces>(std::move(places));

  const std::pair<const char*, p::SettingsFile> settings[] = {
      {"menu_settings", p::SettingsFile::MenuSettings},
      {"fx_session", p::SettingsFile::FxSession},
      {"midi_calibration", p::SettingsFile::MidiCalibration},
  };
  for (const auto& [stem, file] : settings) {
    // `file = file` copies the enum value into the handler, which must not refer to the local
    // `settings` array once this function has returned. The stem is used up here: "fx_session"
    // gives save_fx_session and load_fx_session.
    table.set(fmt::format("save_{}", stem), [pl, file = file](InvokeMessage& m, const CommandContext&) {
      with_strings<1>(m, {"json"}, [&](auto& v) { answer(m.responder, p::save_settings_file(pl->folders(), file, v[0])); });
    });
    table.set(fmt::format("load_{}", stem), [pl, file = file](InvokeMessage& m, const CommandContext&) {
      m.responder.resolve(p::load_settings_file(pl->folders(), file));
    });
  }

  table.set("save_fx_preset", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<2>(m, {"name", "content"}, [&](auto& v) { answer(m.responder, p::save_fx_preset(pl->folders(), v[0], v[1])); });
  });
  table.set("save_fx_app_preset", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<2>(m, {"name", "content"}, [&](auto& v) { answer(m.responder, p::save_fx_app_preset(pl->folders(), v[0], v[1])); });
  });
  table.set("load_fx_preset", [pl](InvokeMessage& m, const CommandContext&) {
    // Decoded one by one since with_strings reads strings only; with several bad arguments the
    // answer names the first in the order name, isFactory, checkAppSnapshot.
    auto name = arg<std::string>(m, "name");
    if (!name) return m.responder.reject(name.error());
    auto is_factory = arg<bool>(m, "isFactory");
    if (!is_factory) return m.responder.reject(is_factory.error());
    auto snapshot = arg<bool>(m, "checkAppSnapshot");
    if (!snapshot) return m.responder.reject(snapshot.error());
    answer(m.responder, p::load_fx_preset(pl->folders(), *name, *is_factory, *snapshot));
  });

  table.set("load_user_preset", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<1>(m, {"filename"}, [&](auto& v) { answer(m.responder, p::load_user_preset(pl->folders(), v[0])); });
  });
  table.set("save_user_preset", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<2>(m, {"filename", "content"}, [&](auto& v) { answer(m.responder, p::save_user_preset(pl->folders(), v[0], v[1])); });
  });
  table.set("delete_user_preset", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<1>(m, {"filename"}, [&](auto& v) { answer(m.responder, p::delete_user_preset(pl->folders(), v[0])); });
  });
  table.set("get_next_preset_filename", [pl](InvokeMessage& m, const CommandContext&) {
    // Calling an empty std::function throws, so a clock that was not given counts as 0 seconds.
    answer(m.responder, p::get_next_preset_filename(pl->folders(), pl->now_seconds ? pl->now_seconds() : 0));
  });
  table.set("load_factory_preset", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<1>(m, {"rel"}, [&](auto& v) { answer(m.responder, p::load_factory_preset(pl->folders(), v[0])); });
  });
  table.set("save_midi_map", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<2>(m, {"filename", "content"}, [&](auto& v) { answer(m.responder, p::save_midi_map(pl->folders(), v[0], v[1])); });
  });
  table.set("load_midi_map", [pl](InvokeMessage& m, const CommandContext&) {
    with_strings<1>(m, {"filename"}, [&](auto& v) { answer(m.responder, p::load_midi_map(pl->folders(), v[0])); });
  });

  table.set("list_fx_presets", [pl](InvokeMessage& m, const CommandContext&) { answer_ordered(m.responder, p::list_fx_presets(pl->folders())); });
  table.set("list_user_presets", [pl](InvokeMessage& m, const CommandContext&) { answer_ordered(m.responder, p::list_user_presets(pl->folders())); });
  table.set("list_app_presets", [pl](InvokeMessage& m, const CommandContext&) { answer_ordered(m.responder, p::list_app_presets(pl->folders())); });
  table.set("rename_user_preset", [pl](InvokeMessage& m, const CommandContext&) {
    // Decoded first but judged inside the body, so a bad `from` or `to` is reported ahead of a bad
    // `isSong` and only one reject is sent.
    auto is_song = arg<bool>(m, "isSong");
    with_strings<2>(m, {"from", "to"}, [&](auto& v) {
      if (!is_song) return m.responder.reject(is_song.error());
      answer(m.responder, p::rename_user_preset(pl->folders(), v[0], v[1], *is_song));
    });
  });

  table.set("get_menu_metadata", [pl](InvokeMessage& m, const CommandContext&) {
    // An absent callback is turned into the same kind of error as a root that was not found, so
    // one check below rejects both.
    auto root = pl->library_root ? pl->library_root() : core::Result<std::filesystem::path>(core::err("no library"));
    if (!root) return m.responder.reject(root.error());
    answer_ordered(m.responder, p::menu_metadata(*root, pl->second_location ? pl->second_location() : std::nullopt));
  });
}

}  // namespace velmora::commands
