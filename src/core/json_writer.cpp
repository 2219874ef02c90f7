/*
 * Turns JSON documents into text, and single numbers into decimal text for documents or messages.
 * A document is walked recursively by one writer, which appends every piece to a single output
 * string, so the text grows strictly left to right. Floating values take two steps: extracting the
 * shortest digits with a decimal exponent, then laying these out in plain or exponent notation.
 * Callers of these two steps must deal with NaN and infinity first, because the digit step expects
 * a finite value.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace velmora::core::json {
namespace {

// Shortest round-trip digits of a finite value: the significant digits (no leading zeros, no
// sign) and the decimal exponent of the first digit, so that value = 0.d1d2d3... x 10^(exp + 1).
struct Digits {
  bool negative = false;
  std::string digits;  // at least one digit
  int exp10 = 0;       // exponent of the first digit
};

template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  // Without a precision argument, to_chars yields the fewest digits that read back as the same F,
  // so the template type matters: 0.1f gives "1e-01", while that value widened to double needs 17
  // digits. The longest double form takes 24 characters, so the buffer cannot overflow and the
  // error code needs no test.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  for (char c : mantissa) {
    // Dropping the point loses nothing: scientific form has exactly one digit before it, so exp10
    // alone fixes its place.
    if (c != '.') d.digits.push_back(c);
  }
  // Scientific output of a shortest conversion carries no trailing zeros except for zero itself.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  const std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus sign but rejects a plus, so "+16" has to be read from its second
  // character.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp);
  d.exp10 = exp;
  return d;
}

// Lays out digits: plain notation when min_exp < kk <= max_exp (kk = exp10 + 1, the count of
// digits before the point), otherwise exponent notation.
std::string lay_out(const Digits& d, const NumberStyle& style, bool force_point) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.exp10 + 1;
  // When not negative, k is the number of zeros to add after the digits. For 8000, digits "8" and
  // exp10 3 give kk = 4 and k = 3, hence "8" + "000".
  const int k = kk - n;
  // With limits -5 and 16, 0.00001 has kk = -4 and stays plain, while 1e-6 has kk = -5 and gets an
  // exponent. At the top, 9999999999999998 has kk = 16 and is plain; 1e16 has kk = 17.
  if (kk > style.plain_min_exp && kk <= style.plain_max_exp) {
    if (k >= 0) {
      out += d.digits;
      out.append(static_cast<std::size_t>(k), '0');
      if (force_point) out += ".0";
    } else if (kk > 0) {
      // The point falls inside the digits: 12.3 has digits "123" and kk = 2, giving "12" + "." +
      // "3".
      out.append(d.digits, 0, static_cast<std::size_t>(kk));
      out.push_back('.');
      out.append(d.digits, static_cast<std::size_t>(kk));
    } else {
      out += "0.";
      // For 0.000015, kk = -4 puts four zeros between the point and "15".
      out.append(static_cast<std::size_t>(-kk), '0');
      out += d.digits;
    }
    return out;
  }
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  const int exp = kk - 1;
  if (exp < 0) {
    out.push_back('-');
  } else if (style.exponent_plus) {
    out.push_back('+');
  }
  out += std::to_string(std::abs(exp));
  return out;
}

// Plain notation at every magnitude.
constexpr NumberStyle kAlwaysPlain{-100000, 100000, false};

template <class F>
std::string display(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return lay_out(shortest_digits(value), kAlwaysPlain, false);
}

// Works for both sorted and insertion-ordered documents, since it just follows the container's own
// iteration order. It holds references to the options and the output string, so both must outlive
// it.
template <class Json>
class Writer {
 public:
  Writer(const WriteOptions& options, std::string& out) : options_(options), out_(out) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      // Unsigned and signed integers are read through separate 64-bit types, so that values above
      // the int64 maximum keep their digits.
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_float: {
        const double d = v.template get<double>();
        if (options_.float_width == FloatWidth::F32) {
          // Narrowing comes before formatting, so a finite double beyond the float range, such as
          // 1e39, becomes infinity here and is then written as null.
          out_ += format_f32(narrow_to_f32(d), options_.numbers);
        } else {
          out_ += format_f64(d, options_.numbers);
        }
        break;
      }
      case nlohmann::json::value_t::string:
        append_string(out_, v.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& element : v) {
          separator(first, depth + 1);
          value(element, depth + 1);
        }
        // The flag is still true only if the loop never ran; close then omits the line break and
        // the result is "[]".
        close(first, depth, ']');
        break;
      }
      case nlohmann::json::value_t::object: {
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          separator(first, depth + 1);
          append_string(out_, it.key());
          out_ += options_.pretty ? ": " : ":";
          value(it.value(), depth + 1);
        }
        close(first, depth, '}');
        break;
      }
      case nlohmann::json::value_t::binary: {
        out_.push_back('[');
        bool first = true;
        for (std::uint8_t byte : v.get_binary()) {
          separator(first, depth + 1);
          out_ += std::to_string(byte);
        }
        close(first, depth, ']');
        break;
      }
    }
  }

 private:
  // Called before each element, not after, so no trailing comma can arise. It clears the flag that
  // close later reads as "empty".
  void separator(bool& first, int depth) {
    if (!first) out_.push_back(',');
    first = false;
    if (options_.pretty) {
      out_.push_back('\n');
      indent(depth);
    }
  }
  void close(bool empty, int depth, char bracket) {
    if (!empty && options_.pretty) {
      out_.push_back('\n');
      indent(depth);
    }
    out_.push_back(bracket);
  }
  void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

  const WriteOptions& options_;
  std::string& out_;
};

template <class Json>
std::string write_document(const Json& document, const WriteOptions& options) {
  std::string out;
  Writer<Json>(options, out).value(document, 0);
  if (options.final_newline) out.push_back('\n');
  return out;
}

}  // namespace

// Forces ".0" on whole values, so that they read back as floating numbers rather than integers.
// Zero passes through as digit "0" with exponent 0, and a negative zero keeps its sign.
std::string format_f64(double value, const NumberStyle& style) {
  if (!std::isfinite(value)) return "null";
  return lay_out(shortest_digits(value), style, true);
}

std::string format_f32(float value, const NumberStyle& style) {
  if (!std::isfinite(value)) return "null";
  return lay_out(shortest_digits(value), style, true);
}

float narrow_to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on the conversion rounds to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN must be tested on its own because every ordered comparison with it is false; it would
  // otherwise fall through and become infinity.
  if (std::isnan(value) || std::fabs(value) <= kMax) return static_cast<float>(value);
  // Doubles slightly above the largest float still round down to it; from the halfway point on,
  // the tie goes to infinity.
  const float big = std::fabs(value) < kOverflow ? std::numeric_limits<float>::max()
                                                 : std::numeric_limits<float>::infinity();
  return value < 0 ? -big : big;
}

std::string display_f64(double value) { return display(value); }
std::string display_f32(float value) { return display(value); }

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Plain char may be signed. Without this conversion, UTF-8 bytes such as 0xC3 would be
    // negative, pass the test for control characters and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotation marks; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

std::string write(const nlohmann::json& document, const WriteOptions& options) {
  return write_document(document, options);
}

std::string write(const nlohmann::ordered_json& document, const WriteOptions& options) {
  return write_document(document, options);
}

}  // namespace velmora::core::json
