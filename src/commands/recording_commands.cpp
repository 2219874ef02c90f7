/*
 * Registers the handlers that start, stop, finalize and cancel an audio take, and gives the JSON
 * reader a way to decode stem labels. The handlers share one RecordingState and one
 * RecordingContext by shared_ptr. A start must come before a stop, which commits a pass from the
 * session in the state; a stop with looping true keeps that session, so finalize or cancel can
 * follow.
 */
#include "commands/recording_commands.hpp"

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/invoke_handler.hpp"
#include "core/log.hpp"

namespace velmora::core::json {
// Lets `opt_arg<audio::StemLabels>` below decode the labels object. C++ wants an explicit
// specialisation declared before the first use that would instantiate it, so this block has to
// stay above the handlers.
template <>
struct Read<velmora::audio::StemLabels> {
  static velmora::audio::StemLabels read(Reader& r) {
    using velmora::audio::StemLabels;
    static const RecordReader<StemLabels> kLabels = RecordReader<StemLabels>("struct StemLabels")
                                                        .field("main", &StemLabels::main)
                                                        .field("melody", &StemLabels::melody)
                                                        .field("bass", &StemLabels::bass)
                                                        .field("drums", &StemLabels::drums);
    return kLabels.read(r);
  }
};
}  // namespace velmora::core::json

namespace velmora::commands {
namespace {

constexpr std::string_view kSystemLog = "velmora::commands::system";
using platform::shell::InvokeMessage;

}  // namespace

void install_recording_commands(CommandTable& table, std::shared_ptr<audio::RecordingState> state,
                                std::shared_ptr<audio::RecordingContext> ctx) {
  table.set("start_audio_recording", [state, ctx](InvokeMessage& m, const CommandContext&) {
    auto take_id = arg<std::string>(m, "takeId");
    if (!take_id) return m.responder.reject(take_id.error());
    auto stems = arg<std::vector<std::string>>(m, "stems");  // must be given; every take records the master stem
    if (!stems) return m.responder.reject(stems.error());
    auto armed = opt_arg<bool>(m, "armed");
    if (!armed) return m.responder.reject(armed.error());
    if (auto r = audio::start_take(*state, *ctx, *take_id, armed->value_or(false)); !r) return m.responder.reject(r.error());
    m.responder.resolve_json("null");
  });

  table.set("stop_audio_recording", [state, ctx](InvokeMessage& m, const CommandContext&) {
    audio::CommitOptions o;
    // Everything is decoded before the tap or the session is touched, so a bad argument such as
    // bpm -1 leaves the take as it was and a corrected stop can still commit it.
    auto bpm = opt_arg<std::uint32_t>(m, "bpm");
    if (!bpm) return m.responder.reject(bpm.error());
    auto labels = opt_arg<audio::StemLabels>(m, "labels");
    if (!labels) return m.responder.reject(labels.error());
    auto midi = opt_arg<std::vector<std::uint8_t>>(m, "midiBytes");
    if (!midi) return m.responder.reject(midi.error());
    auto looping = arg<bool>(m, "looping");
    if (!looping) return m.responder.reject(looping.error());
    auto chords = opt_arg<std::vector<std::string>>(m, "chords");
    if (!chords) return m.responder.reject(chords.error());
    auto trim = opt_arg<double>(m, "trimToMs");
    if (!trim) return m.responder.reject(trim.error());
    o.bpm = *bpm;
    o.labels = labels->value_or(audio::StemLabels{});
    o.midi = std::move(*midi);
    o.looping = *looping;
    o.chords = chords->value_or(std::vector<std::string>{});
    o.trim_ms = *trim;

    // Comes ahead of the session check, so the tap is cleared even by a stop that is then refused.
    audio::clear_take_tap(*ctx);
    std::unique_lock lock(state->mutex);
    if (!state->session) return m.responder.reject("no active audio recording");
    auto summary = audio::commit_main_pass(*state->session, o);
    // The slot is emptied after a stop without looping, whether or not the commit succeeded.
    // `summary` is read further down, past this reset and the unlock, so it must own its data and
    // not point into the session.
    if (!o.looping) state->session.reset();
    lock.unlock();
    if (!summary) return m.responder.reject(fmt::format("commit main pass: {}", summary.error()));
    core::log::info(kSystemLog, "[rec] main pass committed: {}", summary->take_id);
    answer_ordered(m.responder, audio::take_summary_json(*summary));
  });

  table.set("finalize_audio_take", [state, ctx](InvokeMessage& m, const CommandContext&) {
    auto name = arg<std::string>(m, "name");
    if (!name) return m.responder.reject(name.error());
    auto drop = opt_arg<std::vector<std::string>>(m, "drop");
    if (!drop) return m.responder.reject(drop.error());
    auto r = audio::finalize_take(*state, *ctx, *name, drop->value_or(std::vector<std::string>{}));
    if (!r) return m.responder.reject(r.error());
    // Two layers: the Result was checked above, and the optional inside is empty when there was
    // nothing to finalize, which answers null rather than an error.
    m.responder.resolve(*r ? nlohmann::json(**r) : nlohmann::json(nullptr));
  });

  table.set("cancel_audio_recording", [state, ctx](InvokeMessage& m, const CommandContext&) {
    // cancel_take reports nothing back, so a cancel with no take answers null as well.
    audio::cancel_take(*state, *ctx);
    m.responder.resolve_json("null");
  });
}

}  // namespace velmora::commands
