/*
 * Checks the command table from the outside: calls go in by name with a payload, and the tests
 * compare the exact answer text. The send helper turns the responder callback into a future, so
 * synchronous and asynchronous commands are tested the same way. A zero-length wait on that future
 * tells whether a command answered before handle returned. Most tests use a bare shell with no
 * managed states, while the argument test uses the shared harness because its valid calls have to
 * reach working bodies.
 */
#include "commands/invoke_handler.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "commands/system_log.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
using platform::shell::Payload;
using platform::shell::Responder;

// The outcome of one call: ok is true for a resolve, with JSON in text, and false for a reject,
// with the error in text.
struct Answer {
  bool ok = false;
  std::string text;
};

// Sends one call through `table` and returns whether it was known and, when it answered, what.
struct Call {
  // Must be checked before waiting on answer, since nothing answers a call whose name is unknown.
  bool known = false;
  std::shared_future<Answer> answer;
};
// The promise is shared with the callback because an asynchronous command may answer after this
// function has returned. A second answer to the same call would make set_value throw, which guards
// the rule that a body answers exactly once.
Call send(CommandTable& table, std::string name, Payload payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  Call c;
  c.answer = promise->get_future().share();
  InvokeMessage m{name, std::move(payload), Responder(name, [promise](bool ok, std::string t) {
                    promise->set_value({ok, std::move(t)});
                  })};
  c.known = table.handle(m);
  return c;
}

platform::shell::ShellConfig test_shell_config() {
  platform::shell::ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "9.8.7"};
  return cfg;
}

// Adding or removing a command means changing both counts here, and an asynchronous one must also
// be listed in the set below.
TEST(CommandsTable, HoldsTheListedNames) {
  auto names = command_names();
  EXPECT_EQ(names.size(), 165u);
  std::set<std::string_view> unique, async;
  for (const auto& n : names) {
    unique.insert(n.name);
    if (n.async) async.insert(n.name);
  }
  // A duplicate name would collapse in the set, so the equal size shows the names are distinct.
  EXPECT_EQ(unique.size(), 165u);
  EXPECT_EQ(async, (std::set<std::string_view>{"install_velmora_pack", "set_audio_second_location", "pick_audio_folder",
                                                "synth_autotrim_db", "bug_report_send", "frontend_error_log"}));
}

// The near misses cover a shortened name, a lengthened one, another letter case, a trailing space,
// the empty name and a prefix, so a lookup that trims, folds case or matches prefixes would fail
// here.
TEST(CommandsLookup, OnlyExactNamesAreKnown) {
  platform::shell::Shell shell(test_shell_config());
  auto table = make_command_table({&shell, "9.8.7", {}});
  for (const char* name : {"set_ton", "set_tones", "Set_tone", "set_tone ", "", "shell:set_tone"}) {
    auto c = send(*table, name, nlohmann::json::object());
    EXPECT_FALSE(c.known) << name;
  }
  // The shell answers an unknown name with the not-found text.
  std::promise<std::string> reply;
  shell.set_invoke_handler(invoke_handler(table));
  // Goes through the shell's own message path instead of send, which also shows that the reply
  // carries the id of the request.
  shell.handle_page_message("main", R"({"kind":"invoke","id":7,"cmd":"set_ton","args":{}})",
                            [&](std::string text) { reply.set_value(text); });
  auto r = nlohmann::json::parse(reply.get_future().get());
  EXPECT_EQ(r["error"], "Command set_ton not found");
  EXPECT_EQ(r["id"], 7);
}

// The texts are compared whole because the page receives them as they are. Values just outside a
// range, such as 256 for u8, must give an invalid value error, while a fraction or a string must
// give an invalid type error.
TEST(CommandsArgs, DecodingErrorsCarryTheExactTexts) {
  testing::Harness h;
  h.state->voices = voice_manager::make_voice_manager(false);
  auto table = h.table;
  using J = nlohmann::json;
  const std::string na = "command {} is not available yet";
  struct Case {
    const char* command;
    Payload payload;
    std::string expected;
  };
  // The first midi_send case has valid arguments: extra keys are ignored and the call reaches the
  // body, whose own error is expected. An array payload reads like an object without the key,
  // whereas a bytes payload has a text of its own.
  const Case cases[] = {
      {"set_tone", J::object(),
       "invalid args `tone` for command `set_tone`: command set_tone missing required key tone"},
      {"set_tone", J{{"tone", 70000}},
       "invalid args `tone` for command `set_tone`: invalid value: integer `70000`, expected u16"},
      {"set_tone", J{{"tone", 1.5}},
       "invalid args `tone` for command `set_tone`: invalid type: floating point `1.5`, expected u16"},
      {"set_tone", J::array({1}),
       "invalid args `tone` for command `set_tone`: command set_tone missing required key tone"},
      {"set_tone", std::vector<std::uint8_t>{1, 2},
       "invalid args `tone` for command `set_tone`: command set_tone expected a value for key tone but the IPC call "
       "used a bytes payload"},
      {"midi_send", J{{"port", "a"}, {"data", {1}}, {"extra", true}, {"state", 1}}, "MIDI thread queue full"},
      {"set_sustain_mode", J{{"mode", 256}},
       "invalid args `mode` for command `set_sustain_mode`: invalid value: integer `256`, expected u8"},
      {"set_sustain_mode", J{{"mode", -1}},
       "invalid args `mode` for command `set_sustain_mode`: invalid value: integer `-1`, expected u8"},
      {"set_sustain_mode", J{{"mode", 2.5}},
       "invalid args `mode` for command `set_sustain_mode`: invalid type: floating point `2.5`, expected u8"},
      {"set_volume", J{{"volumeDb", "3"}},
       "invalid args `volumeDb` for command `set_volume`: invalid type: string \"3\", expected f32"},
      {"set_volume", J{{"volumeDb", 1e300}},
       "invalid args `volumeDb` for command `set_volume`: invalid value: 1e+300, expected a finite f32"},
      {"play_muted_string", J{{"tone", 1}, {"stringNum", 2}, {"velocity", 300}},
       "invalid args `velocity` for command `play_muted_string`: invalid value: integer `300`, expected u8"},
      {"set_protected_tones", J{{"tones", {1, "x"}}},
       "invalid args `tones` for command `set_protected_tones`: invalid type: string \"x\", expected u16"},
      {"midi_send", J{{"port", "a"}, {"data", {1, 256}}},
       "invalid args `data` for command `midi_send`: invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    auto call = send(*table, c.command, c.payload);
    ASSERT_TRUE(call.known) << c.command;
    // A zero wait requires the answer to be there already, as these commands are synchronous.
    // Asserting it also keeps the get below from blocking forever.
    ASSERT_EQ(call.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.command;
    auto a = call.answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.expected) << c.command;
  }
  // Valid calls run their bodies; a command without arguments runs even with a bytes payload or a
  // payload that is not an object; optional null is absent; an integer is a float.
  struct Ok {
    const char* command;
    Payload payload;
    const char* expected;
  };
  // Tone 9999 with two unknown keys must still resolve, so extra arguments are not treated as
  // errors.
  const Ok oks[] = {
      {"set_tone", J{{"tone", 9999}, {"extra", true}, {"state", 1}}, "null"},
      {"set_volume", J{{"volumeDb", 3}}, "null"},
      {"play_muted_string", J{{"tone", 1}, {"stringNum", 2}}, "null"},
      {"play_muted_string", J{{"tone", 1}, {"stringNum", 2}, {"velocity", nullptr}}, "null"},
      {"init_audio", std::vector<std::uint8_t>{1}, "true"},
      {"init_audio", J(3), "true"},
  };
  for (const auto& c : oks) {
    auto a = send(*table, c.command, c.payload).answer.get();
    EXPECT_TRUE(a.ok) << c.command << " " << a.text;
    EXPECT_EQ(a.text, c.expected) << c.command;
  }
}

// Holds an asynchronous command open on a gate and checks that the caller can go on meanwhile. If
// the body ran inside handle, send would block on the gate, which is opened only further down, and
// the test would hang rather than fail.
TEST(CommandsAsync, AsyncCommandsRunOffTheMainQueue) {
  platform::shell::Shell shell(test_shell_config());
  auto table = make_command_table({&shell, "9.8.7", {}});
  using J = nlohmann::json;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto caller = std::this_thread::get_id();
  // Starts as true so that a body that did not run would fail the final check instead of passing
  // it.
  std::atomic<bool> ran_on_caller{true};
  // The flag is captured by reference, so the test has to wait for the slow answer before it reads
  // the flag or returns.
  ASSERT_TRUE(table->set("pick_audio_folder", [released, caller, &ran_on_caller](InvokeMessage& m, const CommandContext&) {
    ran_on_caller = std::this_thread::get_id() == caller;
    released.wait();
    m.responder.resolve_json("\"/picked\"");
  }));

  // The handler returns before the task has answered; a synchronous command answers meanwhile.
  auto slow = send(*table, "pick_audio_folder", J::object());
  EXPECT_TRUE(slow.known);
  // The body is still waiting on the gate, so no answer can exist yet, whether or not the task has
  // started.
  EXPECT_EQ(slow.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto quick = send(*table, "keyboard_has_section_key", J::object());
  ASSERT_EQ(quick.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(quick.answer.get().text, "false");
  // Opened only after the synchronous command has answered, which shows that it did not have to
  // wait for the slow one.
  release->set_value();
  EXPECT_EQ(slow.answer.get().text, "\"/picked\"");
  EXPECT_FALSE(ran_on_caller.load());

  // Argument errors of an asynchronous command come back as the call's answer from its task.
  auto bad = send(*table, "frontend_error_log", J{{"lines", "x"}}).answer.get();
  EXPECT_FALSE(bad.ok);
  // Compares only the beginning of the text, up to the colon; the decoder's wording after it is
  // left open.
  EXPECT_EQ(bad.text.rfind("invalid args `lines` for command `frontend_error_log`: ", 0), 0u) << bad.text;
}

// Nothing is managed in this shell, so the bodies fail when they look up their state. The cases
// use three different state types, and the expected text names the parameter, the command and the
// full type, so renaming any of them shows up here.
TEST(CommandsProtocol, AMissingStateNamesItsParameterAndTheCommand) {
  platform::shell::Shell shell(test_shell_config());
  auto table = make_command_table({&shell, "9.8.7", {}});
  struct Case {
    const char* command;
    const char* parameter;
    const char* type;
  } cases[] = {
      {"list_credit_sections", "state", "velmora::commands::AppState"},
      {"fx_get_routes", "fx", "velmora::fx::FxShared"},
      {"free_press", "voices", "velmora::free_chords::FreeVoiceState"},
  };
  for (const auto& c : cases) {
    auto a = send(*table, c.command, nlohmann::json{{"tone", 1}}).answer.get();
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.text, fmt::format("state `{}` of command `{}` was never registered with the shell ({})", c.parameter,
                                  c.command, c.type));
  }
}

// Follows one watchdog state through both commands: a heartbeat raises the count and sets the
// visibility, while ui_visibility changes only the visibility.
TEST(CommandsLiveness, HeartbeatAndVisibility) {
  platform::shell::Shell shell(test_shell_config());
  auto table = make_command_table({&shell, "9.8.7", {}});
  using J = nlohmann::json;

  // Sent before the state is managed, so the same command is seen failing first and working later.
  auto before = send(*table, "ui_heartbeat", J{{"visible", true}}).answer.get();
  EXPECT_EQ(before.text,
            "state `state` of command `ui_heartbeat` was never registered with the shell (velmora::commands::UiWatchdogState)");

  // Managed after the table was built, which works because the body looks its state up on each
  // call.
  auto state = std::make_shared<UiWatchdogState>();
  shell.states().manage(state);
  EXPECT_EQ(state->heartbeat_count.load(), 0u);
  EXPECT_TRUE(state->page_visible.load());

  // Sends false because page_visible starts as true; sending true would not show that the argument
  // is stored.
  auto hb = send(*table, "ui_heartbeat", J{{"visible", false}}).answer.get();
  EXPECT_TRUE(hb.ok);
  EXPECT_EQ(hb.text, "null");
  EXPECT_EQ(state->heartbeat_count.load(), 1u);
  EXPECT_FALSE(state->page_visible.load());

  EXPECT_TRUE(send(*table, "ui_visibility", J{{"visible", true}}).answer.get().ok);
  // Still 1: a visibility change must not count as a sign of life.
  EXPECT_EQ(state->heartbeat_count.load(), 1u);
  EXPECT_TRUE(state->page_visible.load());

  auto missing = send(*table, "ui_heartbeat", J::object()).answer.get();
  EXPECT_EQ(missing.text, "invalid args `visible` for command `ui_heartbeat`: command ui_heartbeat missing required key visible");
  // The rejected heartbeat left the count alone, so the argument is decoded before the state is
  // changed.
  EXPECT_EQ(state->heartbeat_count.load(), 1u);
}

}  // namespace
}  // namespace velmora::commands
