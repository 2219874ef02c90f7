/*
 * Puts the gain that would bring a folder's peak to full scale into its instrument.json as
 * maxGain. write_max_gain reads the file under the folder lock, turns the peak into decibels and
 * asks max_gain_new_text for the new content. That first tries a line edit, which keeps the file's
 * own layout, and accepts it only if parsing the old and new texts shows exactly the intended
 * change. Otherwise the parsed document is edited and written out afresh. No returned text means
 * nothing to write, with a problem text when that is worth reporting.
 */
#include "tools/tailprobe/max_gain.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/folder_lock.hpp"
#include "tools/common/write_failures.hpp"
#include "tools/common/instrument_options.hpp"

namespace velmora::tools::tailprobe {
namespace fs = std::filesystem;

namespace {

// The quotes are part of the key, so "gain" does not match a longer name. Neither the colon nor
// the nesting is looked at, and a key further along the line is missed, which is why the edit is
// verified by parsing.
bool key_line(std::string_view line, std::string_view quoted_key) {
  const std::string_view t = core::trim_start(line);
  return t.substr(0, quoted_key.size()) == quoted_key;
}

std::string_view indent_of(std::string_view line) { return line.substr(0, line.size() - core::trim_start(line).size()); }

bool ends_with_comma(std::string_view line) {
  const std::string_view t = core::trim_end(line);
  return !t.empty() && t.back() == ',';
}

// Sets each maxGain at any depth and does not descend into the value it replaces. `found` is never
// cleared here, so the caller must start it at false.
void set_all_max_gain(nlohmann::json& v, const nlohmann::json& value, bool& found) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "maxGain") {
        it.value() = value;
        found = true;
      } else {
        set_all_max_gain(it.value(), value, found);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) set_all_max_gain(e, value, found);
  }
}

// Depth first, with an object tested before its children. The pointer refers into `v` and lets the
// caller edit the document in place.
nlohmann::json* first_object_with(nlohmann::json& v, const char* key) {
  if (v.is_object()) {
    if (v.contains(key)) return &v;
    for (auto& [k, child] : v.items())
      if (auto* hit = first_object_with(child, key)) return hit;
  } else if (v.is_array()) {
    for (auto& e : v)
      if (auto* hit = first_object_with(e, key)) return hit;
  }
  return nullptr;
}

// True when `now` is `before` with exactly one added "maxGain" member equal to `value`, in an
// object accepted by `place` (given the old object and the key under which it sits).
bool one_added_key(const nlohmann::json& before, const nlohmann::json& now, const nlohmann::json& value,
                   GainEdit kind, const std::string& parent_key, int& added) {
  if (before.is_object() && now.is_object()) {
    // Members present on both sides are compared recursively; a member found only in `now` must be
    // the added maxGain in an accepted place.
    for (auto it = now.begin(); it != now.end(); ++it) {
      auto old = before.find(it.key());
      if (old == before.end()) {
        if (it.key() != "maxGain" || it.value() != value) return false;
        const bool placed = kind == GainEdit::AfterGain ? before.contains("gain") : parent_key == "behavior";
        if (!placed) return false;
        ++added;
      } else if (!one_added_key(*old, it.value(), value, kind, it.key(), added)) {
        return false;
      }
    }
    // The loop above cannot see a member that was lost, so the old keys are checked against the
    // new object as well.
    for (auto it = before.begin(); it != before.end(); ++it)
      if (!now.contains(it.key())) return false;
    return true;
  }
  if (before.is_array() && now.is_array()) {
    if (before.size() != now.size()) return false;
    // Array elements get an empty parent key, so an object inside an array under "behavior" does
    // not count as the behavior object itself.
    for (std::size_t i = 0; i < before.size(); ++i)
      if (!one_added_key(before[i], now[i], value, kind, std::string(), added)) return false;
    return true;
  }
  return before == now;
}

}  // namespace

// Decibels from the peak up to full scale, rounded to a tenth: 0.5 gives 6.0206, then 60 / 10 =
// 6.0. A peak above 1 gives a negative gain. Zero would give infinity, so the caller filters it
// out.
float max_gain_for_peak(float peak) { return std::round(-20.0f * std::log10(peak) * 10.0f) / 10.0f; }

// Whole numbers are written without a fraction, so 6.0 becomes 6, and the negative zero from a
// peak of 1 becomes 0. Otherwise fmt prints the shortest text that gives the same float, such as
// 3.1.
std::string max_gain_value_text(float g) {
  if (std::fabs(g - std::trunc(g)) < 1e-6f) return fmt::format("{}", static_cast<long long>(std::round(g)));
  return fmt::format("{}", g);
}

// Works on lines without parsing. An existing maxGain line is replaced; failing that, a line is
// inserted after the first "gain" line, or else after the first "behavior" line. With none of
// these the kind stays None and the text stays empty.
LineEdit edit_max_gain_lines(std::string_view text, std::string_view value) {
  std::vector<std::string_view> lines;
  const bool final_lf = !text.empty() && text.back() == '\n';
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    // The carriage return of a CRLF ending is dropped and the lines are joined with LF alone, so
    // such a text differs from its edit even when the value was already right.
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }

  LineEdit edit;
  std::vector<std::string> result;
  bool has_max = false;
  for (auto l : lines) has_max = has_max || key_line(l, "\"maxGain\"");
  if (has_max) {
    edit.kind = GainEdit::Replace;
    // Every matching line is rebuilt from its indentation, the new value and its trailing comma.
    // Other members on the same line would be lost, and the comparison in max_gain_new_text then
    // rejects the edit.
    for (auto l : lines) {
      if (key_line(l, "\"maxGain\""))
        result.push_back(fmt::format("{}\"maxGain\": {}{}", indent_of(l), value, ends_with_comma(l) ? "," : ""));
      else
        result.emplace_back(l);
    }
  } else {
    // lines.size() stands for not found, and both loops stop as soon as it changes. A "gain" line
    // therefore wins over a "behavior" line that comes earlier in the file.
    std::size_t where = lines.size();
    for (std::size_t i = 0; i < lines.size() && where == lines.size(); ++i)
      if (key_line(lines[i], "\"gain\"")) {
        where = i;
        edit.kind = GainEdit::AfterGain;
      }
    for (std::size_t i = 0; i < lines.size() && where == lines.size(); ++i)
      if (key_line(lines[i], "\"behavior\"")) {
        where = i;
        edit.kind = GainEdit::AfterBehavior;
      }
    if (edit.kind == GainEdit::None) return edit;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      result.emplace_back(lines[i]);
      if (i == where) {
        // A sibling of "gain" takes the same indentation, a child of "behavior" two spaces more.
        // The comma assumes another member follows; after a last "gain" or inside an empty object
        // the result does not parse, and the caller falls back to the document edit.
        const std::string indent = edit.kind == GainEdit::AfterGain ? std::string(indent_of(lines[i]))
                                                                     : fmt::format("{}  ", indent_of(lines[i]));
        result.push_back(fmt::format("{}\"maxGain\": {},", indent, value));
      }
    }
  }
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i) edit.text += '\n';
    edit.text += result[i];
  }
  if (final_lf) edit.text += '\n';
  return edit;
}

std::optional<std::string> max_gain_new_text(std::string_view text, float gain, std::string& problem) {
  const std::string value = max_gain_value_text(gain);
  const LineEdit edit = edit_max_gain_lines(text, value);
  // The kind is tested first because an edit of kind None has an empty text, which would equal an
  // empty input.
  if (edit.kind != GainEdit::None && edit.text == text) return std::nullopt;

  auto before = core::json::parse(text);
  if (!before) {
    problem = fmt::format("instrument.json does not parse: {}", before.error());
    return std::nullopt;
  }
  // Reading the printed text back keeps whole gains as integers and makes 3.1 the double 3.1, not
  // the slightly different widened float, so it equals what parsing the edited text gives.
  const nlohmann::json value_json = value.find('.') == std::string::npos
                                        ? nlohmann::json(std::strtoll(value.c_str(), nullptr, 10))
                                        : nlohmann::json(std::strtod(value.c_str(), nullptr));
  if (auto now = edit.kind == GainEdit::None ? core::Result<nlohmann::json>(core::err("no line edit"))
                                             : core::json::parse(edit.text)) {
    // Equality with a copy in which all maxGain members were set proves that the line edit reached
    // each of them and changed nothing else.
    if (edit.kind == GainEdit::Replace) {
      nlohmann::json expected = *before;
      bool found = false;
      set_all_max_gain(expected, value_json, found);
      if (found && *now == expected) return edit.text;
    } else {
      int added = 0;
      if (one_added_key(*before, *now, value_json, edit.kind, std::string(), added) && added == 1) return edit.text;
    }
  }

  // No key line to edit (a file on one compact line, say) or the line edit did not give the
  // intended document: edit the parsed one instead.
  nlohmann::json doc = *before;
  // Same order of preference as the line edit: existing maxGain members, then the first object
  // with "gain", then "behavior", here accepted only as an object at the top level.
  bool found = false;
  set_all_max_gain(doc, value_json, found);
  if (!found) {
    if (auto* holder = first_object_with(doc, "gain")) {
      (*holder)["maxGain"] = value_json;
    } else if (doc.is_object() && doc.contains("behavior") && doc["behavior"].is_object()) {
      doc["behavior"]["maxGain"] = value_json;
    } else {
      // A file with no "gain" and no "behavior" anywhere takes no maxGain; that is only worth
      // reporting when a line edit was tried and failed.
      if (edit.kind != GainEdit::None) problem = "no place for maxGain in instrument.json";
      return std::nullopt;
    }
  }
  // An unchanged document is not written, so a compact file that already holds the right value
  // keeps its layout.
  if (doc == *before) return std::nullopt;
  std::string rewritten = core::json::write(doc, core::json::kPrettyFile);
  if (rewritten == text) return std::nullopt;
  return rewritten;
}

void write_max_gain(const fs::path& folder, float peak, bool dry_run) {
  // Silence has no finite gain to full scale, so zero, negative and non-finite peaks leave the
  // file alone.
  if (!std::isfinite(peak) || peak <= 0.0f) return;
  const fs::path path = folder / "instrument.json";
  // The read, the edit and the write are one step under the folder's lock, which the program's
  // writers of instrument.json take too: an edit of theirs is never lost to this one.
  std::optional<SamplesJsonLock> lock;
  if (!dry_run) {
    auto locked = SamplesJsonLock::acquire(folder);
    if (!locked) {
      errln("  ERROR writing maxGain to {}: {}\n", path.string(), locked.error());
      return;
    }
    // The optional lives until the function returns, so the lock covers the read below as well as
    // the write at the end.
    lock.emplace(std::move(*locked));
  }
  auto text = core::read_file_capped(path, kMaxInstrumentJsonBytes);
  if (!text || !core::is_valid_utf8(*text)) return;
  const float gain = max_gain_for_peak(peak);
  std::string problem;
  auto new_text = max_gain_new_text(*text, gain, problem);
  if (!new_text) {
    if (!problem.empty()) errln("  ERROR writing maxGain to {}: {}\n", path.string(), problem);
    return;
  }
  // Reached only when the text would change, so a dry run says nothing about a folder whose
  // maxGain is already right.
  if (dry_run) {
    out("    {} -> maxGain={} (peak {:.3f})\n", core::utf8_lossy(folder.string()), gain, peak);
    return;
  }
  // The failure is recorded as well as printed, since the run goes on and its exit status must
  // still tell of it.
  if (auto written = core::write_file_atomically(path, *new_text); !written) {
    note_failed_write();
    errln("  ERROR writing maxGain to {}: {}\n", path.string(), written.error());
  }
}

}  // namespace velmora::tools::tailprobe
