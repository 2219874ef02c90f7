/*
 * Checks and repairs UTF-8, lowercases and trims text, orders paths and vets single path
 * components. One decoder serves both the validity test and the repair, so they agree on what is
 * ill-formed. Lowercasing repairs its input first, converts to UTF-16 for ICU and back, and falls
 * back to ASCII letters when a checked ICU step fails. The trim functions return views into the
 * caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace velmora::core {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when ill-formed; `maximal` receives the
// length of the maximal ill-formed subpart to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& maximal) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte only; later bytes may be anything from 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed bounds reject overlong forms (after E0 and F0), surrogates U+D800 to U+DFFF
    // (after ED) and values above U+10FFFF (after F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the third byte fails with `maximal` at 2, so
    // the repair writes one U+FFFD for E2 82 and then reads 41 as "A". ED A0 80 fails at its
    // second byte with `maximal` at 1, and ends up as three replacements.
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence(bytes, i, maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence(bytes, i, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `maximal` is at least 1, so the loop moves forward on ill-formed input too.
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  // Measures only: with no buffer ICU stores the needed length and reports an overflow. The status
  // is reset afterwards because ICU functions do nothing when entered with a failure status.
  u_strFromUTF8(nullptr, 0, &u16_len, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> u16(static_cast<std::size_t>(u16_len) + 1);
  u_strFromUTF8(u16.data(), static_cast<int32_t>(u16.size()), &u16_len, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return to_ascii_lower(valid);

  // Lowercasing can lengthen text, so three units per input unit is a first guess. If it is too
  // small, ICU returns the length it needs and the call is repeated once with that size.
  std::vector<UChar> lower(static_cast<std::size_t>(u16_len) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), u16.data(), u16_len, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), u16.data(), u16_len, "", &status);
  }
  if (U_FAILURE(status)) return to_ascii_lower(valid);

  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  // The buffer has exactly `out_len` bytes, leaving ICU no room for a terminator. The resulting
  // warning is accepted, since std::string keeps its own.
  u_strToUTF8(out.data(), out_len, &out_len, lower.data(), lower_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return to_ascii_lower(valid);
  return out;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are outside A to Z, so non-ASCII text passes unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    UChar32 cp = 0;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(text.data(), idx, static_cast<int32_t>(text.size()), cp);
    // An ill-formed sequence yields a negative `cp` and ends the trim like any visible character.
    if (cp < 0 || !u_isUWhiteSpace(cp)) return text.substr(start);
    i = static_cast<std::size_t>(idx);
  }
  return text.substr(text.size());
}

std::string_view trim_end(std::string_view text) {
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t idx = end;
    UChar32 cp = 0;
    // Steps `idx` back over one whole character. `end` follows only if that was white space, so
    // the cut never splits a sequence.
    U8_PREV(text.data(), 0, idx, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    end = idx;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Orders by component, not by whole string: "a/b" comes before "a.b" because "a" is a prefix of
// "a.b", although "." sorts before "/" as a byte. "a/./b/" equals "a/b". The comparison is purely
// lexical: ".." is not resolved and the disk is not consulted.
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto next = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    // Skip "." and the empty component left by a trailing separator.
    while (it != p.end() && (it->native() == "." || it->native().empty())) ++it;
  };
  // Needed before the loop as well, so that "./a" starts at "a" and "." compares equal to an empty
  // path.
  next(ia, a);
  next(ib, b);
  while (ia != a.end() && ib != b.end()) {
    const std::string& ca = ia->native();
    const std::string& cb = ib->native();
    int c = ca.compare(cb);  // char_traits<char>::compare compares as unsigned char
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    ++ia;
    ++ib;
    next(ia, a);
    next(ib, b);
  }
  if (ia == a.end() && ib == b.end()) return std::strong_ordering::equal;
  // All shared components matched, so the path that ran out first sorts first: "a" before "a/b".
  return ia == a.end() ? std::strong_ordering::less : std::strong_ordering::greater;
}

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Both slashes are refused on every platform, so an accepted name is a single component under
    // either separator.
    if (c == '\0' || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace velmora::core
