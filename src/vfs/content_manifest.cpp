/*
 * Gathers factory item identifiers from three JSON sources under the data folder's "updates" and
 * tests whether a folder text names factory content. The sources are read one after another into a
 * single set, each on its own, so a bad one costs only its own identifiers. History manifests must
 * pass the full layout check before an identifier is taken from them, while the other two get
 * lighter checks. The folder test normalises its text first, then looks for a real directory, and
 * last compares the text with the set.
 */
#include "vfs/content_manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json_reader.hpp"

namespace velmora::vfs {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxBookkeepingBytes = std::uint64_t{16} << 20;

// A file that cannot be read, one over the cap and one that does not parse all come back as none,
// so callers need a single check.
std::optional<nlohmann::json> read_json(const fs::path& p, bool reject_duplicates) {
  auto text = core::read_file_capped(p, kMaxBookkeepingBytes);
  if (!text) return std::nullopt;
  core::json::ParseOptions o;
  o.reject_duplicate_keys = reject_duplicates;
  auto doc = core::json::parse(*text, o);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// A negative number or one held as floating point is not unsigned and fails before the range test;
// 4294967295 passes and 4294967296 does not.
bool is_u32(const nlohmann::json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull; }
bool is_u64(const nlohmann::json& v) { return v.is_number_unsigned(); }

// Every required key present with its kind; optional keys absent, null or of their kind.
bool valid_file(const nlohmann::json& f) {
  return f.is_object() && f.contains("path") && f["path"].is_string() && f.contains("size") && is_u64(f["size"]) &&
         f.contains("sha256") && f["sha256"].is_string();
}

bool valid_item(const nlohmann::json& i) {
  if (!i.is_object()) return false;
  static const std::set<std::string> kinds = {"instrument", "drumLane", "instrumentList", "presets"};
  if (!i.contains("id") || !i["id"].is_string()) return false;
  if (!i.contains("kind") || !i["kind"].is_string() || kinds.count(i["kind"].get<std::string>()) == 0) return false;
  if (!i.contains("name") || !i["name"].is_string()) return false;
  if (!i.contains("version") || !is_u32(i["version"])) return false;
  if (!i.contains("sinceContentVersion") || !is_u32(i["sinceContentVersion"])) return false;
  if (!i.contains("files") || !i["files"].is_array()) return false;
  for (const auto& f : i["files"])
    if (!valid_file(f)) return false;
  // These two may be absent or null, but a value of another kind, such as a number, fails the
  // whole item and with it the manifest.
  for (const char* opt : {"pack", "minAppVersion"})
    if (i.contains(opt) && !i[opt].is_null() && !i[opt].is_string()) return false;
  return true;
}

bool valid_manifest(const nlohmann::json& m) {
  if (!m.is_object() || !m.contains("contentVersion") || !is_u32(m["contentVersion"])) return false;
  if (!m.contains("published") || !m["published"].is_string()) return false;
  if (!m.contains("items") || !m["items"].is_array()) return false;
  for (const auto& i : m["items"])
    if (!valid_item(i)) return false;
  return true;
}

}  // namespace

// Uses the same duplicate-key rule and layout check as the history pass of read_factory_items.
bool is_valid_manifest(std::string_view text) {
  core::json::ParseOptions o;
  o.reject_duplicate_keys = true;
  auto doc = core::json::parse(text, o);
  return doc && valid_manifest(*doc);
}

std::set<std::string> read_factory_items(const std::optional<fs::path>& app_data) {
  std::set<std::string> items;
  if (!app_data) return items;
  const fs::path updates = *app_data / "updates";
  if (auto list = read_json(updates / "factory-items.json", false); list && list->is_array()) {
    std::set<std::string> strings;
    // One entry that is not a string discards the whole list: ["a", 5] adds nothing. Collecting
    // into a separate set keeps "a" from slipping through.
    bool all_strings = true;
    for (const auto& v : *list) {
      if (!v.is_string()) all_strings = false;
      else strings.insert(v.get<std::string>());
    }
    if (all_strings) items = std::move(strings);
  }
  std::error_code ec;
  // A missing history folder sets `ec` at construction, so the loop body does not run; a failing
  // increment ends the walk and keeps what was gathered so far.
  for (fs::directory_iterator it(updates / "history", ec), end; !ec && it != end; it.increment(ec)) {
    auto m = read_json(it->path(), true);
    if (!m || !valid_manifest(*m)) continue;
    for (const auto& i : (*m)["items"]) items.insert(i["id"].get<std::string>());
  }
  if (auto state = read_json(updates / "state.json", false); state && state->is_object()) {
    // Only the member names of "items" count as identifiers; their values are not looked at.
    auto it = state->find("items");
    if (it != state->end() && it->is_object())
      for (const auto& [key, value] : it->items()) items.insert(key);
  }
  return items;
}

std::optional<std::string> relative_content_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator: "a/" yields one last empty part, which
  // is dropped, and the loop then ends.
  while (start <= text.size()) {
    const auto sep = text.find_first_of("/\\", start);
    const auto part = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (part == "..") return std::nullopt;
    // Empty and "." parts vanish and both separators become "/", so "a//./b\c" gives "a/b/c".
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_factory_content(std::string_view folder_text, const std::optional<fs::path>& data_audio,
                        const std::set<std::string>& factory_items) {
  if (fs::path(std::string(folder_text)).is_absolute()) return false;
  const auto rel = relative_content_path(folder_text);
  if (!rel) return false;
  std::error_code ec;
  // The error code overload does not throw; a failed lookup counts as no directory and the
  // identifiers decide.
  if (data_audio && fs::is_directory(*data_audio / *rel, ec)) return true;
  const std::string prefix = fmt::format("audio/{}", *rel);
  for (const auto& k : factory_items) {
    // Every prefix starts with "audio/", so this identifier would otherwise match as the parent of
    // any folder.
    if (k == "audio") continue;
    // The added "/" limits matches to whole components: "audio/keys" covers "audio/keys/piano" but
    // not "audio/keys2".
    if (k == prefix || prefix.starts_with(k + "/")) return true;
  }
  return false;
}

}  // namespace velmora::vfs
