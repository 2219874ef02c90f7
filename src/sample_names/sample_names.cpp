/*
 * Takes sample paths and names apart using views into the caller's text, so a returned view must
 * not outlive that text. The path helpers cut out the name, extension or stem, and the audio
 * checks look at the extension alone. Full validation reads a stem from the front: a prefix or
 * note first, then the tags up to the end. The functions that extract one field check only their
 * own part, so success there does not mean the whole name is valid. Letter and digit tests are
 * plain ASCII and do not depend on the locale.
 */
#include "sample_names/sample_names.hpp"

namespace velmora::sample_names {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z; other bytes have to match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Value of a run of decimal digits, or none above `max` (no wrapping however long the run).
std::optional<unsigned> digits_value(std::string_view digits, unsigned max) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value at or below 255 * 10 + 9 = 2559 with the limits
    // used here, so it cannot wrap. Leading zeros are fine: "060" gives 60.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Extension of a path if it is short enough to be one of the known ones.
std::optional<std::string_view> short_extension(std::string_view path) {
  auto ext = file_extension(path);
  if (!ext || ext->size() > 15) return std::nullopt;
  return ext;
}

}  // namespace

// Trailing slashes are dropped first, so "a/b/" gives "b". A path made only of slashes has no
// component, and neither does one ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

// Takes the part after the last dot of the final component. A leading dot does not start an
// extension, so ".wav" has none, while "a." has one that is present but empty.
std::optional<std::string_view> file_extension(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// Expects a bare file name: given a path, it would also cut at a dot inside a folder name. Names
// whose only dot comes first are returned whole.
std::string_view file_stem(std::string_view file_name) {
  if (file_name == "..") return file_name;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

// The result is the position in kAudioExtensions, so reordering that table changes the number of
// each kind.
std::uint8_t audio_file_kind(std::string_view path) {
  auto ext = short_extension(path);
  if (!ext) return kNotAudioKind;
  for (std::size_t i = 0; i < kAudioExtensions.size(); ++i) {
    if (equals_ignore_ascii_case(*ext, kAudioExtensions[i])) return static_cast<std::uint8_t>(i);
  }
  return kNotAudioKind;
}

bool is_audio_file(std::string_view path) { return audio_file_kind(path) != kNotAudioKind; }

bool is_ncw_file(std::string_view path) {
  auto ext = short_extension(path);
  return ext && equals_ignore_ascii_case(*ext, "ncw");
}

// Checks the shape only: "999_x" passes here although is_valid_sample_name refuses numbers above
// 255.
bool is_numbered_sample_stem(std::string_view stem) {
  return stem.size() >= 4 && is_digit(stem[0]) && is_digit(stem[1]) && is_digit(stem[2]) &&
         stem[3] == '_';
}

// Returns what follows the note, not the note itself: "C4_dyn1" gives "_dyn1" and "Cs-1" gives an
// empty rest. That empty rest is still a success, so callers must test the optional and not the
// view.
std::optional<std::string_view> parse_note_name(std::string_view text) {
  std::size_t i = 0;
  if (i >= text.size() || text[i] < 'A' || text[i] > 'G') return std::nullopt;
  ++i;
  if (i < text.size() && (text[i] == 'b' || text[i] == 's')) ++i;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == digits_start) return std::nullopt;
  return text.substr(i);
}

// Reads the tags from left to right; an empty tail is valid. Neither the order of the tags nor
// repeats are checked, apart from the single letter, which must come last.
bool valid_sample_tags(std::string_view tail) {
  const std::size_t n = tail.size();
  std::size_t i = 0;
  while (i < n) {
    if (tail[i] != '_') return false;
    const std::string_view rest = tail.substr(i);
    std::size_t j;
    if (rest.starts_with("_rel")) {
      j = i + 4;
      // "_rel" may end the name or be followed by digits, but not directly by another tag:
      // "_rel12_stab" passes and "_rel_stab" fails.
      if (j < n) {
        if (!is_digit(tail[j])) return false;
        while (j < n && is_digit(tail[j])) ++j;
      }
    } else if (rest.starts_with("_stab")) {
      j = i + 5;
    } else if (rest.starts_with("_pm")) {
      j = i + 3;
    } else if (rest.starts_with("_dyn") && rest.size() > 4 && rest[4] >= '1' && rest[4] <= '4') {
      j = i + 5;
    } else if (rest.starts_with("_rr") && rest.size() > 3 && is_digit(rest[3])) {
      j = i + 3;
      while (j < n && is_digit(tail[j])) ++j;
    } else if (rest.size() == 2 && is_lower(rest[1])) {
      // A lone lower-case letter matches only when it is all that remains, so "_dyn1_b" is valid
      // and "_b_dyn1" is not.
      j = n;
    } else {
      return false;
    }
    // A tag must run up to the next underscore or the end. This is what rejects "_stable" and
    // "_dyn12", whose beginnings match above.
    if (j < n && tail[j] != '_') return false;
    i = j;
  }
  return true;
}

// Expects a stem without extension, since a dot is refused along with slashes, whitespace and
// non-ASCII bytes. Once one of the special prefixes matches, its tags alone decide the result.
bool is_valid_sample_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
    if (c == '.' || c == '/' || c == '\\') return false;
  }
  if (name.size() >= 9 && name.starts_with("pedalDown")) return valid_sample_tags(name.substr(9));
  if (name.size() >= 7 && name.starts_with("pedalUp")) return valid_sample_tags(name.substr(7));
  if (name.size() >= 3 && (name[0] == 's' || name[0] == 'S') && name[1] >= '0' && name[1] <= '6' &&
      (name[2] == 'x' || name[2] == 'X')) {
    return valid_sample_tags(name.substr(3));
  }
  // For "060_C4_dyn2_rr1" the number is 60, the note parser consumes "C4" and "_dyn2_rr1" goes to
  // the tag check. Number and note are not compared with each other, so "060_D4" passes too.
  if (name.size() >= 4 && digits_value(name.substr(0, 3), 255) && name[3] == '_') {
    auto tail = parse_note_name(name.substr(4));
    return tail && valid_sample_tags(*tail);
  }
  return false;
}

// The layer is zero-based and must be the last tag, apart from one trailing letter that is removed
// first: "060_C4_dyn2_b" gives 1.
std::optional<std::uint8_t> sample_dyn_layer(std::string_view stem) {
  const auto underscore = stem.rfind('_');
  if (underscore != std::string_view::npos && underscore + 2 == stem.size() &&
      is_lower(stem[underscore + 1])) {
    stem = stem.substr(0, underscore);
    if (stem.empty()) return std::nullopt;
  }
  if (stem.size() <= 4) return std::nullopt;
  for (char d = '1'; d <= '4'; ++d) {
    const char tag[] = {'_', 'd', 'y', 'n', d};
    if (stem.ends_with(std::string_view(tag, sizeof tag))) return static_cast<std::uint8_t>(d - '1');
  }
  return std::nullopt;
}

// Uses the last "_rr" and needs a layer tag right before it: "060_C4_dyn2_rr3" gives layer 1 and
// number 3. Anything after the digits, as in "_rr3_b", makes it fail.
std::optional<RoundRobinTag> parse_round_robin_tag(std::string_view stem) {
  const auto at = stem.rfind("_rr");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view number = stem.substr(at + 3);
  if (number.empty() || number == "+" || number == "-") return std::nullopt;
  // One leading plus is accepted, so "_rr+3" reads as 3.
  if (number.front() == '+') number.remove_prefix(1);
  auto value = digits_value(number, 255);
  if (!value) return std::nullopt;
  auto layer = sample_dyn_layer(stem.substr(0, at));
  if (!layer) return std::nullopt;
  return RoundRobinTag{*layer, static_cast<std::uint8_t>(*value)};
}

// Accepts "s3x" and "S3X_dyn1", both giving 3. The character after the x must be an underscore or
// the end, so "s3xy" is refused; later tags are not checked.
std::optional<std::uint8_t> muted_string_digit(std::string_view stem) {
  if (stem.size() < 3) return std::nullopt;
  if (stem[0] != 's' && stem[0] != 'S') return std::nullopt;
  if (stem[1] < '0' || stem[1] > '6') return std::nullopt;
  if (stem[2] != 'x' && stem[2] != 'X') return std::nullopt;
  if (stem.size() > 3 && stem[3] != '_') return std::nullopt;
  return static_cast<std::uint8_t>(stem[1] - '0');
}

// Looks at exactly three characters and ignores what follows. A plus uses up one of them, so "+60"
// gives 60 just as "060" does.
std::optional<std::uint8_t> leading_note_field(std::string_view stem) {
  if (stem.size() < 3) return std::nullopt;
  std::optional<unsigned> value;
  if (stem[0] == '+') {
    if (!is_digit(stem[1]) || !is_digit(stem[2])) return std::nullopt;
    value = digits_value(stem.substr(1, 2), 99);
  } else {
    value = digits_value(stem.substr(0, 3), 255);
  }
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// Takes everything before the first underscore, whatever its width, so "60_C4" gives 60 here while
// leading_note_field fails on its "60_". Without an underscore there is no result.
std::optional<std::uint8_t> primary_note_field(std::string_view stem) {
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view field = stem.substr(0, underscore);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  auto value = digits_value(field, 255);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

}  // namespace velmora::sample_names
