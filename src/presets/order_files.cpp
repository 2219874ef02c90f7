/*
 * Reads menu order files into lists of names and repairs such files against a given set of
 * entries. Text is split into lines and parse_order_line takes the name from each; the reader
 * matches those names to the wanted ones. The two writers pass existing lines through
 * walk_existing, append what is missing, join the lines and write when the result differs from the
 * text read. One writer applies a preferred order and credit descriptions, the other inserts
 * built-in entries with notes. Names that would not read back as themselves are set aside before
 * either writer builds its text.
 */
#include "presets/order_files.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "vfs/quoted.hpp"

namespace velmora::presets {

// refresh_order_header_line recognises an older header by its first sentence, up to the first full
// stop. A change to the later sentences therefore reaches existing files at their next repair,
// while a change to the first sentence leaves their old header lines in place.
const std::string_view ORDER_FILE_HEADER =
    "User can reorder this freely to control menu order. Self heals on boot (auto-adds any missing "
    "instruments, descriptions etc). To change an instrument name, change the folder name and optionally "
    "update here too. To change a description, edit the _credit.txt file for that instrument.";

namespace {

constexpr std::string_view kLog = "velmora::preset_order";
// Order files are a few hundred lines; anything far larger is not one.
constexpr std::uint64_t kMaxOrderFileBytes = std::uint64_t{4} << 20;

// The length check must come first: for shorter text `size() - 4` would wrap and substr would
// throw.
bool ends_with_txt_any_case(std::string_view s) {
  return s.size() >= 4 && core::to_ascii_lower(s.substr(s.size() - 4)) == ".txt";
}

// Leading white space is allowed before the "#". A blank line is not a comment, so it ends the run
// of comments that walk_existing attaches to an entry.
bool is_comment_line(std::string_view line) {
  const std::string_view t = core::trim(line);
  return !t.empty() && t.front() == '#';
}

}  // namespace

// "a\r\nb\n" gives "a" and "b": after the last LF `start` equals the size, so no empty line is
// added at the end. A blank line in the middle is kept as an empty string.
std::vector<std::string> split_order_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A CR on a last line without LF stays in the line; parse_order_line trims it away when it
    // reads a name.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

namespace {

// The last line gets an LF too. A file with CRLF line ends or no final LF thus differs from the
// joined text and is rewritten once in this form, after which it compares equal.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Callers get the same nullopt for a missing file as for one that is not valid UTF-8, so both
// count as having no lines.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = core::read_file_capped(path, kMaxOrderFileBytes);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Without a full stop, find gives npos and the whole trimmed text is the sentence.
std::string first_sentence(std::string_view text) {
  text = core::trim(text);
  return std::string(core::trim(text.substr(0, text.find('.'))));
}

// Names an order line cannot carry are logged once per process and kept out of the files.
void log_unwritable_once(const fs::path& folder, const std::string& name) {
  static std::mutex mutex;
  // Keyed by folder and name, so the same name in another folder is logged as well. The mutex
  // guards the set because it outlives the call and is shared by all threads.
  static std::set<std::pair<std::string, std::string>> seen;
  std::lock_guard lock(mutex);
  if (seen.emplace(folder.string(), name).second)
    core::log::warn(kLog, "Entry {} in {} cannot be written to an order file; it is listed unordered",
                    vfs::quoted_form(name), vfs::quoted_form(folder));
}

// The error ends here: callers still answer with the order they tried to write, even if the file
// kept its old text.
void write_or_log(const fs::path& path, const std::string& text, std::string_view verb) {
  if (auto r = core::write_file_atomically(path, text); !r)
    core::log::warn(kLog, "Failed to {} {}: {}", verb, vfs::quoted_form(path), r.error());
}

// The entries of `lines`: (index, name) for each line that has an entry name.
struct Walked {
  std::vector<std::string> out;  // output lines
  // Names of the retained entries in file order. The writers add new entries here and to `out`
  // together, so both describe the same list.
  std::vector<std::string> kept;
  // Names already placed. After the walk the writers keep inserting into it, which finds the
  // entries the file lacks and drops repeated ones in the same step.
  std::unordered_set<std::string> taken;
  // Comment lines by entry name, filled by write_order_file for use when it rearranges the blocks.
  std::unordered_map<std::string, std::vector<std::string>> comments;
};

// Walks the lines of an existing file: head lines refreshed, unknown and duplicate entries dropped
// with their attached comments. `keep_entry` writes one retained entry (its line and comments).
template <class KeepEntry>
Walked walk_existing(const std::vector<std::string>& lines, const std::unordered_set<std::string>& known,
                     KeepEntry keep_entry) {
  Walked w;
  // True until the first entry line, so a header is refreshed only above the entries. A matching
  // comment further down is left as the user wrote it.
  bool head = true;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i];
    auto name = parse_order_line(line);
    if (!name) {
      w.out.push_back(head ? refresh_order_header_line(line) : line);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    // Takes the comment lines directly below the entry. A blank line ends the run, so a comment
    // after it belongs to no entry and survives even if this entry is dropped.
    std::vector<std::string> attached;
    while (j < lines.size() && is_comment_line(lines[j])) attached.push_back(lines[j++]);
    head = false;
    // The check against `known` must come before the insert, or a vanished name would be marked as
    // taken. The insert fails for a second line of the same name, so the first one wins.
    if (known.count(*name) != 0 && w.taken.insert(*name).second) {
      w.kept.push_back(*name);
      keep_entry(w, line, *name, std::move(attached));
    }
    // Skips the attached comments whether or not the entry was kept; this is how a dropped entry
    // takes its comments along.
    i = j;
  }
  return w;
}

}  // namespace

// The note is cut before the ending is tested, so "  Piano.TXT // my note" becomes "Piano.TXT" and
// then "Piano".
std::optional<std::string> parse_order_line(std::string_view line) {
  std::string_view t = core::trim(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  if (auto note = t.find("//"); note != std::string_view::npos) {
    t = core::trim_end(t.substr(0, note));
    if (t.empty()) return std::nullopt;
  }
  // One ending is removed, so "a.txt.txt" names "a.txt". A bare ".txt" gives an empty name, which
  // is not the same as nullopt: the line still counts as an entry line.
  if (ends_with_txt_any_case(t)) t.remove_suffix(4);
  return std::string(t);
}

// Tests by reading the name back as a line, so the rule follows parse_order_line if the syntax
// changes. Line breaks need their own check, because the parser expects a single line and would
// return "a\nb" unchanged.
bool is_order_entry_name(std::string_view name) {
  if (name.find('\n') != std::string_view::npos || name.find('\r') != std::string_view::npos) return false;
  auto back = parse_order_line(name);
  return back && !back->empty() && *back == name;
}

void sort_by_lowercase(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here; the name is moved when the pair is built, after to_lower has
  // read it.
  for (auto& n : names) keyed.emplace_back(core::to_lower(n), std::move(n));
  // Compares the keys alone, so names that differ only in case, such as "Pad" and "pad", keep the
  // order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

std::vector<std::string> read_order_file(const fs::path& folder, std::string_view file_name,
                                         const std::vector<std::string>& names) {
  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  if (!wanted.empty()) {
    if (auto text = read_utf8(folder / file_name)) {
      for (const auto& line : split_order_lines(*text)) {
        auto n = parse_order_line(line);
        // With the lines c, x, c and the names b, A, c, this takes c once and skips x; the rest
        // then follows as A, b.
        if (n && wanted.count(*n) != 0 && taken.insert(*n).second) out.push_back(*n);
      }
    }
  }
  std::vector<std::string> rest;
  for (const auto& n : names)
    if (taken.count(n) == 0) rest.push_back(n);
  sort_by_lowercase(rest);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

std::optional<std::string> read_credit_description(const fs::path& folder, std::string_view name,
                                                   const CreditFieldReader& credits) {
  // Calling an empty std::function throws, so a missing reader is answered here.
  if (!credits) return std::nullopt;
  auto value = credits(folder / name, "DESCRIPTION");
  if (!value) return std::nullopt;
  // `first` points into `value`, which must stay alive until the copy is made on return.
  std::string_view first(*value);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  first = core::trim(first);
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

std::string format_order_entry(const fs::path& folder, std::string_view name, const CreditFieldReader& credits) {
  if (auto d = read_credit_description(folder, name, credits)) return fmt::format("{}\n# {}\n", name, *d);
  return fmt::format("{}\n", name);
}

std::string refresh_order_header_line(std::string_view line) {
  const std::string_view t = core::trim(line);
  if (t.empty() || t.front() != '#') return std::string(line);
  // Drops the "#" and compares just the first sentence, so "# user CAN reorder this freely to
  // control menu order. Old text." is replaced by the whole current header.
  const std::string ours = first_sentence(t.substr(1));
  static const std::string header_first = core::to_ascii_lower(first_sentence(ORDER_FILE_HEADER));
  if (!ours.empty() && core::to_ascii_lower(ours) == header_first) return fmt::format("# {}", ORDER_FILE_HEADER);
  return std::string(line);
}

// When neither list repeats a name, the result is a permutation of `current`: {a, b, c, d} with
// {c, x, a} gives c, a, b, d.
std::vector<std::string> merge_order_entries(const std::vector<std::string>& current,
                                             const std::vector<std::string>& preferred) {
  const std::unordered_set<std::string> in_current(current.begin(), current.end());
  const std::unordered_set<std::string> in_preferred(preferred.begin(), preferred.end());
  std::vector<std::string> out;
  for (const auto& p : preferred)
    if (in_current.count(p) != 0) out.push_back(p);
  for (const auto& c : current)
    if (in_preferred.count(c) == 0) out.push_back(c);
  return out;
}

std::vector<std::string> write_order_file(const fs::path& folder, const std::vector<std::string>& entries,
                                          const OrderPreference& preference, const CreditFieldReader& credits) {
  const fs::path path = folder / kOrderFileName;
  std::vector<std::string> writable, unwritable;
  // The conditional picks one of the two vectors itself, not a copy, so push_back fills the right
  // one.
  for (const auto& e : entries) (is_order_entry_name(e) ? writable : unwritable).push_back(e);
  for (const auto& e : unwritable) log_unwritable_once(folder, e);
  sort_by_lowercase(unwritable);
  // Each return goes through here, so entries that cannot be written still reach the caller,
  // behind the listed ones.
  auto finish = [&](std::vector<std::string> answer) {
    answer.insert(answer.end(), unwritable.begin(), unwritable.end());
    return answer;
  };
  const bool has_preference = preference.kind != OrderPreference::Kind::NoPreference;

  auto existing = read_utf8(path);
  if (!existing) {
    std::vector<std::string> list = writable;
    sort_by_lowercase(list);
    // With no earlier order to respect, both kinds of preference act alike on a new file.
    if (has_preference) list = merge_order_entries(list, preference.names);
    // Without writable entries no file is created, not even one with just the header.
    if (list.empty()) return finish({});
    std::string text = fmt::format("# {}\n\n", ORDER_FILE_HEADER);
    for (const auto& n : list) text += format_order_entry(folder, n, credits);
    if (auto r = core::write_file_atomically(path, text); !r)
      core::log::warn(kLog, "Failed to create {}: {}", vfs::quoted_form(path), r.error());
    return finish(std::move(list));
  }

  const std::unordered_set<std::string> known(writable.begin(), writable.end());
  Walked w = walk_existing(split_order_lines(*existing), known,
                           [&](Walked& w, const std::string&, const std::string& name, std::vector<std::string> attached) {
                             // Writes the bare name, so a ".txt" ending or a "//" note on the old
                             // line is removed.
                             w.out.push_back(name);
                             std::vector<std::string> lines;
                             // A credit description replaces all comments attached to the entry;
                             // without one, the comments in the file stay.
                             if (auto d = read_credit_description(folder, name, credits)) lines = {fmt::format("# {}", *d)};
                             else lines = std::move(attached);
                             w.out.insert(w.out.end(), lines.begin(), lines.end());
                             w.comments[name] = std::move(lines);
                           });
  // Copied before new entries are appended: the check for a user's own order must see just what
  // the file listed, or an appended entry would look like a reordering.
  const std::vector<std::string> kept_from_file = w.kept;
  std::vector<std::string> fresh;
  for (const auto& e : writable)
    if (w.taken.insert(e).second) fresh.push_back(e);
  sort_by_lowercase(fresh);
  for (const auto& n : fresh) {
    w.out.push_back(n);
    w.kept.push_back(n);
    if (auto d = read_credit_description(folder, n, credits)) {
      w.out.push_back(fmt::format("# {}", *d));
      w.comments[n] = {w.out.back()};
    }
  }

  bool rearrange = has_preference && !preference.names.empty();
  // `l` holds the preferred names in file order and `q` the same names in preferred order. A file
  // with c, a, z and the preference c, b, a gives c, a for both, so a new b may move between them.
  // A file with a, c, b gives a, c, b against c, b, a, and the file's order is kept.
  if (rearrange && preference.kind == OrderPreference::Kind::UnlessReordered) {
    const std::unordered_set<std::string> pref_set(preference.names.begin(), preference.names.end());
    std::vector<std::string> l;
    for (const auto& k : kept_from_file)
      if (pref_set.count(k) != 0) l.push_back(k);
    const std::unordered_set<std::string> l_set(l.begin(), l.end());
    std::vector<std::string> q;
    for (const auto& p : preference.names)
      if (l_set.count(p) != 0) q.push_back(p);
    if (!l.empty() && l != q) rearrange = false;  // the user's order stands
  }
  if (rearrange) {
    std::vector<std::string> order = merge_order_entries(w.kept, preference.names);
    std::vector<std::string> preamble;
    std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
    // Cuts the output into blocks, each an entry line with all lines up to the next entry. Loose
    // comments therefore move with the entry above them, and lines before the first entry stay on
    // top.
    for (const auto& line : w.out) {
      auto n = parse_order_line(line);
      if (n) blocks.push_back({*n, {line}});
      else if (blocks.empty()) preamble.push_back(line);
      else blocks.back().second.push_back(line);
    }
    // Trailing blank lines are taken off the blocks, because moved blocks would scatter them. If
    // any block had one, a single blank line goes between all blocks instead. The size check keeps
    // the entry line itself.
    bool separate = false;
    for (auto& [key, lines] : blocks) {
      while (lines.size() > 1 && core::trim(lines.back()).empty()) {
        lines.pop_back();
        separate = true;
      }
    }
    std::vector<std::string> out = std::move(preamble);
    // A block is used up once placed, so its lines cannot be written twice.
    std::vector<bool> used(blocks.size(), false);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // No blank line before the first entry; the spacing there belongs to the preamble.
      if (separate && i != 0) out.emplace_back();
      bool placed = false;
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (!used[b] && blocks[b].first == order[i]) {
          used[b] = true;
          out.insert(out.end(), blocks[b].second.begin(), blocks[b].second.end());
          placed = true;
          break;
        }
      }
      // Without an unused block of this name, the entry is written from its name and the saved
      // comments.
      if (!placed) {
        out.push_back(order[i]);
        const auto& c = w.comments[order[i]];
        out.insert(out.end(), c.begin(), c.end());
      }
    }
    w.out = std::move(out);
    w.kept = std::move(order);
  }

  const std::string text = join_lines(w.out);
  // Compares with the text as read, so a repair that changes nothing leaves the file and its time
  // stamp alone.
  if (text != *existing) write_or_log(path, text, "update");
  return finish(std::move(w.kept));
}

std::string format_noted_entry(const std::vector<BuiltinEntry>& notes, std::string_view name) {
  for (const auto& b : notes)
    if (b.name == name) return fmt::format("{}\n", fmt::format("{} // {}", b.name, b.note));
  return fmt::format("{}\n", name);
}

namespace {

// Where a missing built-in entry goes in `list`: after the last "synth…" entry other than itself,
// else at the end.
std::size_t builtin_position(const std::vector<std::string>& list, const std::string& builtin) {
  // Counts down from the end, so the first hit is the last "synth…" entry. {guitars, synth,
  // synth_pads} gives 3; {synthwave, zither} gives 1.
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i] != builtin && list[i].starts_with("synth")) return i + 1;
  }
  return list.size();
}

}  // namespace

void write_category_order_file(const fs::path& file, const std::vector<std::string>& entries,
                               const std::vector<BuiltinEntry>& builtins) {
  std::vector<std::string> writable;
  for (const auto& e : entries) {
    if (is_order_entry_name(e)) writable.push_back(e);
    else log_unwritable_once(file.parent_path(), e);
  }
  std::unordered_set<std::string> builtin_names;
  for (const auto& b : builtins) builtin_names.insert(b.name);

  auto existing = read_utf8(file);
  if (!existing) {
    std::vector<std::string> list = writable;
    sort_by_lowercase(list);
    for (const auto& b : builtins) {
      // A folder with the built-in entry's name already fills its place, so no second line is
      // added.
      if (std::find(list.begin(), list.end(), b.name) != list.end()) continue;
      // Inserted after the sort, since the place depends on the "synth…" entries and not on the
      // alphabet.
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(builtin_position(list, b.name)), b.name);
    }
    if (list.empty()) return;
    std::string text = fmt::format("# {}\n\n", ORDER_FILE_HEADER);
    for (const auto& n : list) text += format_noted_entry(builtins, n);
    if (auto r = core::write_file_atomically(file, text); !r)
      core::log::warn(kLog, "Failed to create {}: {}", vfs::quoted_form(file), r.error());
    return;
  }

  std::unordered_set<std::string> known(writable.begin(), writable.end());
  // Built-in entries need no folder on disk; without this the walk would drop their lines as
  // vanished.
  known.insert(builtin_names.begin(), builtin_names.end());
  Walked w = walk_existing(split_order_lines(*existing), known,
                           [&](Walked& w, const std::string& line, const std::string& name, std::vector<std::string> attached) {
                             // A built-in entry keeps its whole line, and so its (possibly user-written) note.
                             w.out.push_back(builtin_names.count(name) ? std::string(core::trim(line)) : name);
                             // This list takes no credit descriptions, so attached comments stay
                             // as they are.
                             w.out.insert(w.out.end(), attached.begin(), attached.end());
                           });
  std::vector<std::string> fresh;
  for (const auto& e : writable)
    if (w.taken.insert(e).second) fresh.push_back(e);
  sort_by_lowercase(fresh);
  for (const auto& n : fresh) {
    w.out.push_back(n);
    w.kept.push_back(n);
  }
  // Runs after the new entries are added, so that a new "synth…" category counts when the place is
  // chosen.
  for (const auto& b : builtins) {
    if (std::find(w.kept.begin(), w.kept.end(), b.name) != w.kept.end()) continue;
    const std::size_t pos = builtin_position(w.kept, b.name);
    const std::string line = fmt::format("{} // {}", b.name, b.note);
    bool inserted = false;
    if (pos < w.kept.size()) {
      // Refers into w.kept, so w.kept must not change until the search is done. The line goes
      // right before the follower's line, which puts it below any comments and blank lines of the
      // entry above.
      const std::string& follower = w.kept[pos];
      for (std::size_t i = 0; i < w.out.size(); ++i) {
        auto n = parse_order_line(w.out[i]);
        if (n && *n == follower) {
          w.out.insert(w.out.begin() + static_cast<std::ptrdiff_t>(i), line);
          inserted = true;
          break;
        }
      }
    }
    if (!inserted) w.out.push_back(line);
    // Keeps the names in step with the lines, so the next built-in entry finds its place in the
    // updated list.
    w.kept.insert(w.kept.begin() + static_cast<std::ptrdiff_t>(pos), b.name);
  }
  const std::string text = join_lines(w.out);
  if (text != *existing) write_or_log(file, text, "update");
}

}  // namespace velmora::presets
