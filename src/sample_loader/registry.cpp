/*
 * Turns the instrument sidecars of a library root into a map from tone to ToneInfo.
 * build_registry_from_disk takes the listed folders in order, parses each sidecar and fills one
 * record from it, asking resolve_reverb for the reverb fields and patchy_release_coverage for the
 * release suppression when the sidecar leaves that open. A folder whose sidecar cannot be read or
 * parsed adds no record and does not stop the rest.
 */
#include "sample_loader/registry.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/instrument_kind.hpp"
#include "sample_loader/sample_metadata.hpp"
#include "vfs/access.hpp"

namespace velmora::sample_loader::registry {

using tone::InstrumentType;
using tone::MelodyReverb;
using tone::ReleaseTailSize;
using tone::ToneInfo;
using sidecar::quoted;

namespace {

std::string word(std::string_view text) { return core::to_ascii_lower(core::trim(text)); }

// Both limits are inclusive: 0.7 is still Short, 0.71 and 1.5 are Medium, 1.51 is Large. Callers
// first test for a decay above zero, because zero means off and not a short tail.
ReleaseTailSize size_of_decay(float d) {
  if (d <= 0.7f) return ReleaseTailSize::Short;
  if (d <= 1.5f) return ReleaseTailSize::Medium;
  return ReleaseTailSize::Large;
}

// Applies when the sidecar gives no usable reverb setting. Only the first five characters count,
// so "synths" and "synth_custom" get no release tail, while "guitars" gets one at the default
// Short size.
ResolvedReverb default_rule(std::string_view category) {
  ResolvedReverb r;
  r.release_reverb_on = category.substr(0, 5) != "synth";
  return r;
}

}  // namespace

// Sources are tried in a fixed order: the reverb block, then release_reverb, then the category
// rule. A reverb block settles the matter alone; even an unknown mode goes straight to the
// category rule, and release_reverb is not looked at.
ResolvedReverb resolve_reverb(const sidecar::SidecarBehavior& b, std::string_view category) {
  ResolvedReverb r;
  if (b.reverb) {
    const auto& rv = *b.reverb;
    const std::string mode = word(rv.mode.value_or(""));
    if (mode == "off" || mode == "none") return r;
    if (mode == "normal") {
      if (category == "melody") {
        MelodyReverb m;
        m.decay_secs = rv.decay_secs ? std::max(*rv.decay_secs, 0.05f) : 1.8f;
        m.wet = std::clamp(rv.wet.value_or(0.25f), 0.0f, 4.0f);
        // Damping is the inverse of brightness: the default brightness of 0.42 gives 0.58, and a
        // brightness above 1 gives 0.
        m.damping = 1.0f - std::clamp(rv.brightness.value_or(0.42f), 0.0f, 1.0f);
        r.melody_reverb = m;
      }
      return r;
    }
    if (mode == "releaseonly") {
      // A decay time beats a size word: 2.0 with size "short" gives Large. A zero or negative
      // decay leaves the tail off.
      if (rv.decay_secs) {
        const float d = *rv.decay_secs;
        if (d > 0.0f) r.release_reverb_on = true, r.release_reverb_size = size_of_decay(d);
        return r;
      }
      if (!rv.size) {
        r.release_reverb_on = true;
        return r;
      }
      const std::string size = word(*rv.size);
      if (size.empty() || size == "off" || size == "none") return r;
      r.release_reverb_on = true;
      if (size == "med" || size == "medium") r.release_reverb_size = ReleaseTailSize::Medium;
      else if (size == "long" || size == "large") r.release_reverb_size = ReleaseTailSize::Large;
      return r;
    }
    return default_rule(category);
  }
  if (b.release_reverb) {
    if (const float* d = std::get_if<float>(&*b.release_reverb)) {
      if (*d > 0.0f) r.release_reverb_on = true, r.release_reverb_size = size_of_decay(*d);
      return r;
    }
    const std::string w = word(std::get<std::string>(*b.release_reverb));
    if (w.empty() || w == "off" || w == "none") return r;
    r.release_reverb_on = true;
    // Other words keep the default Short size. That includes "large", which is a size word only
    // inside the reverb block.
    if (w == "med" || w == "medium") r.release_reverb_size = ReleaseTailSize::Medium;
    else if (w == "long") r.release_reverb_size = ReleaseTailSize::Large;
    return r;
  }
  return default_rule(category);
}

bool patchy_release_coverage(const fs::path& folder, const fs::path& relative) {
  const auto meta = sample_metadata::load_folder_sample_meta(folder);
  // A folder marked skip_folder is not judged sample by sample, so it never counts as patchy.
  if (meta->skip_folder) return false;
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return false;
  bool covered = false, uncovered = false;
  for (const auto& e : *entries) {
    if (!e.is_file) continue;
    const std::string name = e.path.filename().native();
    if (!core::is_valid_utf8(name) || !discovery::is_audio_file(e.path)) continue;
    // Release recordings are not notes that need a release point, so counting them would make a
    // fully covered folder look patchy.
    if (core::to_lower(name).find("_rel") != std::string::npos) continue;
    // samples.json names its entries by stem (the decoder looks stems up); a key holding the
    // whole file name is honoured too.
    const auto* rec = sample_metadata::find_sample_meta(*meta, name);
    if (!rec) rec = sample_metadata::find_sample_meta(*meta, e.path.stem().native());
    if (rec && rec->release_point) covered = true;
    else uncovered = true;
  }
  // Both kinds must occur: 060_C4 with a release point beside 062_D4 without one is patchy, but a
  // folder where all or none have one is not.
  if (covered && uncovered) {
    core::log::info(kLogTarget, "[instrument-load] {}: auto-suppressing chord-change release (patchy release_point coverage)",
                    relative.native());
    return true;
  }
  return false;
}

tone::ToneInfoMap build_registry_from_disk(const fs::path& root, const std::vector<fs::path>& folders,
                                                bool second_location, sidecar::PassReport* report) {
  tone::ToneInfoMap map;
  for (const auto& rel : folders) {
    const fs::path file = root / rel / sidecar::kSidecarName;
    auto bytes = sidecar::read_whole(file);
    // A listed folder without a readable sidecar is passed over silently; only a parse failure
    // produces a warning.
    if (!bytes) continue;
    auto parsed = sidecar::parse_sidecar(*bytes);
    if (!parsed) {
      sidecar::report_warning(report, kLogTarget,
                              fmt::format("[discovery] bad instrument.json at {}: {}", quoted(file), parsed.error()));
      continue;
    }
    const sidecar::SidecarFile& s = *parsed;
    const sidecar::SidecarBehavior& b = s.behavior;
    const std::string category = discovery::instrument_category(rel);
    ToneInfo info;
    const ResolvedReverb reverb = resolve_reverb(b, category);
    info.release_reverb_on = reverb.release_reverb_on;
    info.release_reverb_size = reverb.release_reverb_size;
    info.melody_reverb = reverb.melody_reverb;
    // An explicit setting wins, false included, and the folder is then not scanned at all.
    info.suppress_release_on_chord_change =
        b.suppress_release_on_chord_change ? *b.suppress_release_on_chord_change
                                           : patchy_release_coverage(root / rel, rel);
    InstrumentType kind = s.type ? tone::parse_instrument_type(*s.type) : InstrumentType::Unknown;
    // A missing type and an unrecognised one are treated alike: the kind then comes from the
    // category and folder name.
    if (kind == InstrumentType::Unknown) kind = instrument_kind::instrument_kind_from_name(category, rel);
    info.kind = kind;
    info.folder = second_location ? root / rel : rel;
    info.category = category;
    info.slide_style = b.slide_style;
    info.layer_gain_db = {b.gain1, b.gain2, b.gain3, b.gain4};
    info.layer_pan = {b.pan1, b.pan2, b.pan3, b.pan4};
    info.min_hold_ms_low = b.min_hold_ms_low;
    info.min_hold_ms_high = b.min_hold_ms_high;
    info.bend_range_semis = b.bend_range_semis;
    info.mpe_press_db = b.mpe.press_db;
    if (b.layer_split_partner) info.layer_split_partner = tone::tone_from_code(*b.layer_split_partner);
    info.gain_db = b.gain;
    info.release_gain = b.release_gain;
    info.mute_gain = b.mute_gain;
    info.brightness = b.brightness;
    info.vary_tune_cents = b.vary_tune_cents;
    info.piano_family = b.piano_family;
    info.tail_not_smooth = b.tail_not_smooth;
    info.supports_pedal_down = b.supports_pedal_down;
    info.uses_phrase_start_dyn1 = b.uses_phrase_start_dyn1;
    info.dyn1_staccato = b.dyn1_staccato;
    info.sustain_common_tones_on_chord_change = b.sustain_common_tones_on_chord_change;
    info.extend_didod = b.extend_didod;
    info.swell = b.swell;
    info.mpe_glide = b.mpe.glide;
    info.mpe_slide = b.mpe.slide;
    info.mpe_press = b.mpe.press;
    info.mpe_lift = b.mpe.lift;
    info.hammer_ons = b.hammer_ons;
    // The record is moved into the map here, so every field has to be set before this line.
    map.insert_or_assign(tone::tone_from_code(s.tone_code), std::move(info));
  }
  return map;
}

}  // namespace velmora::sample_loader::registry
