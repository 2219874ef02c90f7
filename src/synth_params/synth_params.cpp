/*
 * Turns JSON values into synth preset records and records back into JSON text. Reading picks a
 * conversion for each field from its C++ type, writing mirrors that choice, and the shared field
 * list fixes key names and order for both directions. The conversions report a bad value by
 * throwing, and the public read functions hand it out as an error result. One word table per
 * enumeration serves both directions. The only lasting state is two record readers, built on first
 * use and constant afterwards.
 */
#include "synth_params/synth_params.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace velmora::synth_params {
namespace {

namespace json = core::json;

// Each field expands to +1, so the assertion compares a sum such as 0 +1 +1 with the constant. A
// field added to the list without raising kSynthParamsFieldCount stops the build here.
#define VELMORA_SP_COUNT(type, key, def) +1
static_assert(0 VELMORA_SYNTH_PARAMS_FIELDS(VELMORA_SP_COUNT) == kSynthParamsFieldCount);
#undef VELMORA_SP_COUNT

// Words of each enumeration by variant number; the last word is also the fallback.
template <class E>
struct EnumWords;
template <>
struct EnumWords<OscWaveform> {
  static constexpr std::array<std::string_view, 4> words{"square", "triangle", "sine", "saw"};
};
template <>
struct EnumWords<SubWaveform> {
  static constexpr std::array<std::string_view, 2> words{"square", "sine"};
};
template <>
struct EnumWords<NoiseType> {
  static constexpr std::array<std::string_view, 2> words{"pink", "white"};
};
template <>
struct EnumWords<LfoShape> {
  // The word "saw" has no slot because enum_from_word takes it as a second spelling of "ramp_up",
  // and a slot holds the one word that is written.
  static constexpr std::array<std::string_view, 7> words{"triangle", "ramp_up", "ramp_down", "square",
                                                         "sh",       "random",  "sine"};
};
template <>
struct EnumWords<FilterType> {
  static constexpr std::array<std::string_view, 6> words{"lp12", "lp48", "hp12", "hp24", "hp48", "lp24"};
};
template <>
struct EnumWords<DistortionStyle> {
  static constexpr std::array<std::string_view, 5> words{"hard", "fold", "crush", "down", "soft"};
};
template <>
struct EnumWords<ModFxMode> {
  static constexpr std::array<std::string_view, 4> words{"chorus2", "flanger", "phaser", "chorus1"};
};

template <class E>
std::string_view enum_word(E v) {
  const auto& w = EnumWords<E>::words;
  // The underlying type is unsigned, so one upper bound check is enough: FilterType 77 lies past
  // the 6 words and gives "lp24".
  auto i = static_cast<std::size_t>(v);
  return i < w.size() ? w[i] : w.back();
}

template <class E>
E enum_from_word(std::string_view word) {
  const auto& w = EnumWords<E>::words;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // The match is exact and case-sensitive, so "LP12" is not "lp12" and ends at the fallback
    // Lp24.
    if (w[i] == word) return static_cast<E>(i);
  }
  // Without this branch "saw" would reach the fallback and become Sine. It is compiled for
  // LfoShape alone; OscWaveform finds "saw" in its own table.
  if constexpr (std::is_same_v<E, LfoShape>) {
    if (word == "saw") return LfoShape::RampUp;
  }
  return static_cast<E>(w.size() - 1);
}

// An enumeration: a string, or an object of exactly one word whose value is null.
template <class E>
E read_enum(json::Reader& r) {
  switch (r.peek_kind()) {
    case json::ValueKind::String:
      return enum_from_word<E>(r.read_string());
    case json::ValueKind::Object: {
      // The callback below either fills this or throws, which the dereference after it relies on.
      std::optional<std::string> word;
      r.read_object("string or map", [&](json::ObjectAccess& o) {
        auto key = o.next_key();
        if (!key) throw json::invalid_value("map", "map with a single key");
        // The value is read before a second key is looked for, so {"sine": 1, "saw": null} fails
        // on the integer and not on the key count.
        o.value().read_unit("unit");
        if (o.next_key()) throw json::invalid_value("map", "map with a single key");
        word = std::move(key);
      });
      return enum_from_word<E>(*word);
    }
    default: {
      // The value is read whole so that the error can name it, as in "integer `2`, expected string
      // or map".
      nlohmann::json v = r.read_any();
      throw json::invalid_type(json::found_value(v), "string or map");
    }
  }
}

// Integers: any number, rounded half away from zero, non-finite to 0, clamped to the type.
template <class I>
I read_rounded(json::Reader& r) {
  // Integer fields are read as doubles first, which is why their type errors say "expected f64".
  double v = r.read_number("f64").as_f64();
  if (!std::isfinite(v)) return 0;
  v = std::round(v);
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  // Clamping comes before the cast because converting an out-of-range double to an integer is
  // undefined in C++. For std::uint8_t, 300 gives 255 and -3 gives 0.
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

const json::RecordReader<SynthEqBand>& band_reader() {
  // The order of these calls is the element order of a band's array form: ["hpf", 80] fills type
  // and freq and leaves the rest at their defaults.
  static const json::RecordReader<SynthEqBand> reader =
      json::RecordReader<SynthEqBand>("struct SynthEqBand", json::RecordOptions{true, true, "fewer elements in array"})
          .field("type", &SynthEqBand::type, [](json::Reader& r) { return r.read_string(); })
          .field("freq", &SynthEqBand::freq, [](json::Reader& r) { return r.read_f32(); })
          .field("gain", &SynthEqBand::gain, [](json::Reader& r) { return r.read_f32(); })
          .field("q", &SynthEqBand::q, [](json::Reader& r) { return r.read_f32(); })
          .field("mode", &SynthEqBand::mode, [](json::Reader& r) { return r.read_string(); })
          .field("channel", &SynthEqBand::channel, [](json::Reader& r) { return r.read_string(); })
          .field("enabled", &SynthEqBand::enabled, [](json::Reader& r) { return r.read_bool(); })
          .field("hidden", &SynthEqBand::hidden, [](json::Reader& r) { return r.read_bool(); });
  return reader;
}

template <class T>
T read_field(json::Reader& r) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool();
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_f32();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string();
  } else if constexpr (std::is_enum_v<T>) {
    return read_enum<T>(r);
  } else if constexpr (std::is_same_v<T, std::vector<SynthEqBand>>) {
    return json::read_sequence(r, [](json::Reader& inner) { return band_reader().read(inner); });
  } else {
    // Every type not named above lands here, so a field of a new non-integer type needs its own
    // branch, here and in to_json.
    return read_rounded<T>(r);
  }
}

const json::RecordReader<SynthParams>& params_reader() {
  static const json::RecordReader<SynthParams> reader = [] {
    json::RecordReader<SynthParams> rr("struct SynthParams",
                                       json::RecordOptions{true, true, "fewer elements in array"});
// The key text is the member name itself, so renaming a member changes the JSON format.
#define VELMORA_SP_READ(type, key, def) \
  rr.field(#key, &SynthParams::key, [](json::Reader& r) { return read_field<type>(r); });
    VELMORA_SYNTH_PARAMS_FIELDS(VELMORA_SP_READ)
#undef VELMORA_SP_READ
    return rr;
  }();
  return reader;
}

template <class T>
nlohmann::ordered_json to_json(const T& v) {
  if constexpr (std::is_enum_v<T>) {
    return std::string(enum_word(v));
  } else if constexpr (std::is_same_v<T, float>) {
    // Widening to double is exact; the F32 option in write_synth_params brings back the short
    // digits, so 0.45f is written as 0.45.
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::vector<SynthEqBand>>) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    // These keys are listed by hand and must match band_reader; a band member left out here would
    // be lost on a round trip.
    for (const auto& b : v) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["type"] = b.type;
      o["freq"] = static_cast<double>(b.freq);
      o["gain"] = static_cast<double>(b.gain);
      o["q"] = static_cast<double>(b.q);
      o["mode"] = b.mode;
      o["channel"] = b.channel;
      o["enabled"] = b.enabled;
      o["hidden"] = b.hidden;
      a.push_back(std::move(o));
    }
    return a;
  } else {
    return v;
  }
}

}  // namespace

std::string_view word_of(OscWaveform v) { return enum_word(v); }
std::string_view word_of(SubWaveform v) { return enum_word(v); }
std::string_view word_of(NoiseType v) { return enum_word(v); }
std::string_view word_of(LfoShape v) { return enum_word(v); }
std::string_view word_of(FilterType v) { return enum_word(v); }
std::string_view word_of(DistortionStyle v) { return enum_word(v); }
std::string_view word_of(ModFxMode v) { return enum_word(v); }

core::Result<SynthParams> read_synth_params(const nlohmann::json& value) {
  return json::read_value<SynthParams>(value, [](json::Reader& r) { return params_reader().read(r); });
}

core::Result<SynthParams> deserialize_synth_params(std::string_view command, const nlohmann::json& args) {
  std::string detail;
  // Arguments that are no object at all get the same missing-key message as an object without the
  // key.
  if (!args.is_object() || !args.contains("params")) {
    detail = fmt::format("command {} missing required key {}", command, "params");
  } else {
    auto read = read_synth_params(args.at("params"));
    if (read) return read;
    detail = std::move(read.error());
  }
  return core::err(fmt::format("invalid args `{}` for command `{}`: {}", "params", command, detail));
}

std::string write_synth_params(const SynthParams& params, WriteStyle style) {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
#define VELMORA_SP_WRITE(type, key, def) doc[#key] = to_json<type>(params.key);
  VELMORA_SYNTH_PARAMS_FIELDS(VELMORA_SP_WRITE)
#undef VELMORA_SP_WRITE
  json::WriteOptions options{style == WriteStyle::Pretty, false, json::FloatWidth::F32, json::kF32Style};
  return json::write(doc, options);
}

core::Result<std::string> synth_params_response(const core::Result<SynthParams>& params) {
  if (!params) return core::err(params.error());
  return write_synth_params(*params, WriteStyle::Compact);
}

SynthParams clone_synth_params(const SynthParams& params) { return params; }

}  // namespace velmora::synth_params
