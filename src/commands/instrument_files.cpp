/*
 * Translates between the reverb and gain settings in instrument.json, the records of the
 * instrument table and the numbers used for playback. A reverb change is first turned into a
 * ReverbChoice, which the table update and the sidecar write then both take, so the two agree on
 * the mode. Reading goes the other way and fills in defaults for whatever the file lacks. The gain
 * functions share one set of slot names, so a new slot has to be added to the key, index and
 * stored-gain lookups together.
 */
#include "commands/instrument_files.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::commands {
namespace {

namespace sidecar = sample_loader::sidecar;

// Scale 10 keeps one decimal: 1.26 becomes 12.6, rounds to 13 and gives 1.3.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

// Integers count as numbers too. A missing key and a value of another type look the same to the
// caller, which then applies its own default.
std::optional<float> number_of(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

}  // namespace

// Each level is checked to be an object before it is searched, and any failure returns the
// defaults as they stand.
StoredReverb stored_reverb(const nlohmann::json& document) {
  StoredReverb r;
  if (!document.is_object()) return r;
  auto behavior = document.find("behavior");
  if (behavior == document.end() || !behavior->is_object()) return r;
  auto reverb = behavior->find("reverb");
  if (reverb == behavior->end() || !reverb->is_object() || reverb->empty()) return r;
  auto mode = reverb->find("mode");
  // The stored wet counts only in normal mode, compared without regard to case. With mode
  // "releaseOnly" and wet 0.3 the result is 0; with "Normal" and no wet it is 0.25.
  if (mode != reverb->end() && mode->is_string() && core::to_lower(mode->get<std::string>()) == "normal")
    r.wet = number_of(*reverb, "wet").value_or(0.25f);
  if (auto decay = number_of(*reverb, "decaySecs")) {
    r.decay_secs = *decay;
  } else {
    // The size word is consulted only when decaySecs is not a number. Unknown words keep the
    // default of 1.1 s.
    auto size = reverb->find("size");
    if (size != reverb->end() && size->is_string()) {
      std::string s = core::to_lower(core::trim(size->get<std::string>()));
      if (s == "short") r.decay_secs = 0.4f;
      else if (s == "long" || s == "large") r.decay_secs = 2.0f;
    }
  }
  r.brightness = number_of(*reverb, "brightness").value_or(0.42f);
  return r;
}

// Only a melody tone with wet above 0 gets the normal mode, where size keeps its default;
// otherwise damping stays 0 and the decay picks the size. Brightness 0.42 gives damping 0.58;
// decays of 0.4, 1.1 and 2.0 s give Short, Medium and Large.
ReverbChoice choose_reverb(bool melody_role, float wet, float decay_secs, float brightness) {
  ReverbChoice c;
  if (melody_role && wet > 0.0f) {
    c.normal = true;
    c.damping = std::clamp(1.0f - brightness, 0.0f, 1.0f);
    // The clamp lets NaN through, so a NaN brightness is caught here.
    if (!std::isfinite(c.damping)) c.damping = 0.0f;
    return c;
  }
  const float d = std::max(decay_secs, 0.001f);
  c.size = d <= 0.7f ? tone::ReleaseTailSize::Short : d <= 1.5f ? tone::ReleaseTailSize::Medium : tone::ReleaseTailSize::Large;
  return c;
}

// The two reverbs exclude each other: setting one switches the other off in the same patch, so a
// record does not keep both after a mode change.
bool store_reverb_in_table(tone::ToneInfoTable& table, tone::Tone t, const ReverbChoice& choice, float wet,
                           float decay_secs) {
  return table.patch(t, [&](tone::ToneInfo& info) {
    if (choice.normal) {
      info.melody_reverb = tone::MelodyReverb{decay_secs, wet, choice.damping};
      info.release_reverb_on = false;
      info.release_reverb_size = tone::ReleaseTailSize::Short;
    } else {
      info.melody_reverb.reset();
      info.release_reverb_on = true;
      info.release_reverb_size = choice.size;
    }
  });
}

core::Result<void> write_sidecar_reverb(const std::filesystem::path& path, const ReverbChoice& choice, float wet,
                                        float decay_secs, float brightness) {
  // A value that cannot be written as a number is refused rather than stored as null.
  for (float v : {wet, decay_secs, brightness}) {
    if (!std::isfinite(v)) return core::err("reverb values must be finite numbers");
  }
  nlohmann::ordered_json reverb = nlohmann::ordered_json::object();
  // Wet is written in both modes, yet stored_reverb reads it back as 0 for "releaseOnly".
  reverb["mode"] = choice.normal ? "normal" : "releaseOnly";
  reverb["decaySecs"] = round_to(decay_secs, 10.0);
  reverb["wet"] = round_to(wet, 100.0);
  reverb["brightness"] = round_to(brightness, 100.0);
  return sidecar::write_behavior_members(path, nlohmann::ordered_json{{"reverb", reverb}}, {"releaseReverb"});
}

// These keys are the ones the gains command reads from the behavior object.
std::optional<std::string_view> gain_slot_key(std::string_view slot) {
  if (slot == "main") return "gain";
  if (slot == "dyn1") return "gain1";
  if (slot == "dyn3") return "gain3";
  if (slot == "dyn4") return "gain4";
  if (slot == "release") return "releaseGain";
  if (slot == "mute") return "muteGain";
  return std::nullopt;
}

// Index 2 belongs to dyn2, which has no slot name, so it is not returned.
std::optional<std::size_t> gain_slot_index(std::string_view slot) {
  if (slot == "main") return 0;
  if (slot == "dyn1") return 1;
  if (slot == "dyn3") return 3;
  if (slot == "dyn4") return 4;
  if (slot == "release") return 5;
  if (slot == "mute") return 6;
  return std::nullopt;
}

// Layer gains are indexed from zero, so dyn3 is element 2 here although gain_slot_index gives it
// 3. An unknown slot reads as 0 dB.
float stored_slot_gain_db(const tone::ToneInfo& info, std::string_view slot) {
  if (slot == "main") return info.gain_db;
  if (slot == "dyn1") return info.layer_gain_db[0].value_or(0.0f);
  if (slot == "dyn3") return info.layer_gain_db[2].value_or(0.0f);
  if (slot == "dyn4") return info.layer_gain_db[3].value_or(0.0f);
  if (slot == "release") return info.release_gain;
  if (slot == "mute") return info.mute_gain;
  return 0.0f;
}

// Both values are clamped before subtracting, so the difference can reach 72 dB. A db of 6 over a
// base of 0 gives about 2.0, 40 over 0 is treated as 36 and gives about 63, and equal values give
// 1.
float gain_slot_factor(float db, float base_db) {
  auto c = [](float v) { return std::isfinite(v) ? std::clamp(v, -36.0f, 36.0f) : 0.0f; };
  return std::pow(10.0f, (c(db) - c(base_db)) / 20.0f);
}

bool is_melody_role(const tone::ToneInfo& info) { return info.category == "melody"; }

}  // namespace velmora::commands
