/*
 * Reads JSON into typed values or whole documents through one Reader interface with two sources:
 * text, scanned byte by byte, and an nlohmann document already in memory. The entry points build
 * the matching reader, run the caller's callback or the document builder on it, and turn thrown
 * errors into error results. Containers are walked through access objects that share their
 * reader's position, so each key and value must be consumed in order before the next is asked for.
 * Both sources share the integer range checks and error wordings. The text source adds a line and
 * column taken from its current byte index, so the moment a byte is consumed decides the position
 * reported.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/json_writer.hpp"

namespace velmora::core::json {

// ---------------------------------------------------------------------------------------------
// Errors and texts

ReadError::ReadError(std::string message) : message_(std::move(message)), text_(message_) {}

// The bare message is stored apart from the full text, so that the position can be added at
// construction or later by whoever knows it.
ReadError::ReadError(std::string message, std::size_t line, std::size_t column) : message_(std::move(message)) {
  set_position(line, column);
}

// Rebuilds the text from the bare message, so a second call replaces the position instead of
// appending another one.
void ReadError::set_position(std::size_t line, std::size_t column) {
  line_ = line;
  column_ = column;
  text_ = fmt::format("{} at line {} column {}", message_, line_, column_);
}

// Throws without a position. When the callback runs inside a text container, container() fills the
// position in as the error passes through.
void Reader::fail(std::string message) const { throw ReadError(std::move(message)); }

// Asks the concrete source for a position before throwing, so the error points at where the reader
// stands now rather than at the end of the enclosing container.
void Reader::fail_here(ReadError error) const {
  locate(error);
  throw error;
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string found_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string found_float(double value) {
  // NaN and the infinities are handled before the number formatter, which is then given finite
  // values only. The sign test is needed for infinity alone.
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value < 0 ? "floating point `-inf`" : "floating point `inf`";
  return fmt::format("floating point `{}`", format_f64(value, kF64Style));
}

namespace {

// Decodes one UTF-8 sequence at `i` (strict: no overlong forms, no surrogates, at most U+10FFFF).
// Returns the code point and advances `i`, or returns -1 without advancing on an invalid sequence.
long decode_utf8(std::string_view s, std::size_t& i) {
  // The caller must make sure that `i` is inside the text, because the first byte is read without
  // a check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  long cp;
  // These bounds apply to the second byte only. Most lead bytes allow 80 to BF; four of them
  // narrow that range below to shut out code points the lead byte alone can't exclude.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // After E0, a second byte below A0 would encode a code point that fits two bytes. After ED,
    // one above 9F would encode a surrogate, D800 to DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // After F0, a second byte below 90 would be an overlong form, and after F4 one above 8F would
    // pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the text is invalid, and this check also keeps the loop below
  // inside the text.
  if (i + len > s.size()) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -1;
    // Each following byte adds six bits. For E2 82 AC the value goes from 2 to 82 hex and then to
    // 20AC hex, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (decode_utf8(s, i) < 0) return false;
  }
  return true;
}

// Expects a valid code point and does not check for surrogates or values above U+10FFFF; the
// callers pass values that were decoded or range-checked before. For example, 1F600 hex takes the
// last branch and gives F0 9F 98 80.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Characters that the debug form of a string writes as \u{...}: separators other than the space,
// controls, format characters, surrogates, private use, unassigned, and combining marks.
bool needs_unicode_escape(UChar32 c) {
  // The plain space is itself in the space separator category, so it has to be let through before
  // the switch.
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

// Quotes a text for an error message, escaping what would be invisible or break the line. It
// accepts invalid UTF-8, unlike the string parser, because a document in memory may hold such
// bytes.
std::string found_string(std::string_view value) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < value.size()) {
    long cp = decode_utf8(value, i);
    if (cp < 0) {
      // One bad byte becomes one replacement character and decoding resumes at the next byte. A
      // three-byte sequence missing its last byte therefore shows as two replacement characters.
      cp = 0xFFFD;
      ++i;
    }
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (needs_unicode_escape(static_cast<UChar32>(cp))) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          push_utf8(out, static_cast<std::uint32_t>(cp));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Describes a value for the "found" half of a message. Scalars are shown with their content, while
// containers are named by kind only, so the message stays short however large they are.
std::string found_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return found_bool(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return found_unsigned(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return found_signed(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return found_float(value.get<double>());
    case nlohmann::json::value_t::string:
      return found_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
  }
  return "null";
}

// For a value of the wrong kind, such as a string where a number is due. A right kind with an
// unusable content, such as 300 for a u8, goes to invalid_value instead.
ReadError invalid_type(std::string_view found, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}", found, expected));
}
ReadError invalid_value(std::string_view found, std::string_view expected) {
  return ReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return ReadError(fmt::format("invalid length {}, expected {}", length, expected));
}
ReadError missing_field(std::string_view key) { return ReadError(fmt::format("missing field `{}`", key)); }
ReadError duplicate_field(std::string_view key) { return ReadError(fmt::format("duplicate field `{}`", key)); }

// The wording depends on how many names there are: two give "expected `a` or `b`", three give
// "expected one of `a`, `b`, `c`". The empty case is answered first because the list would have
// nothing to name.
ReadError unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  if (expected.empty()) return ReadError(fmt::format("unknown variant `{}`, there are no variants", word));
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (k > 0) list += ", ";
      list += fmt::format("`{}`", expected[k]);
    }
  }
  return ReadError(fmt::format("unknown variant `{}`, expected {}", word, list));
}

// Uses the singular for exactly one, so 0 gives "with 0 elements" and 1 gives "with 1 element".
std::string with_elements(std::string_view expected, std::size_t count) {
  return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

// Integers above 2^53 in magnitude may be rounded here, since a double has 53 bits of precision.
double Number::as_f64() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return f;
}

std::string Number::found() const {
  switch (kind) {
    case Kind::Unsigned: return found_unsigned(u);
    case Kind::Signed: return found_signed(i);
    case Kind::Float: return found_float(f);
  }
  return found_float(f);
}

// ---------------------------------------------------------------------------------------------
// Primitive conversions shared by both sources

namespace {

// Converts to the target type or fills `error` and leaves `ok` false. It doesn't throw itself,
// because the calling method still has to attach a position. A float is refused by kind even if it
// is whole, so 1.0 is an invalid type for an integer, while 300 for a u8 is an invalid value.
template <class I>
I checked_integer(const Number& n, std::string_view expected, bool& ok, ReadError& error) {
  ok = false;
  switch (n.kind) {
    case Number::Kind::Float:
      error = invalid_type(n.found(), expected);
      return 0;
    case Number::Kind::Unsigned:
      // Widening the target's maximum to 64 bits before comparing keeps the comparison unsigned on
      // both sides. For i8 the bound is 127, so 128 fails and 127 passes.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        error = invalid_value(n.found(), expected);
        return 0;
      }
      ok = true;
      return static_cast<I>(n.u);
    case Number::Kind::Signed:
      // Both sources use the Signed kind for negative numbers only, so no such number fits an
      // unsigned target. For the same reason the signed branch checks the lower bound and not the
      // upper one.
      if constexpr (std::is_unsigned_v<I>) {
        error = invalid_value(n.found(), expected);
        return 0;
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          error = invalid_value(n.found(), expected);
          return 0;
        }
        ok = true;
        return static_cast<I>(n.i);
      }
  }
  return 0;
}

}  // namespace

// Defines one integer method per width. The number has been consumed when the range check fails,
// so for text the reported column is that of its last byte. The text argument serves both as the
// expected type in read_number and in the range error.
#define VELMORA_JSON_INTEGER_READER(name, type, text)   \
  type Reader::name() {                                 \
    const Number n = read_number(text);                 \
    bool ok = false;                                    \
    ReadError error{std::string()};                     \
    const type v = checked_integer<type>(n, text, ok, error); \
    if (!ok) {                                          \
      locate(error);                                    \
      throw error;                                      \
    }                                                   \
    return v;                                           \
  }

VELMORA_JSON_INTEGER_READER(read_u8, std::uint8_t, "u8")
VELMORA_JSON_INTEGER_READER(read_u16, std::uint16_t, "u16")
VELMORA_JSON_INTEGER_READER(read_u32, std::uint32_t, "u32")
VELMORA_JSON_INTEGER_READER(read_u64, std::uint64_t, "u64")
VELMORA_JSON_INTEGER_READER(read_i8, std::int8_t, "i8")
VELMORA_JSON_INTEGER_READER(read_i16, std::int16_t, "i16")
VELMORA_JSON_INTEGER_READER(read_i32, std::int32_t, "i32")
VELMORA_JSON_INTEGER_READER(read_i64, std::int64_t, "i64")

#undef VELMORA_JSON_INTEGER_READER

float Reader::read_f32() {
  // Integers are converted straight to float, without a stop at double, so they are rounded once
  // rather than twice. Only numbers that are already doubles need the narrowing helper.
  const Number n = read_number("f32");
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Signed: return static_cast<float>(n.i);
    case Number::Kind::Float: return narrow_to_f32(n.f);
  }
  return 0.0f;
}

double Reader::read_f64() { return read_number("f64").as_f64(); }

namespace {

// Returns the position in the caller's list, which makes the order of `names` part of the
// contract. The comparison is exact, including case. The error has no position, since this helper
// serves both sources; the text source adds one.
std::size_t find_variant(std::string_view word, std::span<const std::string_view> names) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == word) return k;
  }
  throw unknown_variant(word, names);
}

// ---------------------------------------------------------------------------------------------
// Text source

enum class Code {
  // Which end-of-input code is used depends on what was open when the text ran out, so a cut-off
  // list reads differently from a cut-off string or value.
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  // TrailingComma is for a comma directly before a closing bracket; TrailingCharacters is for
  // content left over after the part that was read.
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// The texts are complete messages except for the position, which is appended by ReadError. The
// switch has no default, so compilers can warn about a new code that has no text here.
const char* code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, which the caller must test before shifting
// the value in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class TextReader;

// Walks an array directly on the shared text position and holds no copy of the elements. The
// element must be read or skipped between two calls of next(), otherwise the next call finds the
// unread value where it expects a comma or bracket.
class TextArrayAccess final : public ArrayAccess {
 public:
  explicit TextArrayAccess(TextReader& r) : r_(r) {}
  bool next() override;
  Reader& element() override;

 private:
  TextReader& r_;
  // Tells the first element, which has no comma before it, from the later ones.
  bool first_ = true;
};

// Walks an object in the order of the text. After a key, value() must be called, because that call
// consumes the colon, and then the value itself must be read or skipped.
class TextObjectAccess final : public ObjectAccess {
 public:
  explicit TextObjectAccess(TextReader& r) : r_(r) {}
  std::optional<std::string> next_key() override;
  Reader& value() override;

 private:
  TextReader& r_;
  bool first_ = true;
};

// A recursive-descent parser over a borrowed text, which must outlive it. Typed methods first skip
// white space and look at one byte to choose a path. A mismatch is described by reading the
// offending scalar, so the error can name what was there. After a thrown error the position and
// depth are not rolled back, so the reader is not meant to be used further.
class TextReader final : public Reader {
 public:
  TextReader(std::string_view text, bool reject_duplicate_keys = false)
      : s_(text), reject_duplicate_keys_(reject_duplicate_keys) {}

  // -- Reader -------------------------------------------------------------------------------

  ValueKind peek_kind() override {
    // Skips leading white space but leaves the value unread. The kind is judged by the first byte
    // alone, so `nul` still counts as null here and fails only when it is read.
    const int c = parse_whitespace();
    switch (c) {
      case 'n': return ValueKind::Null;
      case 't':
      case 'f': return ValueKind::Bool;
      case '"': return ValueKind::String;
      case '[': return ValueKind::Array;
      case '{': return ValueKind::Object;
      default: return (c == '-' || is_digit(c)) ? ValueKind::Number : ValueKind::Invalid;
    }
  }

  bool read_bool() override {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    if (c == 't') {
      eat();
      // The first letter is already known from the look ahead, so just the remaining letters are
      // compared.
      parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      eat();
      parse_ident("alse");
      return false;
    }
    throw peek_invalid_type("a boolean");
  }

  Number read_number(std::string_view expected) override {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    if (c == '-') {
      eat();
      return parse_integer(false);
    }
    if (is_digit(c)) return parse_integer(true);
    throw peek_invalid_type(expected);
  }

  std::string read_string() override { return read_string_expecting("a string"); }

  void read_unit(std::string_view expected) override {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    if (c != 'n') throw peek_invalid_type(expected);
    eat();
    parse_ident("ull");
  }

  // Consumes the value only if it is null. A false result leaves another value in place for the
  // caller to read with a typed method, and it is also what the end of the text gives.
  bool read_null() override {
    if (parse_whitespace() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
  }

  void read_array(std::string_view expected, const ArrayVisit& visit) override {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    if (c != '[') throw peek_invalid_type(expected);
    // The callback may stop early, but container() then finds something other than the closing
    // bracket and reports it.
    container('[', [&] {
      TextArrayAccess access(*this);
      visit(access);
    });
  }

  void read_object(std::string_view expected, const ObjectVisit& visit) override {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    if (c != '{') throw peek_invalid_type(expected);
    container('{', [&] {
      TextObjectAccess access(*this);
      visit(access);
    });
  }

  void read_struct(std::string_view expected, const ArrayVisit& on_array, const ObjectVisit& on_object) override {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    // An empty `on_array` turns the array form off, and a `[` then ends in the invalid-type error
    // like any other wrong value.
    if (c == '[' && on_array) {
      container('[', [&] {
        TextArrayAccess access(*this);
        on_array(access);
      });
    } else if (c == '{') {
      container('{', [&] {
        TextObjectAccess access(*this);
        on_object(access);
      });
    } else {
      throw peek_invalid_type(expected);
    }
  }

  // Accepts a variant without data in two forms: the bare word, as in "red", or an object whose
  // single member is null, as in {"red": null}. Both give the index of the word in `names`.
  std::size_t read_unit_variant(std::span<const std::string_view> names) override {
    const int c = parse_whitespace();
    if (c == '"') {
      eat();
      const std::string word = parse_str();
      try {
        return find_variant(word, names);
      } catch (ReadError& e) {
        // The word has been consumed by now, so the position is that of its closing quote.
        locate(e);
        throw;
      }
    }
    if (c == '{') {
      // This form doesn't go through container(), so it counts its nesting level by hand and gives
      // it back after the null.
      enter();
      eat();
      const std::string word = read_string_expecting("variant identifier");
      std::size_t index;
      try {
        index = find_variant(word, names);
      } catch (ReadError& e) {
        locate(e);
        throw;
      }
      parse_object_colon();
      read_unit("unit");
      leave();
      const int close = parse_whitespace();
      if (close == '}') {
        eat();
        return index;
      }
      // A second member is refused here too, since anything but the closing brace after the null
      // is an error.
      throw error(close < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
    }
    throw peek_error(c < 0 ? Code::EofWhileParsingValue : Code::ExpectedSomeValue);
  }

  nlohmann::json read_any() override { return read_document<nlohmann::json>(); }

  // Any value as a document of type J (sorted or insertion-ordered objects).
  template <class J>
  J read_document() {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    switch (c) {
      case 'n':
        eat();
        parse_ident("ull");
        return nullptr;
      case 't':
        eat();
        parse_ident("rue");
        return true;
      case 'f':
        eat();
        parse_ident("alse");
        return false;
      case '"':
        eat();
        return parse_str();
      case '[': {
        J out = J::array();
        // Nested containers recurse through read_document, and container() counts the levels,
        // which bounds how deep the call stack can grow.
        container('[', [&] {
          TextArrayAccess access(*this);
          while (access.next()) out.push_back(read_document<J>());
        });
        return out;
      }
      case '{': {
        J out = J::object();
        container('{', [&] {
          TextObjectAccess access(*this);
          while (auto key = access.next_key()) {
            // Checked before the value is parsed, so the error stands at the end of the repeated
            // key. Without the option, the last value of a repeated key wins.
            if (reject_duplicate_keys_ && out.contains(*key)) {
              throw error_text(fmt::format("duplicate field `{}`", *key));
            }
            access.value();
            // The right side of an assignment is evaluated first since C++17, so the value is
            // parsed before the key is moved into the object.
            out[std::move(*key)] = read_document<J>();
          }
        });
        return out;
      }
      default:
        break;
    }
    if (c == '-') {
      eat();
      return to_json<J>(parse_integer(false));
    }
    if (is_digit(c)) return to_json<J>(parse_integer(true));
    // No typed value was expected here, so a byte that can't start a value gives a syntax error
    // and not an invalid-type one.
    throw peek_error(Code::ExpectedSomeValue);
  }

  void skip() override { ignore_value(); }

  // -- used by the accesses and the entry points -------------------------------------------

  /// Only white space may remain.
  void end() {
    if (parse_whitespace() >= 0) throw peek_error(Code::TrailingCharacters);
  }

  // Returns the next byte without consuming it, or -1 at the end. Going through unsigned char
  // keeps bytes from 80 hex up from turning negative and being taken for the end.
  int parse_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // Does not check for the end, so it may be called only after a byte was seen at the current
  // position.
  void eat() { ++i_; }

  // For a byte that was already consumed: the index then equals the one-based column of that byte.
  ReadError error(Code code) const { return positioned(code_text(code), i_); }
  // For a byte that was only looked at. One is added to reach its one-based column, limited to the
  // length of the text at the end. In `[1 2]` the unexpected 2 has index 3 and is reported at
  // column 4.
  ReadError peek_error(Code code) const { return positioned(code_text(code), std::min(s_.size(), i_ + 1)); }
  ReadError error_text(std::string message) const { return positioned(std::move(message), i_); }

  void parse_object_colon() {
    const int c = parse_whitespace();
    if (c == ':') {
      eat();
      return;
    }
    throw peek_error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
  }

  std::string parse_str() { return scan_string(true); }

 protected:
  void locate(ReadError& e) const override {
    // An existing position is kept, because the innermost place that set it is more exact than the
    // containers the error passes later.
    if (!e.has_position()) {
      const auto [line, column] = position_of(i_);
      e.set_position(line, column);
    }
  }

 private:
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const {
    const std::string_view before = s_.substr(0, index);
    const auto nl = before.rfind('\n');
    const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return {line, index - start_of_line};
  }

  ReadError positioned(std::string message, std::size_t index) const {
    const auto [line, column] = position_of(index);
    return ReadError(std::move(message), line, column);
  }

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int next_char() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

  void enter() {
    // The level that brings the counter to zero is refused, so a limit of 3 would allow two nested
    // containers and reject the third.
    if (--remaining_depth_ == 0) throw peek_error(Code::RecursionLimitExceeded);
  }
  void leave() { ++remaining_depth_; }

  // Runs `body` inside the array or object whose opening bracket is next, then requires the
  // closing bracket. An error without a position gets the position at which the container's end
  // check stopped.
  template <class Body>
  void container(char open, Body&& body) {
    enter();
    eat();
    try {
      body();
    } catch (ReadError& e) {
      // Moves the position on to the closing bracket if it can be reached. If a callback fails
      // after reading the 5 in `[5]`, the bracket is consumed and the error gets column 3. A
      // syntax error met on the way is dropped, so that the first error is the one reported.
      if (!e.has_position()) {
        try {
          open == '[' ? end_seq() : end_map();
        } catch (const ReadError&) {
        }
        locate(e);
      }
      throw;
    }
    // The level is given back before the closing bracket is checked, and not at all on an error,
    // since that ends the read.
    leave();
    open == '[' ? end_seq() : end_map();
  }

  void end_seq() {
    const int c = parse_whitespace();
    if (c == ']') {
      eat();
      return;
    }
    if (c == ',') {
      eat();
      // The comma is consumed before looking further, so that `,]` can be told from a list with
      // more elements than the callback took.
      throw peek_error(parse_whitespace() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    }
    throw peek_error(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters);
  }

  void end_map() {
    const int c = parse_whitespace();
    if (c == '}') {
      eat();
      return;
    }
    if (c == ',') throw peek_error(Code::TrailingComma);
    throw peek_error(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters);
  }

  // The caller has consumed the first letter and passes the rest, such as "ull". What follows the
  // word is not looked at here, so `nullx` fails at the next check for a comma, a bracket or the
  // end.
  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      const int c = next_char();
      if (c < 0) throw error(Code::EofWhileParsingValue);
      if (c != static_cast<unsigned char>(expected)) throw error(Code::ExpectedSomeIdent);
    }
  }

  std::string read_string_expecting(std::string_view expected) {
    const int c = parse_whitespace();
    if (c < 0) throw peek_error(Code::EofWhileParsingValue);
    if (c != '"') throw peek_invalid_type(expected);
    eat();
    return parse_str();
  }

  // The value at the current byte, consumed when it is a scalar, described in an invalid-type
  // error positioned after it (before an array or object, which stay unread).
  ReadError peek_invalid_type(std::string_view expected) {
    std::string found;
    // Callers have skipped white space already, so the current byte is the start of the value. If
    // the value itself is malformed, its syntax error is thrown from here instead of the type
    // error being returned.
    const int c = peek();
    switch (c) {
      case 'n':
        eat();
        parse_ident("ull");
        found = "null";
        break;
      case 't':
        eat();
        parse_ident("rue");
        found = found_bool(true);
        break;
      case 'f':
        eat();
        parse_ident("alse");
        found = found_bool(false);
        break;
      case '"':
        eat();
        found = found_string(parse_str());
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-') {
          eat();
          found = parse_integer(false).found();
        } else if (is_digit(c)) {
          found = parse_integer(true).found();
        } else {
          return peek_error(Code::ExpectedSomeValue);
        }
    }
    ReadError e = invalid_type(found, expected);
    locate(e);
    return e;
  }

  // -- numbers --------------------------------------------------------------------------------

  // Parses a number whose sign (if any) was consumed. Integers without fraction or exponent stay
  // integers when they fit 64 bits; everything else becomes a double.
  Number parse_integer(bool positive) {
    // Steps back over a consumed minus sign, so the number's text includes it for the conversion
    // to double.
    const std::size_t start = positive ? i_ : i_ - 1;
    const int first = next_char();
    if (first < 0) throw error(Code::EofWhileParsingValue);
    if (first == '0') {
      // A leading zero must stand alone before the fraction or exponent, so `01` is refused while
      // `0`, `0.5` and `0e1` go on.
      if (is_digit(peek())) throw peek_error(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek())) eat();
    } else {
      throw error(Code::InvalidNumber);
    }
    bool is_float = false;
    bool forced_zero = false;
    if (peek() == '.') {
      is_float = true;
      eat();
      bool any = false;
      while (is_digit(peek())) {
        eat();
        any = true;
      }
      // At least one digit has to follow the point. The end of the text gets its own code, to tell
      // a cut-off number from a malformed one.
      if (!any) throw peek_error(peek() < 0 ? Code::EofWhileParsingValue : Code::InvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      forced_zero = parse_exponent(start);
    }
    const std::string_view lexeme = s_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
      const std::string_view digits = positive ? lexeme : lexeme.substr(1);
      std::uint64_t magnitude = 0;
      const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // Fails when the digits exceed 64 bits. The number then falls through and is read as a
      // double, so 18446744073709551616 becomes a float.
      if (res.ec == std::errc()) {
        if (positive) {
          n.kind = Number::Kind::Unsigned;
          n.u = magnitude;
          return n;
        }
        // Zero is left out because an integer can't hold the sign of `-0`, which therefore becomes
        // the double -0.0. A magnitude above 2^63 falls through to a double as well.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          n.kind = Number::Kind::Signed;
          // The magnitude 2^63 has no positive signed counterpart to negate, so the smallest value
          // is named directly.
          n.i = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude);
          return n;
        }
      }
    }
    n.kind = Number::Kind::Float;
    if (forced_zero) {
      n.f = positive ? 0.0 : -0.0;
      return n;
    }
    double value = 0.0;
    const auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      // The conversion reports the same code for values too large and too small, so the decimal
      // exponent has to tell them apart. `1e400` has exponent 400 and is an error, while `1e-400`
      // becomes zero with its sign kept.
      if (magnitude_exponent(lexeme) > 0) throw error(Code::NumberOutOfRange);
      value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || std::isinf(value)) {
      throw error(Code::NumberOutOfRange);
    }
    n.f = value;
    return n;
  }

  // Consumes an exponent ("e", sign, digits). Returns true when the exponent is so large that the
  // value is zero (a zero significand or a huge negative exponent).
  bool parse_exponent(std::size_t start) {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    const int first = next_char();
    if (first < 0) throw error(Code::EofWhileParsingValue);
    if (!is_digit(first)) throw error(Code::InvalidNumber);
    std::int64_t exp = first - '0';
    while (is_digit(peek())) {
      const int digit = next_char() - '0';
      // Tests for overflow of 2147483647 before the digit is added. With 214748364 so far, a 7
      // still fits and an 8 does not.
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // A huge positive exponent is out of range unless the significand is zero, so
        // `0e99999999999` is still zero. In the remaining cases the rest of the digits are
        // consumed, so the number ends where its text does.
        if (!significand_is_zero(start) && positive_exp) throw error(Code::NumberOutOfRange);
        while (is_digit(peek())) eat();
        return true;
      }
      exp = exp * 10 + digit;
    }
    return false;
  }

  // Looks at the digits before the exponent letter. The sign and the point are passed over, since
  // only 1 to 9 can make the value nonzero.
  bool significand_is_zero(std::size_t start) const {
    for (std::size_t k = start; k < s_.size(); ++k) {
      const char c = s_[k];
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
    return true;
  }

  // Decimal exponent of the first significant digit of a float lexeme (value ~ d.ddd x 10^result).
  static std::int64_t magnitude_exponent(std::string_view lexeme) {
    std::int64_t int_digits = 0;
    std::int64_t first_significant = -1;
    std::int64_t position = 0;
    bool in_fraction = false;
    std::size_t k = 0;
    if (!lexeme.empty() && lexeme[0] == '-') k = 1;
    // Counts the digits before the point and notes the index of the first nonzero digit, with the
    // point itself not counted. For `0.001` that is one integer digit and index 3, so the result
    // is 1 - 3 - 1 = -3.
    for (; k < lexeme.size(); ++k) {
      const char c = lexeme[k];
      if (c == '.') {
        in_fraction = true;
        continue;
      }
      if (c == 'e' || c == 'E') break;
      if (!in_fraction) ++int_digits;
      if (c != '0' && first_significant < 0) first_significant = position;
      ++position;
    }
    std::int64_t exp = 0;
    if (k < lexeme.size()) {
      std::size_t e = k + 1;
      bool negative = false;
      if (e < lexeme.size() && (lexeme[e] == '+' || lexeme[e] == '-')) negative = lexeme[e++] == '-';
      // The exponent is capped at a billion so that a long run of digits can't overflow the sum.
      for (; e < lexeme.size(); ++e) exp = std::min<std::int64_t>(exp * 10 + (lexeme[e] - '0'), 1'000'000'000);
      if (negative) exp = -exp;
    }
    // No nonzero digit means the value is zero, and the lowest possible result keeps it from being
    // taken for an overflow.
    if (first_significant < 0) return std::numeric_limits<std::int64_t>::min();
    return int_digits - first_significant - 1 + exp;
  }

  template <class J = nlohmann::json>
  static J to_json(const Number& n) {
    switch (n.kind) {
      case Number::Kind::Unsigned: return n.u;
      case Number::Kind::Signed: return n.i;
      case Number::Kind::Float: return n.f;
    }
    return n.f;
  }

  // -- strings --------------------------------------------------------------------------------

  static bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

  // After the opening quote. Decodes escapes and checks UTF-8 (`decode`), or only checks syntax.
  std::string scan_string(bool decode) {
    std::string out;
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size() && !needs_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) throw error(Code::EofWhileParsingString);
      const char c = s_[i_];
      if (c == '"') {
        if (decode) out.append(s_.substr(start, i_ - start));
        ++i_;
        // Checked once on the finished text and after the closing quote is consumed, so the error
        // points at that quote and not at the bad byte.
        if (decode && !valid_utf8(out)) throw error(Code::InvalidUnicodeCodePoint);
        return out;
      }
      if (c == '\\') {
        if (decode) out.append(s_.substr(start, i_ - start));
        ++i_;
        if (decode) {
          parse_escape(out);
        } else {
          ignore_escape();
        }
        // The next run starts after the escape, whose decoded form has already been appended.
        start = i_;
        continue;
      }
      // A control character: the decoding path reports it after the byte, the skipping path at it.
      if (decode) ++i_;
      throw error(Code::ControlCharacterWhileParsingString);
    }
  }

  int next_or_eof() {
    if (i_ >= s_.size()) throw error(Code::EofWhileParsingString);
    return static_cast<unsigned char>(s_[i_++]);
  }

  int peek_or_eof() const {
    if (i_ >= s_.size()) throw error(Code::EofWhileParsingString);
    return static_cast<unsigned char>(s_[i_]);
  }

  std::uint32_t decode_hex_escape() {
    // With fewer than four bytes left, the position moves to the end before the error, so it is
    // reported as a string that was cut off.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      throw error(Code::EofWhileParsingString);
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
      if (v < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    i_ += 4;
    // All four characters are consumed before a bad one is reported, so the column is that of the
    // fourth character whichever one was wrong.
    if (!ok) throw error(Code::InvalidEscape);
    return n;
  }

  void parse_escape(std::string& out) {
    switch (next_or_eof()) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: throw error(Code::InvalidEscape);
    }
    const std::uint32_t n1 = decode_hex_escape();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      push_utf8(out, n1);
      return;
    }
    if (peek_or_eof() != '\\') {
      // Steps over the unexpected byte so that the error is positioned on it.
      ++i_;
      throw error(Code::UnexpectedEndOfHexEscape);
    }
    ++i_;
    if (peek_or_eof() != 'u') {
      ++i_;
      throw error(Code::UnexpectedEndOfHexEscape);
    }
    ++i_;
    const std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
    push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  void ignore_escape() {
    switch (next_or_eof()) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return;
      case 'u':
        decode_hex_escape();
        return;
      default:
        throw error(Code::InvalidEscape);
    }
  }

  // -- skipping -------------------------------------------------------------------------------

  int next_char_or_null() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0; }

  // Checks the grammar but not the range, so `1e999` can be skipped even though reading it as a
  // number fails.
  void ignore_number() {
    const int first = next_char_or_null();
    if (first == '0') {
      if (is_digit(peek())) throw peek_error(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek())) eat();
    } else {
      throw error(Code::InvalidNumber);
    }
    if (peek() == '.') {
      eat();
      bool any = false;
      while (is_digit(peek())) {
        eat();
        any = true;
      }
      if (!any) throw peek_error(Code::InvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') eat();
      if (!is_digit(next_char_or_null())) throw error(Code::InvalidNumber);
      while (is_digit(peek())) eat();
    }
  }

  // Skips one value iteratively, with an explicit stack of open brackets.
  void ignore_value() {
    // Holds the opening brackets on the heap instead of the call stack, so skipped containers
    // don't count against the recursion limit.
    std::vector<char> stack;
    for (;;) {
      const int c = parse_whitespace();
      if (c < 0) throw peek_error(Code::EofWhileParsingValue);
      bool opened = false;
      switch (c) {
        case 'n':
          eat();
          parse_ident("ull");
          break;
        case 't':
          eat();
          parse_ident("rue");
          break;
        case 'f':
          eat();
          parse_ident("alse");
          break;
        case '"':
          eat();
          scan_string(false);
          break;
        case '[':
        case '{':
          eat();
          stack.push_back(static_cast<char>(c));
          opened = true;
          break;
        default:
          if (c == '-') {
            eat();
            ignore_number();
          } else if (is_digit(c)) {
            ignore_number();
          } else {
            throw peek_error(Code::ExpectedSomeValue);
          }
      }
      // After a value (or right after an opening bracket): close finished containers, then move
      // on to the next element or member.
      bool accept_comma = !opened;
      for (;;) {
        // An empty stack means that the value just finished was the outermost one. In `[1,2]` this
        // is reached after the closing bracket pops the last entry.
        if (stack.empty()) return;
        const char frame = stack.back();
        const int d = parse_whitespace();
        if (d == ',' && accept_comma) {
          eat();
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          eat();
          stack.pop_back();
          // A closed container is itself a finished value of its parent, so a comma may follow it.
          accept_comma = true;
          continue;
        }
        if (d < 0) throw peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
        if (accept_comma) {
          throw peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
        }
        // Directly after an opening bracket, any other byte must start the first element or key,
        // and it is judged by the code that reads it.
        break;
      }
      // Inside an object, the key and colon are consumed here, so the outer loop starts at a value
      // in both kinds of container.
      if (stack.back() == '{') {
        const int k = parse_whitespace();
        if (k != '"') throw peek_error(k < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString);
        eat();
        scan_string(false);
        const int colon = parse_whitespace();
        if (colon != ':') throw peek_error(colon < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
        eat();
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // The nesting levels still available. A container lowers it while its content is read, so
  // siblings don't add up and only depth counts.
  int remaining_depth_ = kRecursionLimit;
  bool reject_duplicate_keys_ = false;
};

// Returns true when an element is waiting, with the comma before it consumed. The closing bracket
// is left unread for container() to take.
bool TextArrayAccess::next() {
  const int c = r_.parse_whitespace();
  if (c < 0) throw r_.peek_error(Code::EofWhileParsingList);
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') throw r_.peek_error(Code::ExpectedListCommaOrEnd);
  r_.eat();
  const int d = r_.parse_whitespace();
  // In `[1,]` the comma is consumed and the bracket follows, which is reported here, before an
  // element would be read.
  if (d == ']') throw r_.peek_error(Code::TrailingComma);
  if (d < 0) throw r_.peek_error(Code::EofWhileParsingValue);
  return true;
}

Reader& TextArrayAccess::element() { return r_; }

// Gives the next key, or nothing at the closing brace, which stays unread for container(). The
// colon is not consumed yet; that is left to value().
std::optional<std::string> TextObjectAccess::next_key() {
  int c = r_.parse_whitespace();
  if (c == '}') return std::nullopt;
  // A comma before the first key doesn't take this branch. It falls to the next one and ends in
  // the error that a key must be a string.
  if (c == ',' && !first_) {
    r_.eat();
    c = r_.parse_whitespace();
  } else if (c >= 0) {
    if (!first_) throw r_.peek_error(Code::ExpectedObjectCommaOrEnd);
    first_ = false;
  } else {
    throw r_.peek_error(Code::EofWhileParsingObject);
  }
  if (c == '"') {
    r_.eat();
    return r_.parse_str();
  }
  if (c == '}') throw r_.peek_error(Code::TrailingComma);
  if (c < 0) throw r_.peek_error(Code::EofWhileParsingValue);
  throw r_.peek_error(Code::KeyMustBeAString);
}

Reader& TextObjectAccess::value() {
  r_.parse_object_colon();
  return r_;
}

// ---------------------------------------------------------------------------------------------
// Generic document source

class ValueReader;

// Walks an array by index and counts the elements handed out, which lets the reader notice when a
// callback stopped early.
class ValueArrayAccess final : public ArrayAccess {
 public:
  explicit ValueArrayAccess(const nlohmann::json& array) : array_(array) {}
  bool next() override;
  Reader& element() override;
  std::size_t taken() const { return taken_; }

 private:
  const nlohmann::json& array_;
  std::size_t taken_ = 0;
  // One child reader is created on first use and pointed at each element in turn. The reference
  // returned by element() thus moves on to another value with the next call and should not be
  // kept.
  std::unique_ptr<ValueReader> child_;
};

// Walks an object in the key order of the nlohmann document, which is sorted for this type, and
// not in the order of the original text.
class ValueObjectAccess final : public ObjectAccess {
 public:
  explicit ValueObjectAccess(const nlohmann::json& object) : object_(object), it_(object.begin()) {}
  std::optional<std::string> next_key() override;
  Reader& value() override;
  std::size_t taken() const { return taken_; }

 private:
  const nlohmann::json& object_;
  nlohmann::json::const_iterator it_;
  // Points at the value of the key handed out last, because the iterator has already moved past
  // it.
  const nlohmann::json* current_ = nullptr;
  std::size_t taken_ = 0;
  std::unique_ptr<ValueReader> child_;
};

// Reads from a document that it borrows, so the document must outlive the reader. Unlike the text
// source, a read consumes nothing: the same value can be read again, and skipping needs no work.
class ValueReader final : public Reader {
 public:
  explicit ValueReader(const nlohmann::json& value) : v_(&value) {}
  void reset(const nlohmann::json& value) { v_ = &value; }

  ValueKind peek_kind() override {
    switch (v_->type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: return ValueKind::Null;
      case nlohmann::json::value_t::boolean: return ValueKind::Bool;
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_float: return ValueKind::Number;
      case nlohmann::json::value_t::string: return ValueKind::String;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::binary: return ValueKind::Array;
      case nlohmann::json::value_t::object: return ValueKind::Object;
    }
    return ValueKind::Invalid;
  }

  bool read_bool() override {
    if (!v_->is_boolean()) throw invalid_type(found_value(*v_), "a boolean");
    return v_->get<bool>();
  }

  Number read_number(std::string_view expected) override {
    Number n;
    // nlohmann counts unsigned numbers as integers too, so this test has to come before the
    // general integer test.
    if (v_->is_number_unsigned()) {
      n.kind = Number::Kind::Unsigned;
      n.u = v_->get<std::uint64_t>();
    } else if (v_->is_number_integer()) {
      const auto i = v_->get<std::int64_t>();
      // A signed value that is not negative is passed on as Unsigned, as the text source does.
      // Without this step an 5 stored as signed would be refused by unsigned targets in
      // checked_integer.
      if (i >= 0) {
        n.kind = Number::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Kind::Signed;
        n.i = i;
      }
    } else if (v_->is_number_float()) {
      n.kind = Number::Kind::Float;
      n.f = v_->get<double>();
    } else {
      throw invalid_type(found_value(*v_), expected);
    }
    return n;
  }

  std::string read_string() override {
    if (!v_->is_string()) throw invalid_type(found_value(*v_), "a string");
    return v_->get<std::string>();
  }

  void read_unit(std::string_view expected) override {
    if (!v_->is_null()) throw invalid_type(found_value(*v_), expected);
  }

  bool read_null() override { return v_->is_null(); }

  void read_array(std::string_view expected, const ArrayVisit& visit) override {
    if (!v_->is_array()) throw invalid_type(found_value(*v_), expected);
    visit_array(visit);
  }

  void read_object(std::string_view expected, const ObjectVisit& visit) override {
    if (!v_->is_object()) throw invalid_type(found_value(*v_), expected);
    visit_object(visit);
  }

  void read_struct(std::string_view expected, const ArrayVisit& on_array, const ObjectVisit& on_object) override {
    if (v_->is_array() && on_array) {
      visit_array(on_array);
    } else if (v_->is_object()) {
      visit_object(on_object);
    } else {
      throw invalid_type(found_value(*v_), expected);
    }
  }

  std::size_t read_unit_variant(std::span<const std::string_view> names) override {
    if (v_->is_string()) return find_variant(v_->get_ref<const std::string&>(), names);
    if (v_->is_object()) {
      // The single key names the variant, so an empty object or one with several members can't be
      // resolved.
      if (v_->size() != 1) throw invalid_value("map", "map with a single key");
      const auto it = v_->begin();
      const std::size_t index = find_variant(it.key(), names);
      if (!it.value().is_null()) throw invalid_type(found_value(it.value()), "unit");
      return index;
    }
    throw invalid_type(found_value(*v_), "string or map");
  }

  nlohmann::json read_any() override { return *v_; }
  void skip() override {}

 private:
  void visit_array(const ArrayVisit& visit) {
    ValueArrayAccess access(*v_);
    visit(access);
    // Leaving elements unread is an error here, as it is in text. With two of three taken, the
    // message is "invalid length 3, expected fewer elements in array".
    if (access.taken() < v_->size()) throw invalid_length(v_->size(), "fewer elements in array");
  }
  void visit_object(const ObjectVisit& visit) {
    ValueObjectAccess access(*v_);
    visit(access);
    // The count rises when a key is handed out, so a callback that ignores a value still passes as
    // long as it asked for the key.
    if (access.taken() < v_->size()) throw invalid_length(v_->size(), "fewer elements in map");
  }

  const nlohmann::json* v_;
};

bool ValueArrayAccess::next() {
  if (taken_ >= array_.size()) return false;
  ++taken_;
  return true;
}

Reader& ValueArrayAccess::element() {
  // next() must have returned true before this call, since the index of the current element is one
  // less than the number taken.
  const nlohmann::json& element = array_.at(taken_ - 1);
  if (!child_) {
    child_ = std::make_unique<ValueReader>(element);
  } else {
    child_->reset(element);
  }
  return *child_;
}

std::optional<std::string> ValueObjectAccess::next_key() {
  if (it_ == object_.end()) return std::nullopt;
  std::string key = it_.key();
  current_ = &it_.value();
  // The iterator moves on at once, which is why the key is copied and the address of the value
  // noted beforehand.
  ++it_;
  ++taken_;
  return key;
}

Reader& ValueObjectAccess::value() {
  // Stands in until a first key was taken, so a call made too early reads as null. It is static
  // because the child reader keeps a pointer to it.
  static const nlohmann::json kNull;
  const nlohmann::json& v = current_ ? *current_ : kNull;
  if (!child_) {
    child_ = std::make_unique<ValueReader>(v);
  } else {
    child_->reset(v);
  }
  return *child_;
}

std::string too_large(std::size_t size, std::size_t limit) {
  return fmt::format("input too large: {} bytes (limit {})", size, limit);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

Result<void> read_text_with(std::string_view text, const std::function<void(Reader&)>& read,
                            const ReadOptions& options) {
  // Checked before parsing starts, so an oversized text costs no work. A text of exactly the limit
  // is accepted.
  if (text.size() > options.max_bytes) return err(too_large(text.size(), options.max_bytes));
  TextReader reader(text);
  try {
    read(reader);
    // The callback has to consume one complete value, since anything but white space after it is
    // an error.
    reader.end();
  } catch (const ReadError& e) {
    return err(e.text());
  } catch (const std::exception& e) {
    return err(e.what());
  }
  return {};
}

Result<void> read_value_with(const nlohmann::json& value, const std::function<void(Reader&)>& read) {
  // There is no end check here as there is for text, because the reader stands for a single value
  // and unread members are noticed when a container's visit ends.
  ValueReader reader(value);
  try {
    read(reader);
  } catch (const ReadError& e) {
    return err(e.text());
  } catch (const std::exception& e) {
    return err(e.what());
  }
  return {};
}

namespace {
// The shared body of both parse functions. The document type decides whether members are sorted or
// keep their order, while the grammar, limits and errors are the same for both.
template <class J>
Result<J> parse_document(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.max_bytes) return err(too_large(text.size(), options.max_bytes));
  TextReader reader(text, options.reject_duplicate_keys);
  try {
    J out = reader.read_document<J>();
    reader.end();
    return out;
  } catch (const ReadError& e) {
    return err(e.text());
  } catch (const std::exception& e) {
    return err(e.what());
  }
}
}  // namespace

// Members come out sorted by key, so the order of the text is lost; parse_ordered keeps it.
Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options) {
  return parse_document<nlohmann::json>(text, options);
}

// Members stay in the order in which their keys first appeared. When repeated keys are allowed, a
// later value takes the place of the earlier one.
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options) {
  return parse_document<nlohmann::ordered_json>(text, options);
}

}  // namespace velmora::core::json
