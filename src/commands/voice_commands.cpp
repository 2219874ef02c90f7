// Commands over the voice engine: the handler's own setters and articulations, the instrument
// sound switches and per-instrument trims, the loading commands that touch the current tone, the
// voice limit, the playback commands and the synth commands.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/instrument_files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "fx/lufs.hpp"
#include "presets/order_files.hpp"
#include "presets/synth_presets.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/sidecar.hpp"
#include "synth/fx_chain.hpp"
#include "synth/fx_units.hpp"
#include "synth/voice.hpp"
#include "synth_params/synth_params.hpp"
#include "voice_manager/source/tuning.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
namespace vmgr = voice_manager;
namespace loading = sample_loader::loading;
constexpr std::string_view kInstrumentLog = "velmora::commands::instrument";
constexpr std::string_view kSettingsLog = "velmora::voice_manager::settings";
constexpr std::string_view kPlaybackLog = "velmora::commands::playback";
constexpr std::string_view kVoiceLimitLog = "velmora::voice_manager::synth_fx";
constexpr std::string_view kLoadingLog = "velmora::sample_loader::loading";

std::string unknown_tone(std::uint16_t code) { return fmt::format("unknown tone {}", code); }

// The AppState with its voice engine, or the answer's error text.
core::Result<std::shared_ptr<AppState>> voice_state(const InvokeMessage& m, const CommandContext& ctx) {
  // Past these two checks a handler may dereference voices without testing it again.
  auto state = managed<AppState>(m, ctx);
  if (!state) return state;
  if (!(*state)->voices) return core::err("the voice engine is not running");
  return state;
}

// Opens a handler: it declares state_, st and shared in the caller's scope and returns from the
// caller after rejecting. state_ holds a shared pointer, so the AppState outlives the handler's
// use of st and shared. It expands to several statements, so it fits once per scope and not under
// an if without braces.
#define NEED_VOICES(m, ctx)                                 \
  auto state_ = voice_state(m, ctx);                        \
  if (!state_) return (m).responder.reject(state_.error()); \
  AppState& st = **state_;                                  \
  vmgr::VoiceManagerShared& shared = *st.voices

// Declares var as a result, so the value is read as *var. On a decoding error it answers and
// leaves the handler, which is why arguments are read before any state is changed. It expects the
// message to be named m.
#define ARG(var, T, key)                                \
  auto var = arg<T>(m, key);                            \
  if (!var) return m.responder.reject(var.error());

// The same early exit as ARG, for floats, which are read through finite_f32_arg.
#define FINITE_ARG(var, key)                            \
  auto var = finite_f32_arg(m, key);                    \
  if (!var) return m.responder.reject(var.error());

void answer_null(InvokeMessage& m) { m.responder.resolve_json("null"); }

// ---- the handler's own ----

void set_tone(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  const tone::Tone t = tone::tone_from_code(*code);
  core::log::info(kInstrumentLog, "[LOAD] set_tone called: tone={} ({})", *code, tone::tone_debug_name(t));
  {
    // The lock lives only as long as this block; what follows runs with the engine free.
    auto vm = shared.write();
    vm->current_tone = t;
  }
  // The load request and the analysis queue take locks of their own: never while the voice
  // engine is locked, which the audio callback waits on.
  core::log::debug(kSettingsLog, "Tone set to {}", tone::tone_debug_name(t));
  // The synthesiser plays from no samples: its tone has no folder for the loader to load, so it
  // asks for no load (the loader would only warn that the tone maps to no folder), but a load of
  // the instrument it replaces still stops.
  if (st.loader && t.variant() == tone::ToneVariant::SynthEngine) {
    loading::stop_running_load(*st.loader);
  } else if (st.loader) {
    loading::load_progressive(*st.loader, t);
    if (st.analysis_queue) {
      if (auto folder = sample_loader::library_entry::tone_folder_path(st.loader->audio_root, t, *st.loader->library->tones)) {
        // The queue has its own mutex, taken here after the engine's lock is gone. The loop does
        // not stop at the first match, so each queued item of this tone's folder gets the priority
        // -1, and items of other folders keep theirs.
        std::lock_guard lock(st.analysis_queue->mutex);
        for (auto& item : st.analysis_queue->items) {
          if (core::compare_paths(item.folder, *folder) == 0) item.priority = -1;
        }
      }
    }
  }
  answer_null(m);
}

void set_volume(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  FINITE_ARG(db, "volumeDb");
  const float d = std::clamp(*db, -60.0f, 0.0f);
  // Decibels become a linear factor: 0 dB gives 1, -20 dB gives 0.1. The bottom of the range is
  // exact silence instead of the 0.001 the formula would give at -60 dB. Requests above 0 dB were
  // clamped, so the gain never exceeds 1.
  const float gain = *db <= -60.0f ? 0.0f : std::pow(10.0f, d / 20.0f);
  {
    auto vm = shared.write();
    // Only the target is written here; this command does not touch the level in use.
    vm->master_volume_target = gain;
  }
  core::log::debug(kSettingsLog, "Volume set to {} dB (gain: {})", d, gain);
  answer_null(m);
}

void set_master_tune_cents(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  FINITE_ARG(cents, "cents");
  {
    auto vm = shared.write();
    vmgr::set_master_tune_cents(*vm, *cents);
  }
  core::log::debug(kSettingsLog, "[cmd] set_master_tune_cents: {} cents", *cents);
  answer_null(m);
}

void set_gain_variation_enabled(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(enabled, bool, "enabled");
  {
    auto vm = shared.write();
    vm->gain_variation_enabled = *enabled;
  }
  core::log::info(kSettingsLog, "[cmd] set_gain_variation_enabled: {}", *enabled);
  answer_null(m);
}

void set_sustain_mode(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(mode, std::uint8_t, "mode");
  {
    auto vm = shared.write();
    vm->sustain_mode = *mode;
  }
  core::log::debug(kSettingsLog, "Sustain mode set to {}", *mode);
  // The loader keeps the mode in shared state of its own, so both places have to be told. This one
  // is set after the engine's lock is released, and skipped when no loader exists.
  if (st.loader) loading::set_sustain_flag(*st.loader->shared, *mode);
  answer_null(m);
}

void has_palm_mutes(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  std::shared_ptr<vmgr::SampleSource> source;
  {
    auto lock = shared.read();
    // Copying the shared pointer under the lock keeps the source alive after the lock is gone,
    // even if the engine is given another one meanwhile. The query below can then take its time
    // without holding up the engine.
    source = shared.manager.sample_source;
  }
  const bool has = source && source->detect_palm_mutes(tone::tone_from_code(*code));
  m.responder.resolve_json(has ? "true" : "false");
}

void play_muted_string(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  ARG(string_number, std::uint8_t, "stringNum");
  auto velocity = opt_arg<std::uint8_t>(m, "velocity");
  if (!velocity) return m.responder.reject(velocity.error());
  const tone::Tone t = tone::tone_from_code(*code);
  // An Off tone has nothing to play. That counts as success, as do a missing source and a missing
  // sample below: the page gets null, not an error.
  if (t.variant() == tone::ToneVariant::Off) return answer_null(m);
  // The sample is looked up first; the engine is locked only to start it.
  std::shared_ptr<vmgr::SampleSource> source;
  {
    auto lock = shared.read();
    source = shared.manager.sample_source;
  }
  if (!source) return answer_null(m);
  if (auto sample = source->muted_string_sample(t, *string_number)) {
    // Taken only once a sample is in hand, so a string without one never locks the engine for
    // writing. The sample is moved in, and a request without a velocity plays at 80.
    auto vm = shared.write();
    vmgr::play_articulation_sample(*vm, t, std::move(sample), velocity->value_or(80));
  }
  answer_null(m);
}

// ---- instrument sound switches ----

template <class Store>
void flag_setter(InvokeMessage& m, const CommandContext& ctx, const char* key, std::string_view target, const char* name,
                 bool log_before_lock, Store store) {
  NEED_VOICES(m, ctx);
  ARG(value, bool, key);
  // The caller chooses whether the line comes before or after the change. Either way it is written
  // outside the lock, so logging does not lengthen the time the engine is held.
  if (log_before_lock) core::log::info(target, "[cmd] {}: {}", name, *value);
  {
    auto vm = shared.write();
    // The callback runs with the write lock held, so it should do no more than assign the flag.
    store(*vm, *value);
  }
  if (!log_before_lock) core::log::info(target, "[cmd] {}: {}", name, *value);
  answer_null(m);
}

void set_accent_enabled(InvokeMessage& m, const CommandContext& ctx) {
  flag_setter(m, ctx, "enabled", kSettingsLog, "set_accent_enabled", false,
              [](vmgr::VoiceManager& vm, bool v) { vm.accent_enabled = v; });
}
void set_tuning_variation_enabled(InvokeMessage& m, const CommandContext& ctx) {
  flag_setter(m, ctx, "enabled", kSettingsLog, "set_tuning_variation_enabled", false,
              [](vmgr::VoiceManager& vm, bool v) { vm.tuning_variation_enabled = v; });
}
void set_solfege_ah_mode(InvokeMessage& m, const CommandContext& ctx) {
  flag_setter(m, ctx, "enabled", kInstrumentLog, "set_solfege_ah_mode", true,
              [](vmgr::VoiceManager& vm, bool v) { vm.solfege_ah_mode = v; });
}

void set_solfege_key(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(key, std::uint8_t, "key");
  auto vm = shared.write();
  // Clamped, not wrapped: a key of 14 becomes 11, not 2.
  vm->solfege_key = std::min<std::uint8_t>(*key, 11);
  answer_null(m);
}

void set_solfege_alterations(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  // Taken as raw JSON first, because the pairs need a reader of their own.
  auto raw = arg<nlohmann::json>(m, "entries");
  if (!raw) return m.responder.reject(raw.error());
  using Pair = std::pair<std::uint8_t, std::int8_t>;
  // Each entry must be an array of a note (unsigned byte) and an alteration (signed byte). An
  // empty entry fails as length 0 and a single value as length 1. One bad entry fails the whole
  // list, so the stored table is never partly replaced.
  auto pairs = core::json::read_value<std::vector<Pair>>(*raw, [](core::json::Reader& r) {
    return core::json::read_sequence(r, [](core::json::Reader& e) {
      Pair p{};
      const std::string expected = "an array of length 2";
      e.read_array(expected, [&](core::json::ArrayAccess& a) {
        if (!a.next()) throw core::json::invalid_length(0, expected);
        p.first = a.element().read_u8();
        if (!a.next()) throw core::json::invalid_length(1, expected);
        p.second = a.element().read_i8();
      });
      return p;
    });
  });
  // Wrapped by hand with the key and the command name, since this decoding happens outside arg.
  if (!pairs) return m.responder.reject(invalid_args("entries", m.command, pairs.error()));
  std::vector<std::string> shown;
  // The log shows the pairs as sent, before notes are folded to pitch classes and alterations cut
  // to their sign.
  for (const auto& [note, alt] : *pairs) shown.push_back(fmt::format("({}, {})", note, alt));
  core::log::info(kInstrumentLog, "[cmd] set_solfege_alterations: [{}]", fmt::join(shown, ", "));
  // Filled before the lock is taken. Later entries win: (1, 5) followed by (13, -3) both fall on
  // pitch class 1 and leave -1 there.
  std::unordered_map<std::uint8_t, std::int8_t> table;
  // Stored by pitch class, as the voice engine looks alterations up (note mod 12).
  for (const auto& [note, alt] : *pairs)
    table[static_cast<std::uint8_t>(note % 12)] = static_cast<std::int8_t>(alt > 0 ? 1 : alt < 0 ? -1 : 0);
  auto vm = shared.write();
  // Replaces the whole table, so notes not in the list lose their alteration and an empty list
  // clears them all.
  vm->solfege_alterations = std::move(table);
  answer_null(m);
}

void set_tuning(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  FINITE_ARG(threshold, "thresholdCents");
  ARG(system, std::uint8_t, "systemId");
  ARG(anchor, std::uint8_t, "anchorPc");
  // Ids from 1 to 13 pass; anything else becomes 0 instead of an error.
  const std::uint8_t sys = *system >= 1 && *system <= 13 ? *system : 0;
  // Wrapped into one octave: an anchor of 14 becomes 2.
  const std::uint8_t pc = static_cast<std::uint8_t>(*anchor % 12);
  float stored_threshold = 0.0f;
  std::uint8_t stored_system = 0, stored_anchor = 0;
  {
    auto vm = shared.write();
    vmgr::set_tuning(*vm, sys, pc, *threshold > 0.0f ? *threshold : 0.0f);
    // Read back after the call, so the log line shows what the engine holds and not what was asked
    // for. The copies let that line be written after the lock is released.
    stored_threshold = vm->tuning_threshold_cents;
    stored_system = vm->tuning_system;
    stored_anchor = vm->tuning_anchor_pc;
  }
  core::log::debug(kSettingsLog, "[cmd] set_tuning: threshold={} cents, system={}, anchor_pc={}", stored_threshold,
                   vmgr::tuning_system_name(vmgr::tuning_system_from_id(stored_system)), stored_anchor);
  answer_null(m);
}

// The tone's instrument-table record, or "unknown tone {}".
core::Result<tone::ToneInfo> tone_record(std::uint16_t code) {
  // The caller gets a record of its own, which it can keep using for the folder name after the
  // table has changed.
  auto info = tone::clone_tone_info(tone::tone_from_code(code));
  if (!info) return core::err(unknown_tone(code));
  return std::move(*info);
}

void set_instrument_brightness(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  FINITE_ARG(db, "db");
  ARG(persist, bool, "persist");
  // Looked up before anything is stored, so an unknown tone is rejected with the engine unchanged.
  auto info = tone_record(*code);
  if (!info) return m.responder.reject(info.error());
  {
    auto vm = shared.write();
    // The engine keeps the value per tone, limited to 18 dB either way; a tone without an entry
    // gets one here.
    vm->instrument_brightness_db[tone::tone_from_code(*code)] = std::clamp(*db, -18.0f, 18.0f);
  }
  // Without persist the change lives only in the engine. With it the file is written next, after
  // the lock is released; if that fails the page gets the error, but the engine keeps the new
  // value.
  if (!*persist) return answer_null(m);
  auto root = st.find_audio_dir();
  if (!root) return m.responder.reject(root.error());
  auto r = sample_loader::sidecar::write_sidecar_behavior_value(*root / info->folder / "instrument.json", "brightness", *db);
  if (!r) return m.responder.reject(r.error());
  answer_null(m);
}

void set_instrument_gain(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  ARG(slot, std::string, "slot");
  FINITE_ARG(db, "db");
  ARG(persist, bool, "persist");
  auto info = tone_record(*code);
  if (!info) return m.responder.reject(info.error());
  // One slot name leads to two things: the key under which the sidecar file stores the value, and
  // the position of the trim in the engine's array. Both must be known before anything is changed.
  auto key = gain_slot_key(*slot);
  auto index = gain_slot_index(*slot);
  if (!key || !index) return m.responder.reject(fmt::format("unknown gain slot '{}'", *slot));
  // The engine's trim is a factor worked out from the wanted decibels and those already stored in
  // the tone's record, so it is not the plain conversion of the requested value.
  const float factor = gain_slot_factor(*db, stored_slot_gain_db(*info, *slot));
  {
    auto vm = shared.write();
    auto& trims = vm->instrument_gain_slots[tone::tone_from_code(*code)];
    // Setting one trim gives the others a value too: those still unset become 1, which leaves
    // their level as it is. Trims set earlier are kept.
    for (auto& t : trims) {
      if (!t) t = 1.0f;
    }
    trims[*index] = factor;
  }
  if (!*persist) return answer_null(m);
  auto root = st.find_audio_dir();
  if (!root) return m.responder.reject(root.error());
  // The file gets the decibels as requested, not the factor, which depends on the record.
  auto r = sample_loader::sidecar::write_sidecar_behavior_value(*root / info->folder / "instrument.json", *key, *db);
  if (!r) return m.responder.reject(r.error());
  answer_null(m);
}

void set_instrument_reverb(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  FINITE_ARG(wet, "wet");
  FINITE_ARG(decay, "decaySecs");
  FINITE_ARG(brightness, "brightness");
  ARG(persist, bool, "persist");
  const tone::Tone t = tone::tone_from_code(*code);
  auto info = tone_record(*code);
  if (!info) return m.responder.reject(info.error());
  // One decision drives all three places below: the instrument table, the engine's reverb and the
  // sidecar file.
  const ReverbChoice choice = choose_reverb(is_melody_role(*info), *wet, *decay, *brightness);
  // The table is updated before the engine is locked, and whether or not the change is to be
  // persisted.
  store_reverb_in_table(tone::TONE_INFO_TABLE, t, choice, *wet, *decay);
  {
    auto vm = shared.write();
    if (choice.normal) {
      const vmgr::MelodyReverbSettings wanted{*decay, choice.damping};
      // The combs are recomputed only when decay or damping differs from the last applied pair. A
      // request that changes only the wet level skips the loop.
      if (vm->melody_reverb_settings != wanted) {
        auto& reverb = vm->melody_reverb;
        // The floor applies to the feedback only. The remembered settings keep the decay as sent,
        // so repeating a request with a decay of 0 still compares equal and skips the work.
        const float d = std::max(*decay, 0.05f);
        for (auto& comb : reverb.combs) {
          // Worked out for each comb from its own buffer length: a longer delay passes through the
          // feedback less often, so it needs another factor to decay in the same time.
          comb.feedback = synth::freeverb_comb_feedback(comb.buffer.size(), reverb.sample_rate, d);
          comb.damp1 = choice.damping;
          // The two weights of the comb's damping filter must add up to 1, so that damping darkens
          // the tail without changing its level at low frequencies.
          comb.damp2 = 1.0f - choice.damping;
        }
        reverb.damping = choice.damping;
        vm->melody_reverb_settings = wanted;
      }
      vm->melody_reverb_enabled = true;
      vm->melody_reverb_wet = *wet;
    } else {
      // Only the switch is turned off. The remembered settings stay in step with the combs, so
      // enabling the same reverb again needs no recomputation.
      vm->melody_reverb_enabled = false;
    }
  }
  if (!*persist) return answer_null(m);
  auto root = st.find_audio_dir();
  if (!root) return m.responder.reject(root.error());
  auto r = write_sidecar_reverb(*root / info->folder / "instrument.json", choice, *wet, *decay, *brightness);
  if (!r) return m.responder.reject(r.error());
  answer_null(m);
}

// ---- loading and articulations that touch the voice engine ----

void cancel_preloads(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  if (!st.loader) return answer_null(m);
  tone::Tone current;
  {
    auto lock = shared.read();
    // Copied out so that the loader is called with the engine unlocked.
    current = shared.manager.current_tone;
  }
  loading::cancel_preloads(&*st.loader, current);
  answer_null(m);
}

void warm_fret_layers(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  auto slot_text = opt_arg<std::string>(m, "slot");
  if (!slot_text) return m.responder.reject(slot_text.error());
  // Stays empty when the argument is missing or is none of the three names. The layers are still
  // prepared then, but no slot is given the tone.
  std::optional<vmgr::PlaySlot> slot;
  if (*slot_text == "main") slot = vmgr::PlaySlot::Main;
  else if (*slot_text == "bass") slot = vmgr::PlaySlot::Bass;
  else if (*slot_text == "melody") slot = vmgr::PlaySlot::Melody;
  const tone::Tone t = tone::tone_from_code(*code);
  std::shared_ptr<vmgr::SampleSource> source;
  {
    auto lock = shared.read();
    source = shared.manager.sample_source;
    if (source && slot) source->set_slot_tone(*slot, t);
  }
  if (source) {
    // The command answers without waiting for this work. The thread holds its own shared pointer,
    // so the source lives until the preparation ends even if the engine drops it.
    auto thread = core::spawn_thread({"fret-warm", 0}, [source, t] { source->prepare_fret_layers(t); });
    // Nobody joins the thread, so it has to be detached. If it could not be started, the page
    // still gets null.
    if (thread) thread->detach();
  }
  answer_null(m);
}

void set_fret_chord_context(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  ARG(bass, std::uint8_t, "bass");
  ARG(notes, std::vector<std::uint8_t>, "notes");
  auto capo = opt_arg<std::uint8_t>(m, "capo");
  if (!capo) return m.responder.reject(capo.error());
  std::shared_ptr<vmgr::SampleSource> source;
  {
    auto lock = shared.read();
    source = shared.manager.sample_source;
  }
  // An empty list, not null, so the page gets the same shape with or without a source.
  if (!source) return m.responder.resolve_json("[]");
  const tone::Tone t = tone::tone_from_code(*code);
  // The context goes in first, so the list in the answer is asked for with the new chord in place.
  // A missing capo counts as 0.
  source->set_chord_context(t, *bass, *notes, capo->value_or(0));
  answer_ordered(m.responder, nlohmann::ordered_json(source->muted_string_list(t)));
}

void play_slap_mute(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(code, std::uint16_t, "tone");
  const tone::Tone t = tone::tone_from_code(*code);
  if (t.variant() == tone::ToneVariant::Off) return answer_null(m);
  // The voices are read, then the sample looked up unlocked; the engine is locked again only to
  // start it.
  std::shared_ptr<vmgr::SampleSource> source;
  // Used when no note was started recently enough to take a velocity from.
  std::uint8_t velocity = 90;
  {
    auto lock = shared.read();
    const vmgr::VoiceManager& vm = shared.manager;
    source = vm.sample_source;
    // The loudest note started within the last two seconds, whether it still sounds or not.
    velocity = vmgr::loudest_recent_start(vm, vm.now()).value_or(90);
  }
  if (!source) return answer_null(m);
  // The same velocity picks the sample and starts it, so the mute follows the playing it
  // interrupts.
  if (auto sample = source->slap_mute_sample(t, velocity)) {
    auto vm = shared.write();
    vmgr::play_articulation_sample(*vm, t, std::move(sample), velocity);
  }
  answer_null(m);
}

// ---- voice limit and audio check ----

// The readers below hold the shared lock only to copy a figure out (the voice count from the
// small per-slot keys); the log line and the answer are made after it is released, so the audio
// callback never waits on them.
std::size_t voices_in_use(const vmgr::VoiceManagerShared& shared) {
  auto lock = shared.read();
  return vmgr::voices_in_use(shared.manager);
}

void init_audio(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  // The level is tested first because the voice count is an argument: without the test the engine
  // would be locked to count voices even when the line is not logged.
  if (core::log::enabled(core::log::Level::Info, kPlaybackLog))
    core::log::info(kPlaybackLog, "Audio init check - active voices: {}", voices_in_use(shared));
  m.responder.resolve_json("true");
}

void get_max_voices(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  std::uint64_t limit = 0;
  {
    auto lock = shared.read();
    limit = shared.manager.max_voices;
  }
  m.responder.resolve_json(std::to_string(limit));
}

void set_max_voices(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(requested, std::uint64_t, "maxVoices");
  // Out-of-range requests are adjusted, not rejected: 0 gives 4 and 200 gives 64.
  const std::uint64_t limit = std::clamp<std::uint64_t>(*requested, 4, 64);
  // Held to the end, since counting the voices, choosing which to fade and changing the limit must
  // see the same slots.
  auto vm = shared.write();
  const std::uint64_t old = vm->max_voices;
  if (limit == old) return answer_null(m);
  core::log::info(kVoiceLimitLog, "Changing max voices from {} to {}", old, limit);
  if (limit < old) {
    // Slot indices, not voices: sorting them gives the order of removal while the voices stay
    // where they are.
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < vm->voice_slots.size(); ++i) {
      if (vm->voice_slots[i].kind != vmgr::kFree) active.push_back(i);
    }
    // Also guards the subtraction in the loop below, which is unsigned and would wrap to a huge
    // count if fewer voices than the limit were active.
    if (active.size() > limit) {
      // Released voices first, then held ones; older starts first within each.
      std::stable_sort(active.begin(), active.end(), [&](std::size_t a, std::size_t b) {
        const auto& va = vm->voice_slots[a];
        const auto& vb = vm->voice_slots[b];
        if ((va.released != 0) != (vb.released != 0)) return va.released != 0;
        return va.started_at < vb.started_at;
      });
      // 50 ms in output samples, 2400 at 48 kHz, and at least one.
      const float fade = std::max(1.0f, 0.05f * vm->output_rate);
      for (std::size_t k = 0; k < active.size() - limit; ++k) {
        auto& v = vm->voice_slots[active[k]];
        // A synth voice gets a forced release of 5 ms counted at its own sample rate, 240 samples
        // at 48 kHz. A sample voice gets the longer fade, merged with one that may already be
        // running. Neither is cut off here, which would click.
        if (v.is_synth()) vmgr::force_synth_release(v.synth, 0.005f * v.synth.sample_rate);
        else vmgr::merge_fade(v.fade_out, fade);
      }
    }
    // Set before the call below, which gets only the manager and so has to find the new limit in
    // it.
    vm->max_voices = limit;
    vmgr::apply_max_voices(*vm);
  } else {
    // Raising only adds room: every sounding voice keeps its slot.
    if (vm->voice_slots.size() < limit) vm->voice_slots.resize(limit);
    // Follows the resize, so that the per-slot keys used for counting cover the added slots.
    vmgr::sync_voice_keys(*vm);
    // Room for as many further retired voices as the new limit, so that adding them does not
    // reallocate the list.
    vm->retired_voices.reserve(vm->retired_voices.size() + limit);
    vm->max_voices = limit;
  }
  core::log::info(kVoiceLimitLog, "Max voices now set to {}", limit);
  answer_null(m);
}

// ---- playback ----

void current_tone_has_pedal_down(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  std::shared_ptr<vmgr::SampleSource> source;
  tone::Tone current;
  {
    auto lock = shared.read();
    // Source and tone are read under one lock, so they belong together; the question itself is
    // asked after it.
    source = shared.manager.sample_source;
    current = shared.manager.current_tone;
  }
  const bool has = source && source->has_pedal_down(current);
  m.responder.resolve_json(has ? "true" : "false");
}

// The tone and the sample source are read and the tone's table asked first; the write lock is
// held only to advance the press counter, pick the sample and start the voice.
void play_pedal_down(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  std::shared_ptr<vmgr::SampleSource> source;
  tone::Tone tone;
  bool plain = false;
  {
    auto lock = shared.read();
    source = shared.manager.sample_source;
    tone = shared.manager.current_tone;
    plain = shared.manager.plain_playback;
  }
  // Nothing to play is not an error. These checks also spare the write lock for tones without
  // pedal samples.
  if (plain || !source || !source->has_pedal_down(tone)) return answer_null(m);
  {
    auto vm = shared.write();
    // Asked again, because the engine was unlocked in between. If playback turned plain or the
    // source was exchanged, the press is dropped and does not count.
    if (!vm->plain_playback && vm->sample_source == source) {
      // The sample is picked with the count before this press. The counter moves on even if no
      // sample comes back, so the next press asks with another number.
      const std::uint64_t press = vm->pedal_down_counter++;
      if (auto sample = source->pedal_down_sample(tone, press)) vmgr::start_pedal_down_voice(*vm, tone, std::move(sample));
    }
  }
  answer_null(m);
}

void all_notes_off(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  // Runs before the engine is locked, and only when the service is present, so the callback is
  // free to use the engine itself.
  if (st.services.midi_all_held_notes_off) st.services.midi_all_held_notes_off();
  {
    auto vm = shared.write();
    vmgr::release_all_voices(*vm, true);
  }
  answer_null(m);
}

void release_note_didod(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(notes, std::vector<std::uint8_t>, "notes");
  auto group = opt_arg<std::uint8_t>(m, "voiceGroup");
  if (!group) return m.responder.reject(group.error());
  // A missing group means group 0, so voices of other groups are not touched.
  const std::uint8_t g = group->value_or(0);
  auto vm = shared.write();
  for (std::uint8_t note : *notes) {
    for (auto& v : vm->voice_slots) {
      // Marks every matching sample voice, since one note can sound in several slots. Synth voices
      // and pedal samples are passed over even when the number matches, and a note that is not
      // sounding matches nothing.
      if (v.is_sample() && v.note == note && v.group == g && !v.pedal_down) v.loop_released = 1;
    }
  }
  answer_null(m);
}

// ---- synth ----

std::uint8_t role_index(const std::optional<std::uint8_t>& role) { return std::min<std::uint8_t>(role.value_or(0), 2); }

void answer_params(InvokeMessage& m, const synth_params::SynthParams& params) {
  // Turning the parameters into text can fail, so the callers that use this may still reject after
  // their work is done.
  auto text = synth_params::synth_params_response(params);
  if (!text) return m.responder.reject(text.error());
  m.responder.resolve_json(*text);
}

// The noise clip a parameter set names, loaded (when it changes) before the lock is taken.
void sync_noise_clip(AppState& st, const synth_params::SynthParams& params) {
  if (!st.services.synth_presets_dir) return;
  // Gets the shared engine and not a locked manager, so it must be called with no lock held.
  vmgr::sync_noise_sample(*st.voices, params, *st.services.synth_presets_dir / "_samples");
}

void load_synth_preset(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(name, std::string, "name");
  auto role = opt_arg<std::uint8_t>(m, "role");
  if (!role) return m.responder.reject(role.error());
  if (!st.services.synth_presets_dir) return m.responder.reject("no synth presets folder");
  // Read and checked in full before the engine is touched: a missing or broken preset leaves the
  // current sound as it was.
  auto preset = presets::read_synth_preset(*st.services.synth_presets_dir, *name, role->value_or(0));
  if (!preset) return m.responder.reject(preset.error());
  sync_noise_clip(st, *preset);
  {
    auto vm = shared.write();
    // A copy goes to the engine because the preset is still needed for the answer, which is then
    // made without going back to the engine.
    vmgr::set_synth_role_params(*vm, role_index(*role), synth_params::clone_synth_params(*preset));
  }
  answer_params(m, *preset);
}

void list_synth_presets(InvokeMessage& m, const CommandContext& ctx) {
  // Takes the state without asking for a voice engine, since listing needs only the presets
  // folder.
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto role_arg = opt_arg<std::uint8_t>(m, "role");
  if (!role_arg) return m.responder.reject(role_arg.error());
  const std::uint8_t role = role_index(*role_arg);
  const auto& dir = (*state)->services.synth_presets_dir;
  if (!dir) return m.responder.reject("no synth presets folder");
  // A listing can write to disk: factory presets and folders are set up first, and the files are
  // read only after all three steps have succeeded.
  if (auto r = presets::create_factory_synth_presets(*dir, role); !r) return m.responder.reject(r.error());
  if (auto r = presets::ensure_synth_presets_dir(*dir); !r) return m.responder.reject(r.error());
  auto folder = presets::ensure_synth_role_dir(*dir, role);
  if (!folder) return m.responder.reject(folder.error());
  // The order file decides the sequence of the names found in the folder.
  auto ordered = presets::read_order_file(*folder, "_order.txt", presets::list_synth_preset_files(*folder));
  std::set<std::string> seen;
  auto out = nlohmann::ordered_json::array();
  for (const auto& name : ordered) {
    // A repeated name keeps its first place: B, A, B is answered as B, A.
    if (!seen.insert(name).second) continue;
    nlohmann::ordered_json e;
    e["name"] = name;
    e["is_factory"] = presets::is_factory_synth_preset(role, name);
    out.push_back(std::move(e));
  }
  answer_ordered(m.responder, out);
}

void set_synth_params(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  // Null when the payload is not JSON; the decoder below is then given a null value to report on.
  const nlohmann::json* args = std::get_if<nlohmann::json>(&m.payload);
  // Only checks that the key can be read. The decoder takes the whole argument object, not this
  // value.
  auto params = arg_value(m, "params", false);
  if (!params) return m.responder.reject(params.error());
  auto decoded = synth_params::deserialize_synth_params(m.command, args ? *args : nlohmann::json());
  if (!decoded) return m.responder.reject(decoded.error());
  auto role = opt_arg<std::uint8_t>(m, "role");
  if (!role) return m.responder.reject(role.error());
  // May have to load a clip, so it comes after all arguments have been accepted and before the
  // lock.
  sync_noise_clip(st, *decoded);
  auto vm = shared.write();
  // Moved, not copied: unlike loading a preset, this command does not send the parameters back.
  vmgr::set_synth_role_params(*vm, role_index(*role), std::move(*decoded));
  answer_null(m);
}

void synth_chord_change(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  {
    auto vm = shared.write();
    vmgr::synth_chord_change_duck(*vm);
  }
  answer_null(m);
}

void get_synth_params(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  auto role = opt_arg<std::uint8_t>(m, "role");
  if (!role) return m.responder.reject(role.error());
  synth_params::SynthParams copy;
  {
    auto lock = shared.read();
    // Cloned under the lock so that a change from another thread cannot mix old and new values;
    // the text is made from the copy afterwards.
    copy = synth_params::clone_synth_params(shared.manager.synth_params[role_index(*role)]);
  }
  answer_params(m, copy);
}

void get_active_voices(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  m.responder.resolve_json(std::to_string(voices_in_use(shared)));
}

void set_synth_harmony(InvokeMessage& m, const CommandContext& ctx) {
  NEED_VOICES(m, ctx);
  ARG(scale, std::uint16_t, "scaleMask");
  ARG(chord, std::uint16_t, "chordMask");
  auto vm = shared.write();
  // Only the low twelve bits are kept: 0x1091 is stored as 0x091. Both masks change under one
  // lock, so the engine never sees a new scale with the old chord.
  vm->scale_mask = static_cast<std::uint16_t>(*scale & 0xFFF);
  vm->chord_mask = static_cast<std::uint16_t>(*chord & 0xFFF);
  answer_null(m);
}

void synth_get_meters(InvokeMessage& m, const CommandContext&) {
  // The meters are reached without the AppState, so this command answers even when no voice engine
  // is running.
  auto values = synth::synth_meters().read_and_take_peak();
  auto out = nlohmann::ordered_json::array();
  for (float v : values) out.push_back(v);
  answer_ordered(m.responder, out, true);
}

}  // namespace

// Plays the parameters into a buffer of its own, measures the loudest short-term loudness and
// returns the decibels that would bring it to -12, limited to 12 either way. A loudness of -18
// gives 6; -30 would need 18 and gets 12. It works on copies only and touches no running engine.
float synth_autotrim_db(const synth_params::SynthParams& params, std::uint8_t role, float rate) {
  // Written as a negated comparison so that a NaN rate is caught along with zero and negative
  // ones.
  if (!(rate > 0.0f)) return 0.0f;
  synth_params::SynthParams copy = synth_params::clone_synth_params(params);
  // The trim already in the parameters must not count, or the result would depend on the previous
  // one.
  copy.auto_gain_db = 0.0f;
  // Role 2 is measured on one low note, role 1 on one higher note and the rest on a three-note
  // chord, whose voices add up to a louder sum.
  std::vector<std::uint8_t> notes = role == 2 ? std::vector<std::uint8_t>{48}
                                    : role == 1 ? std::vector<std::uint8_t>{64}
                                                : std::vector<std::uint8_t>{48, 60, 64};
  // Sized once, so each voice is set up in place and stays there for the whole render.
  std::vector<synth::SynthVoice> voices(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    synth::synth_voice_new(voices[i], notes[i], 100, rate, copy, synth::ExpressionSource{}, i, nullptr, std::nullopt);
  std::unique_ptr<synth::SynthFxChain> chain;
  // Role 2 is measured without the effects chain.
  if (role != 2) {
    chain = synth::synth_fx_chain_new(rate);
    synth::apply_synth_params(*chain, copy);
  }
  fx::LufsMeter meter(rate);
  constexpr std::size_t kBlock = 256;
  std::vector<float> buffer(kBlock * 2);
  // Four and a half seconds in frames: 216000 at 48 kHz, which is 843 full blocks and a last one
  // of 192.
  const std::size_t total = static_cast<std::size_t>(4.5 * rate);
  // Lower than any measurement, so the first figure replaces it; if none comes, it stays infinite
  // and is caught after the loop.
  float loudest = -std::numeric_limits<float>::infinity();
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(kBlock, total - done);
    // The voices add into the buffer, so the previous block has to be cleared first.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    for (auto& v : voices) {
      for (std::size_t f = 0; f < n; ++f) {
        auto s = synth::synth_voice_render(v);
        buffer[2 * f] += s[0];
        buffer[2 * f + 1] += s[1];
      }
    }
    // Runs on the finished mix, after all the voices are in, as effects shared by a whole chord
    // must.
    if (chain) synth::process_synth_fx_chain(*chain, buffer.data(), n);
    // Counts single samples, two for each frame, while the chain above counts frames.
    meter.push(buffer.data(), 2 * n);
    // The meter may have no figure yet in the early blocks, which are then passed over. Taking the
    // maximum means a sound that dies away is judged by its loudest stretch.
    if (auto l = meter.short_term()) loudest = std::max(loudest, *l);
    done += n;
  }
  // No measurement at all is treated like silence, which gets no trim: raising it by 12 dB would
  // only lift noise.
  if (!std::isfinite(loudest)) loudest = -60.0f;
  if (loudest <= -60.0f) return 0.0f;
  return std::clamp(-12.0f - loudest, -12.0f, 12.0f);
}

namespace {

// Asynchronous: the render runs in this task with private copies; the lock is held only to read
// the rate.
void synth_autotrim_db_command(InvokeMessage& m, const CommandContext& ctx) {
  const nlohmann::json* args = std::get_if<nlohmann::json>(&m.payload);
  auto params = arg_value(m, "params", false);
  if (!params) return m.responder.reject(params.error());
  auto decoded = synth_params::deserialize_synth_params(m.command, args ? *args : nlohmann::json());
  if (!decoded) return m.responder.reject(decoded.error());
  auto role = opt_arg<std::uint8_t>(m, "role");
  if (!role) return m.responder.reject(role.error());
  // Comes after the arguments here, so a bad parameter is reported even when the voice engine is
  // not running.
  NEED_VOICES(m, ctx);
  float rate = 0.0f;
  {
    auto lock = shared.read();
    // The engine's own rate, so that the measurement is made at the rate the sound is played at.
    rate = shared.manager.output_rate;
  }
  answer_ordered(m.responder, synth_autotrim_db(*decoded, role->value_or(0), rate), true);
}

}  // namespace

// The names are what the page calls, so renaming one breaks its callers even though this code
// still compiles. A handler missing from this list cannot be reached, since the handlers are local
// to this unit.
void install_voice_commands(CommandTable& table) {
  table.set("set_tone", set_tone);
  table.set("set_volume", set_volume);
  table.set("set_master_tune_cents", set_master_tune_cents);
  table.set("set_gain_variation_enabled", set_gain_variation_enabled);
  table.set("set_sustain_mode", set_sustain_mode);
  table.set("has_palm_mutes", has_palm_mutes);
  table.set("play_muted_string", play_muted_string);
  table.set("set_accent_enabled", set_accent_enabled);
  table.set("set_tuning_variation_enabled", set_tuning_variation_enabled);
  table.set("set_solfege_ah_mode", set_solfege_ah_mode);
  table.set("set_solfege_key", set_solfege_key);
  table.set("set_solfege_alterations", set_solfege_alterations);
  table.set("set_tuning", set_tuning);
  table.set("set_instrument_brightness", set_instrument_brightness);
  table.set("set_instrument_gain", set_instrument_gain);
  table.set("set_instrument_reverb", set_instrument_reverb);
  table.set("cancel_preloads", cancel_preloads);
  table.set("warm_fret_layers", warm_fret_layers);
  table.set("set_fret_chord_context", set_fret_chord_context);
  table.set("play_slap_mute", play_slap_mute);
  table.set("init_audio", init_audio);
  table.set("get_max_voices", get_max_voices);
  table.set("set_max_voices", set_max_voices);
  table.set("current_tone_has_pedal_down", current_tone_has_pedal_down);
  table.set("play_pedal_down", play_pedal_down);
  table.set("all_notes_off", all_notes_off);
  table.set("release_note_didod", release_note_didod);
  table.set("load_synth_preset", load_synth_preset);
  table.set("list_synth_presets", list_synth_presets);
  table.set("set_synth_params", set_synth_params);
  table.set("synth_chord_change", synth_chord_change);
  table.set("get_synth_params", get_synth_params);
  table.set("get_active_voices", get_active_voices);
  table.set("set_synth_harmony", set_synth_harmony);
  table.set("synth_get_meters", synth_get_meters);
  // The handler carries a suffix because the plain name belongs to the function that computes the
  // value.
  table.set("synth_autotrim_db", synth_autotrim_db_command);
}

}  // namespace velmora::commands
