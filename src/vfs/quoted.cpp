/*
 * Turns arbitrary bytes into a quoted, readable form for messages. quoted_form walks the text one
 * UTF-8 sequence at a time: decode_one measures and decodes it, and is_printable decides whether
 * it is copied or escaped.
 */
#include "vfs/quoted.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velmora::vfs {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0.
std::size_t decode_one(std::string_view s, char32_t& cp) {
  // The text must not be empty; quoted_form calls this only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
  // below the minimum 0x800 for three bytes, and ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Control and invisible formatting characters that would hide or garble a message.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;
  }
  return true;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = decode_one(text, cp);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
      // Only one byte is dropped, so decoding resumes at the very next one: the bytes E2 41 come
      // out as \xe2A.
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(0, len));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace velmora::vfs
