/*
 * Reads, edits and writes a folder's samples.json, an object that holds one object of keys per
 * sample stem. Reading sorts the file into missing, too large, damaged or usable, and writing
 * reads it again to decide whether it may be replaced. The setters and the remover change only the
 * object in memory, so nothing reaches the disk until write_samples_json is called. That call
 * writes the whole object without merging, so keys meant to survive must have been loaded first.
 */
#include "tools/common/samples_json.hpp"

#include <cmath>
#include <system_error>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/write_failures.hpp"

namespace velmora::tools {
namespace fs = std::filesystem;

namespace {

// Makes the path to an entry exist. A top level or an entry that is not an object is replaced by
// an empty one, and its old value is lost.
nlohmann::json& entry_for(SamplesObject& object, const std::string& stem) {
  if (!object.is_object()) object = SamplesObject::object();
  auto& entry = object[stem];
  if (!entry.is_object()) entry = nlohmann::json::object();
  return entry;
}

double round_half_away(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

fs::path samples_json_path(const fs::path& folder) { return folder / "samples.json"; }

// Copies the text and drops each comma that has only white space between it and a closing bracket,
// so {"a": [1, 2, ], } becomes {"a": [1, 2 ] }. Strings are tracked so that a comma inside one is
// left alone.
std::string repair_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // An escaped character is copied together with its backslash, or the quote in \" would seem
      // to end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      const std::string_view rest = text.substr(i + 1);
      const std::size_t ws = rest.size() - core::trim_start(rest).size();
      const std::size_t next = i + 1 + ws;
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
        out.append(rest.substr(0, ws));  // the comma is dropped, its white space kept
      } else {
        out.push_back(',');
        out.append(rest.substr(0, ws));
      }
      i = next;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

SamplesRead parse_samples_text(std::string_view text) {
  SamplesRead r;
  auto fail = [&](std::string why) {
    r.object = SamplesObject::object();
    r.damaged = true;
    r.problem = std::move(why);
    return r;
  };
  if (!core::is_valid_utf8(text)) return fail("not valid UTF-8");
  auto parsed = core::json::parse(text);
  if (!parsed) {
    // The repair is tried only after the text as it stands fails to parse, so valid files are
    // never altered. If both attempts fail, the error reported is that of the original text.
    auto repaired = core::json::parse(repair_trailing_commas(text));
    if (!repaired) return fail(parsed.error());
    parsed = std::move(repaired);
  }
  if (!parsed->is_object()) return fail("the top level is not an object");
  r.object = std::move(*parsed);
  return r;
}

SamplesRead read_samples_json_checked(const fs::path& folder) {
  const fs::path path = samples_json_path(folder);
  std::error_code ec;
  // The link itself is tested first, so a samples.json link with no target does not count as a
  // missing file. A missing file is no error and gives an empty result.
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) return SamplesRead{};
  // Too large is kept apart from damaged because the writer treats them differently: it refuses to
  // replace a large file but moves a damaged one aside. A failed size query is passed over, and
  // the capped read then decides.
  if (const auto size = fs::file_size(path, ec); !ec && size > kMaxSamplesJsonBytes) {
    SamplesRead r;
    r.too_large = true;
    r.problem = fmt::format("file too large to read ({} bytes, at most {})", size, kMaxSamplesJsonBytes);
    return r;
  }
  auto text = core::read_file_capped(path, kMaxSamplesJsonBytes);
  if (!text) {
    SamplesRead r;
    r.damaged = true;
    r.problem = text.error();
    return r;
  }
  return parse_samples_text(*text);
}

SamplesObject read_samples_json(const fs::path& folder) { return read_samples_json_checked(folder).object; }

std::string samples_json_text(const SamplesObject& object) {
  return core::json::write(object.is_object() ? object : SamplesObject::object(), core::json::kPrettyFile);
}

core::Result<void> write_samples_json(const fs::path& folder, const SamplesObject& object) {
  const std::string text = samples_json_text(object);
  const fs::path path = samples_json_path(folder);
  // Every failure here leaves the folder without its results: the run's exit status tells it.
  auto failed = [](std::string text) {
    note_failed_write();
    return core::err(std::move(text));
  };
  // The file is read only to learn its state, and its content is not merged into the new text.
  auto current = read_samples_json_checked(folder);
  if (current.too_large) return failed(fmt::format("{} left untouched: {}", path.string(), current.problem));
  if (current.damaged) {
    const fs::path bad = free_bad_copy_path(folder);
    std::error_code ec;
    // The damaged file must be moved before the write below, which would otherwise replace it. If
    // the move fails, nothing is written.
    fs::rename(path, bad, ec);
    if (ec) return failed(fmt::format("cannot keep the unreadable file as {}: {}", bad.string(), ec.message()));
    errln("  ERROR unreadable {} ({}), kept as {}\n", path.string(), current.problem, bad.string());
  }
  auto written = core::write_file_atomically(path, text);
  if (!written) return failed(written.error());
  return written;
}

// Tries samples.json.bad, then .bad.1, .bad.2 and so on, so an earlier bad copy is not
// overwritten.
fs::path free_bad_copy_path(const fs::path& folder) {
  const fs::path base = samples_json_path(folder);
  for (unsigned n = 0;; ++n) {
    fs::path candidate = base;
    candidate += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

void set_entry_integer(SamplesObject& object, const std::string& stem, const std::string& key, std::uint32_t value) {
  entry_for(object, stem)[key] = static_cast<std::uint64_t>(value);
}

void set_entry_number(SamplesObject& object, const std::string& stem, const std::string& key, double value) {
  // JSON has no NaN or infinity. Such a value is ignored, which keeps an older value of the key
  // and creates no entry.
  if (!std::isfinite(value)) return;
  entry_for(object, stem)[key] = value;
}

void set_entry_null(SamplesObject& object, const std::string& stem, const std::string& key) {
  entry_for(object, stem)[key] = nullptr;
}

void set_entry_string(SamplesObject& object, const std::string& stem, const std::string& key, const std::string& value) {
  entry_for(object, stem)[key] = value;
}

void set_entry_dips(SamplesObject& object, const std::string& stem, const std::vector<std::pair<double, double>>& dips) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [a, b] : dips) {
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    // The first number keeps one decimal and the second two: 12.34 becomes 12.3 and 0.256 becomes
    // 0.26.
    const double ra = round_half_away(a, 10.0), rb = round_half_away(b, 100.0);
    nlohmann::json pair = nlohmann::json::array();
    // A finite number can still overflow when scaled, as 1e308 * 10 does, and is then stored as
    // null.
    pair.push_back(std::isfinite(ra) ? nlohmann::json(ra) : nlohmann::json(nullptr));
    pair.push_back(std::isfinite(rb) ? nlohmann::json(rb) : nlohmann::json(nullptr));
    list.push_back(std::move(pair));
  }
  // An empty list is stored as well and replaces the dips of an earlier run.
  entry_for(object, stem)["loop_dips"] = std::move(list);
}

void remove_entry_key(SamplesObject& object, const std::string& stem, const std::string& key) {
  if (!object.is_object()) return;
  auto it = object.find(stem);
  if (it == object.end() || !it->is_object()) return;
  it->erase(key);
  // An entry left without keys is removed, so no empty object stays behind for the stem.
  if (it->empty()) object.erase(it);
}

bool is_nonneg_integer(const nlohmann::json& v) {
  // The JSON library keeps signed and unsigned integers as separate types, so both are accepted,
  // but a float such as 5.0 is not.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::optional<std::uint32_t> entry_u32(const SamplesObject& object, const std::string& stem, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(stem);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  auto v = it->find(key);
  if (v == it->end() || !is_nonneg_integer(*v)) return std::nullopt;
  const auto u = v->get<std::uint64_t>();
  // A value above 4294967295 gives none, since the cast would wrap 4294967296 to 0.
  if (u > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(u);
}

}  // namespace velmora::tools
