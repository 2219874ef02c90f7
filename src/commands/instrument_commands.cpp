// The instrument module's commands over the sample loader, the instrument table and the
// instrument.json files.
#include <fmt/format.h>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/instrument_files.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "note_expression/expression.hpp"
#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/sidecar.hpp"
#include "vfs/sample_listing.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
namespace loading = sample_loader::loading;
constexpr std::string_view kInstrumentLog = "velmora::commands::instrument";

// Shared error text for a tone code that has no tone record, for example "unknown tone 9999".
std::string unknown_tone(std::uint16_t code) { return fmt::format("unknown tone {}", code); }

// The state and arguments are decoded in declared order, and the first failure rejects and
// returns, so exactly one answer goes out. A missing loader is not an error here: there is nothing
// to preload and the page still gets null.
void preload_instrument(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto tone = arg<std::uint16_t>(m, "tone");
  if (!tone) return m.responder.reject(tone.error());
  auto depth = arg<std::uint8_t>(m, "depth");
  if (!depth) return m.responder.reject(depth.error());
  if ((*state)->loader) loading::preload_instrument(&*(*state)->loader, *tone, *depth);
  m.responder.resolve_json("null");
}

// Unlike the preload and approve commands, this one rejects when there is no loader, because an
// estimate has to be computed from the library and the audio root and null would not be a usable
// answer.
void estimate_instrument_ram(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto tone = arg<std::uint16_t>(m, "tone");
  if (!tone) return m.responder.reject(tone.error());
  const auto& loader = (*state)->loader;
  if (!loader) return m.responder.reject("no sample library");
  // The same ram service supplies the figures for the estimate and the policy written beside them,
  // so both parts of the answer come from one source.
  const auto& ram = (*state)->services.ram;
  auto estimate = loading::estimate_tone_ram(*loader->library, loader->audio_root, tone::tone_from_code(*tone), ram);
  answer_ordered(m.responder, loading::ram_estimate_json(estimate, ram.policy));
}

// With no loader the approval is dropped and the answer is still null, so a null answer does not
// tell the page that an approval was recorded.
void approve_instrument_ram(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto tone = arg<std::uint16_t>(m, "tone");
  if (!tone) return m.responder.reject(tone.error());
  if ((*state)->loader) loading::approve_instrument_ram(*(*state)->loader, tone::tone_from_code(*tone));
  m.responder.resolve_json("null");
}

// Switching on asks the loader for a load, while switching off needs only the library it loads
// into. The request is logged before the loader is looked at, so the log shows it even when no
// library is present.
void set_solfege_enabled(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto on = arg<bool>(m, "on");
  if (!on) return m.responder.reject(on.error());
  core::log::info(kInstrumentLog, "[solfege] set_solfege_enabled: {}", *on);
  if (const auto& loader = (*state)->loader) {
    if (*on) loading::request_solfege_load(*loader);
    else loading::unload_solfege(*loader->library);
  }
  m.responder.resolve_json("null");
}

// Answers the muted strings found on disk for a tone and, as a side effect, records them in the
// library. The folder is read again on every call that finds a loader, so the recorded set follows
// what the disk holds now. Without a loader the answer is an empty list and nothing is recorded.
void get_muted_string_availability(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto tone = arg<std::uint16_t>(m, "tone");
  if (!tone) return m.responder.reject(tone.error());
  const auto& loader = (*state)->loader;
  if (!loader) return m.responder.resolve_json("[]");
  const tone::Tone t = tone::tone_from_code(*tone);
  std::vector<std::uint8_t> strings;
  // A tone without a folder leaves the list empty, and that empty list is still stored below,
  // replacing an earlier entry for the tone.
  if (auto folder = sample_loader::library_entry::tone_folder_path(loader->audio_root, t, *loader->library->tones))
    strings = vfs::filemap_muted_strings(*folder);
  {
    // The folder scan is finished before the lock is taken and the block ends before the answer is
    // written, so other users of the library wait only for the assignment.
    std::unique_lock lock(loader->library->lock);
    // The stored set is sorted and free of duplicates, while the answer keeps the order of the
    // scan: a scan giving 3, 1 would store {1, 3} and answer [3,1].
    loader->library->muted_strings[t] = std::set<std::uint8_t>(strings.begin(), strings.end());
  }
  answer_ordered(m.responder, nlohmann::ordered_json(strings));
}

// Hands over the complete list from the page, an empty one included. Codes are converted without
// checking here that a tone record exists for them.
void set_protected_tones(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto codes = arg<std::vector<std::uint16_t>>(m, "tones");
  if (!codes) return m.responder.reject(codes.error());
  std::vector<tone::Tone> tones;
  tones.reserve(codes->size());
  for (auto c : *codes) tones.push_back(tone::tone_from_code(c));
  // The log line must come before the next statement, which moves the vector away.
  core::log::info(kInstrumentLog, "[cmd] set_protected_tones: {}", tone::tone_list_debug_name(tones));
  // The namespace qualifier matters: the loader function has the same name as this command.
  if (const auto& loader = (*state)->loader) loading::set_protected_tones(*loader->shared, std::move(tones));
  m.responder.resolve_json("null");
}

// Takes no managed state: the limit goes straight to the table that expression_table() returns, so
// the command works without a sample library.
void set_mpe_bend_limit(InvokeMessage& m, const CommandContext&) {
  auto semis = arg<float>(m, "semis");
  if (!semis) return m.responder.reject(semis.error());
  note_expression::expression_table().set_mpe_bend_limit(*semis);
  m.responder.resolve_json("null");
}

// The instrument's folder and its parsed instrument.json (none when unreadable), or the error of
// an unknown tone or a library root that cannot be found.
struct InstrumentDoc {
  tone::ToneInfo info;
  fs::path folder;
  std::optional<nlohmann::json> document;
};
// Unknown tones and a missing root are errors, but an instrument.json that cannot be read or
// parsed only leaves document empty, so callers can fall back to defaults.
core::Result<InstrumentDoc> instrument_doc(const AppState& state, std::uint16_t code) {
  auto info = tone::clone_tone_info(tone::tone_from_code(code));
  if (!info) return core::err(unknown_tone(code));
  auto root = state.find_audio_dir();
  if (!root) return tl::unexpected(root.error());
  InstrumentDoc d;
  // The folder is built from info before the next line moves info into the result.
  d.folder = *root / info->folder;
  d.info = std::move(*info);
  if (auto text = sample_loader::sidecar::read_whole(d.folder / "instrument.json")) {
    if (auto doc = sample_loader::sidecar::parse_document(*text)) d.document = std::move(*doc);
  }
  return d;
}

// An instrument without a usable document gets the StoredReverb defaults: wet 0, decay 1.1 s,
// brightness 0.42. The isMelody flag comes from the tone record, not from the file.
void get_instrument_reverb(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto tone = arg<std::uint16_t>(m, "tone");
  if (!tone) return m.responder.reject(tone.error());
  auto doc = instrument_doc(**state, *tone);
  if (!doc) return m.responder.reject(doc.error());
  StoredReverb r = doc->document ? stored_reverb(*doc->document) : StoredReverb{};
  nlohmann::ordered_json out;
  out["wet"] = r.wet;
  out["decaySecs"] = r.decay_secs;
  out["brightness"] = r.brightness;
  out["isMelody"] = is_melody_role(doc->info);
  answer_ordered(m.responder, out, true);
}

// Combines two sources: the gains come from the behavior object in instrument.json, and the has
// flags come from scanning the sample folders, so a gain can be reported for a layer that has no
// samples.
void get_instrument_gains(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto tone = arg<std::uint16_t>(m, "tone");
  if (!tone) return m.responder.reject(tone.error());
  auto doc = instrument_doc(**state, *tone);
  if (!doc) return m.responder.reject(doc.error());
  // Points into doc->document, so doc must stay alive and unchanged while the lambda below is in
  // use.
  const nlohmann::json* behavior = nullptr;
  if (doc->document && doc->document->is_object()) {
    auto it = doc->document->find("behavior");
    if (it != doc->document->end()) behavior = &*it;
  }
  // A missing behavior object, a missing key and a value that is not a number all read as 0.
  auto number = [&](const char* key) -> double {
    if (!behavior || !behavior->is_object()) return 0.0;
    auto it = behavior->find(key);
    return it != behavior->end() && it->is_number() ? it->get<double>() : 0.0;
  };
  namespace samples = sample_loader::instrument_samples;
  samples::SampleTags tags;
  samples::scan_sample_tags(doc->folder, tags);
  // Subfolders are looked at only when the top folder yielded no tag at all; a single tag found
  // there is enough to skip them.
  if (tags == samples::SampleTags{}) {
    for (const auto& sub : vfs::list_sample_subfolders(doc->folder)) {
      // The listing may include the folder itself, which has already been scanned.
      if (sub != doc->folder) samples::scan_sample_tags(sub, tags);
    }
  }
  // Muted strings may sit in the subfolder x. It is scanned into a separate object so that only
  // its muted-string flag is taken over and its other tags cannot affect the answer.
  if (!tags.muted_strings) {
    samples::SampleTags x;
    samples::scan_sample_tags(doc->folder / "x", x);
    tags.muted_strings = x.muted_strings;
  }
  nlohmann::ordered_json out;
  for (const char* key : {"gain", "gain1", "gain3", "gain4", "releaseGain", "muteGain"})
    out[key] = static_cast<float>(number(key));
  out["hasDyn1"] = tags.dyn1;
  out["hasDyn3"] = tags.dyn3;
  out["hasDyn4"] = tags.dyn4;
  out["hasRelease"] = tags.rel;
  out["hasMute"] = tags.muted_strings;
  // Written with the float widths of their values: the six gains as 32-bit floats, brightness as
  // a double; a float that overflowed is not finite and is written as null.
  std::string text = core::json::write(out, {false, false, core::json::FloatWidth::F32, core::json::kF64Style});
  // This is brightness directly under behavior, with 0 when absent, not the reverb's own
  // brightness that the reverb command reports with a default of 0.42.
  const double brightness = number("brightness");
  // Insert brightness after muteGain.
  const std::string marker = ",\"hasDyn1\"";
  // The marker has to be present, since find would otherwise return npos and insert would throw.
  // It is there because hasDyn1 is set right after the gains and ordered_json keeps insertion
  // order, so renaming or moving that key means changing the marker too.
  text.insert(text.find(marker), ",\"brightness\":" + core::json::format_f64(brightness));
  m.responder.resolve_json(text);
}

}  // namespace

// Replaces the placeholder bodies the table was built with. CommandTable::set installs nothing for
// a name that is not listed, so these strings must match the listed names exactly.
void install_instrument_commands(CommandTable& table) {
  table.set("preload_instrument", preload_instrument);
  table.set("estimate_instrument_ram", estimate_instrument_ram);
  table.set("approve_instrument_ram", approve_instrument_ram);
  table.set("set_solfege_enabled", set_solfege_enabled);
  table.set("get_muted_string_availability", get_muted_string_availability);
  table.set("set_protected_tones", set_protected_tones);
  table.set("set_mpe_bend_limit", set_mpe_bend_limit);
  table.set("get_instrument_reverb", get_instrument_reverb);
  table.set("get_instrument_gains", get_instrument_gains);
}

}  // namespace velmora::commands
