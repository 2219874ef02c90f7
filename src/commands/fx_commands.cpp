// The effect host's commands, wired into the table: argument decoding here, bodies in the audio
// module. Loads that decode or calibrate (impulses, amp models) run on a worker thread of their own
// and answer from there, so the main thread keeps serving the page's polls meanwhile.
#include "audio/fx_commands.hpp"

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "core/json_writer.hpp"
#include "core/thread.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
namespace host = audio::fx_host;
using Json = nlohmann::json;

// Effect values are 32-bit floats: written with their shortest float digits, non-finite as null.
void answer_f32(const platform::shell::Responder& responder, const core::Result<Json>& r) {
  // A failed result ends here, so the request gets either a rejection or a value, not both.
  if (!r) return responder.reject(r.error());
  // JSON numbers are held as doubles, so a float of 0.1 sits here as 0.10000000149011612; the F32
  // width makes it go out as 0.1.
  responder.resolve_json(core::json::write(*r, {false, false, core::json::FloatWidth::F32, core::json::kF64Style}));
}
// For bodies that finish within the command. Work on another thread calls answer_f32 with its own
// copy of the responder instead.
void send(InvokeMessage& m, const core::Result<Json>& r) { answer_f32(m.responder, r); }

// Fx commands: the managed FxShared first, then the arguments.
template <class Body>
CommandBody fx_command(Body body) {
  // The body is captured by value because the returned handler stays in the table long after this
  // call.
  return [body](InvokeMessage& m, const CommandContext& ctx) {
    auto fx = managed<fx::FxShared>(m, ctx);
    // Checked before the body reads its arguments, so when both are wrong the page hears of the
    // missing state and not of the argument.
    if (!fx) return m.responder.reject(fx.error());
    body(m, **fx, ctx);
  };
}

// Decodes one argument into `out`. On failure it has already rejected the request and left `out`
// as it was, so the caller must return without answering again. Chained with &&, the first bad
// argument stops the rest from being read, which keeps it to one rejection.
template <class T>
bool take(InvokeMessage& m, std::string_view key, T& out) {
  auto v = arg<T>(m, key);
  if (!v) {
    m.responder.reject(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

// The effect assets (amp models, impulses, the calibration cabinet) are factory files of the
// resource root.
std::optional<fs::path> asset_root(const InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  // Without the app state there is no root; the host function receives that as an absent value and
  // decides what to answer.
  if (!state) return std::nullopt;
  return (*state)->services.resource_root;
}

// Runs `work` on a worker thread and answers its result from there.
void off_main(InvokeMessage& m, const char* name, std::function<core::Result<Json>()> work) {
  // The job takes its own copy of the responder, since `m` is a reference that belongs to the
  // running command and the worker may still be busy after the command has returned.
  auto job = [responder = m.responder, work = std::move(work)] { answer_f32(responder, work()); };
  auto thread = core::spawn_thread({name, 0}, job);
  // If no thread can be started, the same job runs right here. The request is still answered, at
  // the price of holding up the calling thread for the length of the load.
  if (!thread) return job();
  // Nobody waits for the worker, so `work` must own everything it uses.
  thread->detach();
}

using Module = std::uint64_t;

}  // namespace

// Fills the table with one handler per command name. Handlers needing the effect state are wrapped
// in fx_command, those working from paths or global meters are plain lambdas, and the loads go
// through off_main. Arguments are read in the order written, which decides the error reported when
// several are bad.
void install_fx_commands(CommandTable& table) {
  table.set("fx_get_routes", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_routes(fx)); }));
  table.set("fx_set_route", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) {
              std::uint64_t stream = 0;
              std::uint8_t route = 0;
              if (take(m, "stream", stream) && take(m, "route", route)) send(m, host::fx_set_route(fx, stream, route));
            }));
  table.set("fx_get_stream_gains",
            fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_stream_gains(fx)); }));
  table.set("fx_set_stream_gain", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) {
              std::uint64_t stream = 0;
              float db = 0;
              if (take(m, "stream", stream) && take(m, "db", db)) send(m, host::fx_set_stream_gain(fx, stream, db));
            }));
  // Needs no FxShared and is therefore not wrapped: it answers even when that state is not
  // managed.
  table.set("fx_get_stream_meters", [](InvokeMessage& m, const CommandContext&) { send(m, host::fx_get_stream_meters()); });
  table.set("fx_get_bypass_states",
            fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_bypass_states(fx)); }));
  table.set("fx_set_bypass", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) {
              Module module = 0;
              bool bypassed = false;
              if (take(m, "module", module) && take(m, "bypassed", bypassed)) send(m, host::fx_set_bypass(fx, module, bypassed));
            }));
  table.set("fx_set_param", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) {
              std::string module, param;
              if (!take(m, "module", module) || !take(m, "param", param)) return;
              // This argument goes through finite_f32_arg and not through take, so its error has
              // to be rejected by hand.
              auto value = finite_f32_arg(m, "value");
              if (!value) return m.responder.reject(value.error());
              send(m, host::fx_set_param(fx, module, param, *value));
            }));
  table.set("fx_set_spectrum_enabled", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) {
              bool on = false;
              if (take(m, "on", on)) send(m, host::fx_set_spectrum_enabled(fx, on));
            }));
  table.set("fx_set_spectrum_smoothing", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) {
              bool on = false;
              if (take(m, "on", on)) send(m, host::fx_set_spectrum_smoothing(fx, on));
            }));
  table.set("fx_get_spectrum", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_spectrum(fx)); }));
  table.set("fx_get_lufs_short",
            fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_lufs_short(fx)); }));
  table.set("fx_get_meters", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_meters(fx)); }));
  // Registers a command whose single argument is a module number. The outer lambda may capture by
  // reference because it is used only inside this function, but the stored handler must hold
  // `body` by value.
  auto module_command = [&](const char* name, Json (*body)(fx::FxShared&, std::uint64_t)) {
    table.set(name, fx_command([body](InvokeMessage& m, fx::FxShared& fx, auto&) {
                Module module = 0;
                // These bodies return plain Json, which converts to a successful result, so such a
                // command is rejected only for missing state or a bad "module".
                if (take(m, "module", module)) send(m, body(fx, module));
              }));
  };
  module_command("fx_get_module_output_gain_db", host::fx_get_module_output_gain_db);
  module_command("fx_calibrate_module", host::fx_calibrate_module);
  module_command("fx_clip_compensate", host::fx_clip_compensate);
  module_command("fx_start_gain_capture", host::fx_start_gain_capture);
  module_command("fx_stop_gain_capture", host::fx_stop_gain_capture);
  module_command("fx_cancel_gain_capture", host::fx_cancel_gain_capture);

  // Loads: the FxShared handle is kept alive by the worker.
  auto load_command = [&](const char* name, const char* thread,
                          core::Result<Json> (*body)(fx::FxShared&, const std::string&)) {
    // fx_command would not do here, as it passes on a bare reference whose handle ends with the
    // command. `thread` is kept as a pointer, so callers must pass text that lives as long as the
    // table, such as a literal.
    table.set(name, [body, thread](InvokeMessage& m, const CommandContext& ctx) {
      auto fx = managed<fx::FxShared>(m, ctx);
      if (!fx) return m.responder.reject(fx.error());
      std::string path;
      if (!take(m, "path", path)) return;
      // The handle and the path are copied into the work, which then needs nothing from `m` or
      // `ctx`.
      off_main(m, thread, [fx = *fx, path, body] { return body(*fx, path); });
    });
  };
  // Both impulse loads use the same thread name, yet every call starts a thread of its own.
  load_command("fx_load_ir", "ir-load", host::fx_load_ir);
  load_command("fx_load_reverb_ir", "ir-load", host::fx_load_reverb_ir);
  // Written out instead of using load_command because this body takes a third argument, the asset
  // root.
  table.set("fx_load_nam", [](InvokeMessage& m, const CommandContext& ctx) {
    auto fx = managed<fx::FxShared>(m, ctx);
    if (!fx) return m.responder.reject(fx.error());
    std::string path;
    if (!take(m, "path", path)) return;
    // The asset root is looked up now, while the capture is built on the command's thread, because
    // `m` and `ctx` are not available to the worker.
    off_main(m, "nam-load", [fx = *fx, path, data = asset_root(m, ctx)] { return host::fx_load_nam(*fx, path, data); });
  });
  // Unlike the loads, unloading runs within the command and is answered before the handler
  // returns.
  table.set("fx_unload_ir", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_unload_ir(fx)); }));
  table.set("fx_unload_reverb_ir",
            fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_unload_reverb_ir(fx)); }));
  table.set("fx_get_reverb_ir_info",
            fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_reverb_ir_info(fx)); }));
  table.set("fx_unload_nam", fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_unload_nam(fx)); }));
  table.set("fx_get_nam_output_gain_db",
            fx_command([](InvokeMessage& m, fx::FxShared& fx, auto&) { send(m, host::fx_get_nam_output_gain_db(fx)); }));

  // The asset lookups here and below depend on the resource root alone, so they work without the
  // effect state.
  table.set("fx_resolve_asset", [](InvokeMessage& m, const CommandContext& ctx) {
    std::string kind, name;
    if (take(m, "kind", kind) && take(m, "name", name)) send(m, host::fx_resolve_asset(asset_root(m, ctx), kind, name));
  });
  table.set("fx_default_reverb_ir_path",
            [](InvokeMessage& m, const CommandContext& ctx) { send(m, host::fx_default_reverb_ir_path(asset_root(m, ctx))); });
  table.set("fx_default_cab_ir_path",
            [](InvokeMessage& m, const CommandContext& ctx) { send(m, host::fx_default_cab_ir_path(asset_root(m, ctx))); });
  table.set("fx_default_nam_path",
            [](InvokeMessage& m, const CommandContext& ctx) { send(m, host::fx_default_nam_path(asset_root(m, ctx))); });
  // Works purely from its arguments, with neither effect state nor asset root.
  table.set("fx_adjacent_path", [](InvokeMessage& m, const CommandContext&) {
    std::string current;
    std::vector<std::string> extensions;
    // Signed, so that the page can ask for a step in either direction.
    std::int32_t delta = 0;
    if (take(m, "current", current) && take(m, "extensions", extensions) && take(m, "delta", delta))
      send(m, host::fx_adjacent_path(current, extensions, delta));
  });
}

}  // namespace velmora::commands
