/*
 * Loads synth presets by name from JSON files and seeds the role folders with built-in ones. A
 * read runs the factory step first, cleans the requested name, picks one file from an ordered list
 * of folders, and checks its size and UTF-8 before parsing, converting and sanitising it. Factory
 * texts pass through the same parser and are written out at the current version. Nothing is
 * remembered between calls, so the folders on disk are looked at afresh each time. Failures travel
 * up as message strings, and the first one ends the read.
 */
#include "presets/synth_presets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "synth/sanitize.hpp"

namespace velmora::presets {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "velmora::synth_presets";
constexpr std::string_view kForAppPresets = "for_app_presets";

// Decodes one UTF-8 code point at `i` (the input is valid UTF-8); returns its length.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte gives the length and the top bits, then each following byte adds six bits. For
  // C3 A9 the lead leaves 3, and 3 * 64 + 41 gives 233.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below and
  // the caller's substr inside the string.
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool has_json_extension(const std::string& file_name, std::string& stem) {
  const auto dot = file_name.rfind('.');
  // A dot at position 0 leaves no stem, so ".json" is not a preset. The last dot decides, so
  // "c.json.bak" has the extension "bak" and is refused.
  if (dot == std::string::npos || dot == 0) return false;
  if (core::to_ascii_lower(file_name.substr(dot + 1)) != "json") return false;
  stem = file_name.substr(0, dot);
  return true;
}

core::Result<std::string> read_preset_text(const fs::path& path) {
  auto bytes = core::read_file_capped(path, kMaxSynthPresetBytes);
  if (!bytes) return core::err(fmt_preset_read_error(bytes.error()));
  // Checked before parsing, so bad bytes are reported as a read error and not as a parse error.
  if (!core::is_valid_utf8(*bytes)) return core::err(fmt_preset_read_error("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Searches one folder: an exact name wins at once, else the first case-insensitive match.
std::optional<fs::path> find_in_folder(const fs::path& folder, const std::string& file_name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  const std::string wanted_lower = core::to_lower(file_name);
  std::optional<fs::path> folded;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (!core::is_valid_utf8(entry)) continue;
    if (entry == file_name) return it->path();
    // A case-insensitive match is only remembered, because an exact name may still follow.
    // Directory order is unspecified, so among several such matches the one picked can vary.
    if (!folded && core::to_lower(entry) == wanted_lower) folded = it->path();
  }
  return folded;
}

core::Result<fs::path> create_dir(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is not an error here, which lets the callers below run this on each read.
  fs::create_directories(dir, ec);
  if (ec) return core::err(ec.message());
  return dir;
}

// Converts the values of a text written before the current format version.
void upgrade_older_text(const nlohmann::json& doc, SynthParams& p) {
  // An explicit chorus_speed wins over the old chorus_rate. The rate is divided by 5 and clamped:
  // 2.5 becomes 0.5 and 7.5 becomes 1.
  if (p.schema_version <= 1 && !doc.contains("chorus_speed") && doc.contains("chorus_rate") &&
      doc.at("chorus_rate").is_number()) {
    const float rate = static_cast<float>(doc.at("chorus_rate").get<double>());
    p.chorus_speed = std::clamp(rate / 5.0f, 0.0f, 1.0f);
  }
  // Turns a linear amount, where the cutoff is multiplied by 1 + a, into a share of the octaves
  // between the cutoff and the range limit on that side. With cutoff 625 and amount 1, h is
  // log2(32) = 5 and x is 2, so the result is 1 / 5 = 0.2.
  const float a = p.filter_env_amount;
  if (a != 0.0f) {
    const float x_cut = std::clamp(p.filter_cutoff, 20.0f, 20000.0f);
    float h = 0.0f;
    float x = 0.0f;
    if (a > 0.0f) {
      h = std::log2(20000.0f / x_cut);
      x = std::max(1.0f + a, 1.17549435e-38f);
    } else {
      h = std::log2(x_cut / 20.0f);
      // The floor stops the sweep at 20 and keeps the logarithm's argument positive for amounts of
      // -1 and below. With cutoff 640 and amount -0.99, x is 0.03125 instead of 0.01, and -5 / 5
      // gives -1.
      x = std::max(1.0f + a, 20.0f / x_cut);
    }
    // A cutoff already at the limit leaves no octaves to sweep; the test on h avoids dividing by
    // zero and gives 0.
    p.filter_env_amount = h > 0.0f ? std::clamp(std::log2(x) / h, -1.0f, 1.0f) : 0.0f;
  }
}

}  // namespace

std::string_view synth_role_folder(std::uint8_t role) {
  return role == 0 ? "chords" : role == 1 ? "melody" : "bass";
}

core::Result<fs::path> ensure_synth_presets_dir(const fs::path& synth_presets_dir) {
  auto made = create_dir(synth_presets_dir);
  if (!made) return core::err(fmt::format("Failed to create synth presets directory: {}", made.error()));
  return made;
}

core::Result<fs::path> ensure_synth_role_dir(const fs::path& synth_presets_dir, std::uint8_t role) {
  auto made = create_dir(synth_presets_dir / synth_role_folder(role));
  if (!made) {
    return core::err(fmt::format("Failed to create {} presets directory: {}", synth_role_folder(role), made.error()));
  }
  return made;
}

std::vector<std::string> list_synth_preset_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string stem;
    // The stem keeps its own case and loses the extension's: "B.JSON" is listed as "B", and a
    // later lookup of "B.json" in a role folder finds the file through the case-insensitive match.
    if (!has_json_extension(it->path().filename().string(), stem)) continue;
    if (!core::is_valid_utf8(stem) || stem.empty() || stem.front() == '_') continue;
    names.push_back(std::move(stem));
  }
  return names;
}

std::string clean_synth_preset_name(std::string_view requested) {
  std::string out;
  for (std::size_t i = 0; i < requested.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(requested, i, cp);
    const std::string_view ch = requested.substr(i, len);
    i += len;
    // The test needs whole code points, since bytes 0x80 to 0x9F also occur inside the encoding of
    // ordinary characters.
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    if (ch.size() == 1 && std::string_view("\"*/:<>?\\|").find(ch[0]) != std::string_view::npos) {
      out.push_back(' ');
      continue;
    }
    // Compares with the output, not the input, so two dots with a dropped control character
    // between them collapse as well.
    if (ch == "." && !out.empty() && out.back() == '.') continue;
    out.append(ch);
  }
  std::string_view view = out;
  // Trimming one kind can expose the other, so both repeat until the length stays the same. "../x"
  // first becomes ". x", then " x", then "x".
  for (;;) {
    const std::string_view trimmed = core::trim(view);
    std::string_view stripped = trimmed;
    while (!stripped.empty() && stripped.front() == '.') stripped.remove_prefix(1);
    while (!stripped.empty() && stripped.back() == '.') stripped.remove_suffix(1);
    if (stripped.size() == view.size()) break;
    view = stripped;
  }
  return std::string(view);
}

std::string fmt_preset_read_error(std::string_view message) { return fmt::format("Failed to read preset: {}", message); }

core::Result<SynthParams> parse_synth_preset(std::string_view text) {
  auto doc = core::json::parse(text);
  if (!doc) return core::err(fmt::format("Failed to parse preset: {}", doc.error()));
  auto read = synth_params::read_synth_params(*doc);
  if (!read) return core::err(fmt::format("Failed to parse preset: {}", read.error()));
  SynthParams p = std::move(*read);
  if (p.schema_version < kSynthPresetSchemaVersion) {
    // A text with neither a version nor a chorus_rate is taken as current, so its
    // filter_env_amount of 0.5 stays 0.5 instead of being converted.
    const bool current = !doc->is_object() || doc->empty() ||
                         (!doc->contains("schema_version") && !doc->contains("chorus_rate"));
    if (current) {
      p.schema_version = kSynthPresetSchemaVersion;
    } else {
      // Changes the values but not schema_version, which stays as it was read.
      upgrade_older_text(*doc, p);
    }
  }
  // Runs after the conversion, which therefore works on the values as read and clamps the cutoff
  // itself.
  synth::sanitize_synth_params(p);
  return p;
}

core::Result<SynthParams> read_synth_preset(const fs::path& synth_presets_dir, std::string_view name,
                                            std::uint8_t role) {
  // Comes before the name is even looked at, so a factory file that cannot be written fails the
  // read of other presets of the role too.
  if (auto made = create_factory_synth_presets(synth_presets_dir, role); !made) return core::err(made.error());
  const std::string cleaned = clean_synth_preset_name(name);
  if (cleaned.empty()) return core::err(fmt::format("'{}' is not a usable preset name", name));
  const std::string file_name = cleaned + ".json";

  if (role == 0) {
    (void)create_dir(synth_presets_dir);
    const fs::path provided_dir = synth_presets_dir / kForAppPresets;
    // If this folder cannot be created, the lookup goes on with the role folder instead of
    // failing.
    if (create_dir(provided_dir)) {
      const fs::path provided = provided_dir / file_name;
      std::error_code ec;
      // The link itself is examined, so a dangling link counts as present. Once an entry exists
      // here, its read or parse error is final and the role folder is not tried.
      if (fs::symlink_status(provided, ec).type() != fs::file_type::not_found && !ec) {
        auto text = read_preset_text(provided);
        if (!text) return core::err(text.error());
        return parse_synth_preset(*text);
      }
    }
  }

  auto root = ensure_synth_presets_dir(synth_presets_dir);
  if (!root) return core::err(root.error());
  auto role_dir = ensure_synth_role_dir(*root, role);
  if (!role_dir) return core::err(role_dir.error());
  // The order is the priority: a case-insensitive match in the role's own folder beats an exact
  // one in "chords".
  std::vector<fs::path> folders{*role_dir};
  if (role != 0) {
    auto chords = ensure_synth_role_dir(*root, 0);
    if (!chords) return core::err(chords.error());
    folders.push_back(*chords);
  }
  for (const auto& folder : folders) {
    if (auto found = find_in_folder(folder, file_name)) {
      auto text = read_preset_text(*found);
      if (!text) return core::err(text.error());
      return parse_synth_preset(*text);
    }
  }
  return core::err(fmt::format("Preset '{}' not found in {}", name, synth_role_folder(role)));
}

std::string synth_preset_file_text(const SynthParams& params) {
  return synth_params::write_synth_params(params, synth_params::WriteStyle::Pretty);
}

bool is_factory_synth_preset(std::uint8_t role, std::string_view name) {
  const auto table = factory_synth_presets(role);
  // Covers the whole table, including chords entries for which no file is created.
  return std::any_of(table.begin(), table.end(), [&](const FactorySynthPreset& e) { return e.name == name; });
}

core::Result<void> create_factory_synth_presets(const fs::path& synth_presets_dir, std::uint8_t role) {
  auto root = ensure_synth_presets_dir(synth_presets_dir);
  if (!root) return core::err(root.error());
  auto role_dir = ensure_synth_role_dir(*root, role);
  if (!role_dir) return core::err(role_dir.error());

  for (const FactorySynthPreset& entry : factory_synth_presets(role)) {
    if (role == 0 && entry.name != "pluck 1" && entry.name != "mellow 1" && entry.name != "pad 1") continue;
    const fs::path target = *role_dir / fmt::format("{}.json", entry.name);
    std::error_code ec;
    // A status that cannot be determined also differs from not_found, so in doubt the entry is
    // left as it is.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;

    SynthParams record;
    if (auto parsed = parse_synth_preset(entry.text)) {
      record = std::move(*parsed);
    } else {
      // A table text that does not parse still yields a file, made from a default record.
      record.schema_version = kSynthPresetSchemaVersion;
    }
    SynthParams copy = synth_params::clone_synth_params(record);
    // The default record has not been through parse_synth_preset, so it gets its sanitising here.
    synth::sanitize_synth_params(copy);
    // Parsing can leave an older version number on values already converted; without this line,
    // the next read would convert them a second time.
    copy.schema_version = kSynthPresetSchemaVersion;
    // Created complete or not at all: a kill mid-write must not leave an empty preset that later
    // runs take for an existing one.
    auto written = core::create_file_atomically(target, synth_preset_file_text(copy));
    // The walk stops here; the files written before stay.
    if (!written) return core::err(fmt::format("Failed to write preset: {}", written.error()));
    if (!*written) continue;  // appeared meanwhile: never overwritten
    core::log::info(kLogTarget, "Created factory preset [{}]: {}", synth_role_folder(role), entry.name);
  }
  return {};
}

}  // namespace velmora::presets
