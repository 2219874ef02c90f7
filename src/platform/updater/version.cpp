/*
 * Turns version text into a Version and ranks two of them. parse_version peels the text from the
 * outside in: the "v", the build part, the pre-release part, then three numbers, with any bad
 * piece refusing the whole text. compare_versions relies on the form the parser enforces, above
 * all on numeric identifiers without leading zeros.
 */
#include "platform/updater/version.hpp"

#include <charconv>

#include <fmt/format.h>

namespace velmora::platform::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Values above the 64-bit maximum are refused, since from_chars reports them as out of range.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Returns at least one piece and keeps empty ones, so "a..b" gives "a", "", "b" and the identifier
// check can refuse it. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

core::Result<Version> parse_version(std::string_view text) {
  // text shrinks during parsing, so the error quotes this copy.
  const std::string original(text);
  auto bad = [&] { return core::err(fmt::format("`{}` is not a semantic version", original)); };
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  // The build part is cut first because it may contain "-": in 1.0.0+a-b there is no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!is_identifier(id)) return bad();
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first "-" separates; later ones belong to the identifiers, so 1.0.0-a-b has the
  // single identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(id)) return bad();
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return bad();
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core_parts = split_dots(text);
  if (core_parts.size() != 3 || !parse_number(core_parts[0], v.major) || !parse_number(core_parts[1], v.minor) ||
      !parse_number(core_parts[2], v.patch))
    return bad();
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release counts as 1 and a pre-release as 0, so 1.0.0-alpha ranks below 1.0.0 and two
  // releases tie.
  if (a.pre_release.empty() || b.pre_release.empty())
    return cmp(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    // Digits are compared as text by length first, so "2" ranks below "11" and a number too long
    // for an integer cannot overflow.
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger one.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = cmp(x, y)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace velmora::platform::updater
