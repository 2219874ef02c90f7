#pragma once
// Menu order files: "_order.txt" in the library's role and category folders and in the effect and
// synth preset folders, "__order.txt" in the user, song and app preset folders. One line syntax
// for both: blank lines, "#" comment lines, and entry lines whose name is the trimmed text before
// any "//" note, without a final ".txt". The reader orders a list of names by a file; the writer
// creates and repairs a library folder's "_order.txt" (new entries added, vanished ones dropped,
// descriptions refreshed) and writes only when the text changes.
//
// Plain functions on the caller's thread; nothing is cached between calls.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::presets {

namespace fs = std::filesystem;

/// Text of the header comment of a created order file (after "# ").
extern const std::string_view ORDER_FILE_HEADER;

inline constexpr std::string_view kOrderFileName = "_order.txt";
inline constexpr std::string_view kPresetOrderFileName = "__order.txt";

/// How a preferred order of names is applied by `write_order_file`.
struct OrderPreference {
  enum class Kind { NoPreference, UnlessReordered, Forced };
  Kind kind = Kind::NoPreference;
  std::vector<std::string> names;

  static OrderPreference none() { return {}; }
  static OrderPreference unless_reordered(std::vector<std::string> n) { return {Kind::UnlessReordered, std::move(n)}; }
  static OrderPreference forced(std::vector<std::string> n) { return {Kind::Forced, std::move(n)}; }
};

/// Reads a key of a folder's credits file ("_credit.txt"); none when absent. The credits format
/// belongs to the command layer, which hands its reader in.
using CreditFieldReader = std::function<std::optional<std::string>(const fs::path& folder, std::string_view key)>;

/// The lines of an order file's text: split at LF, a CR before the LF dropped; a last line
/// without LF counts, an empty text has none.
std::vector<std::string> split_order_lines(std::string_view text);

/// The entry name of one line, or none for blank, comment and "//…" lines.
std::optional<std::string> parse_order_line(std::string_view line);

/// True when `name` can stand as an entry line and read back as itself: not empty, no white space
/// at either end, no leading "#", no "//", no ".txt" ending in any letter case, no line break.
bool is_order_entry_name(std::string_view name);

/// `names` ordered by the order file `folder`/`file_name`: the names the file lists, in its
/// order and once each, then the others sorted by lowercase. Never fails, writes nothing.
std::vector<std::string> read_order_file(const fs::path& folder, std::string_view file_name,
                                         const std::vector<std::string>& names);

/// The first line of the DESCRIPTION of `folder`/`name`'s credits, trimmed; none when empty.
std::optional<std::string> read_credit_description(const fs::path& folder, std::string_view name,
                                                   const CreditFieldReader& credits);

/// The text of one new entry: "name\n", followed by "# description\n" when there is one.
std::string format_order_entry(const fs::path& folder, std::string_view name, const CreditFieldReader& credits);

/// The current header line in place of an older header (same first sentence, ASCII case
/// ignored); any other line unchanged.
std::string refresh_order_header_line(std::string_view line);

/// `current` rearranged by `preferred`: the preferred names present in `current` first, in
/// preferred order, then the rest of `current` in its order.
std::vector<std::string> merge_order_entries(const std::vector<std::string>& current,
                                             const std::vector<std::string>& preferred);

/// Stable sort by full Unicode lowercase form, compared byte by byte.
void sort_by_lowercase(std::vector<std::string>& names);

/// Creates or repairs `folder`/_order.txt for `entries` and answers them in the order the file
/// now lists them. Entries whose names an order line cannot carry are kept out of the file (logged
/// once per run) and answered after the others. Write failures are logged; the call never fails.
std::vector<std::string> write_order_file(const fs::path& folder, const std::vector<std::string>& entries,
                                          const OrderPreference& preference, const CreditFieldReader& credits = {});

/// One built-in entry of a category list: its name and its note.
struct BuiltinEntry {
  std::string name;
  std::string note;
};

/// "name // note\n" when `notes` has a pair of that name (the first), else "name\n".
std::string format_noted_entry(const std::vector<BuiltinEntry>& notes, std::string_view name);

/// Creates or repairs a category list file (the role folders' "_order.txt") for `entries` plus the
/// built-in entries, which are placed after the last "synth…" entry when missing.
void write_category_order_file(const fs::path& file, const std::vector<std::string>& entries,
                               const std::vector<BuiltinEntry>& builtins);

}  // namespace velmora::presets
