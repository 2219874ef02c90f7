#include "commands/trackpad_commands.hpp"

#include "commands/args.hpp"
#include "commands/invoke_handler.hpp"
#include "trackpad_viz/trackpad_mode.hpp"

namespace velmora::commands {

void install_trackpad_commands(CommandTable& table) {
  table.set("start_trackpad_mode", [](platform::shell::InvokeMessage& m, const CommandContext& ctx) {
    auto mode = opt_arg<std::string>(m, "mode");
    if (!mode) return m.responder.reject(mode.error());
    const bool ok = trackpad_viz::start_trackpad_mode(ctx.shell, *mode ? std::optional<std::string_view>(**mode) : std::nullopt);
    // On Linux a false answer mostly means that no touchpad could be read at all: the page is told
    // why, before the answer, so that it can say so (the mode still turns on, as without a grab).
    if (!ok && ctx.shell) {
      if (auto reason = trackpad_viz::trackpad_unreadable_reason())
        (void)ctx.shell->emit("trackpad-unavailable", nlohmann::json{{"reason", *reason}});
    }
    m.responder.resolve(ok);
  });
  table.set("stop_trackpad_mode", [](platform::shell::InvokeMessage& m, const CommandContext&) {
    trackpad_viz::stop_trackpad_mode();
    m.responder.resolve_json("null");
  });
  table.set("set_trackpad_piano_submode", [](platform::shell::InvokeMessage& m, const CommandContext&) {
    auto autospread = arg<bool>(m, "autospread");
    if (!autospread) return m.responder.reject(autospread.error());
    trackpad_viz::set_trackpad_piano_submode(*autospread);
    m.responder.resolve_json("null");
  });
}

}  // namespace velmora::commands
