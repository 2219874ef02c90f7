#pragma once
// JSON text output with fixed layouts and number forms.
//
// Layout (pretty): two-space indentation per level, one member or element per line, ": " between a
// key and its value, "," at the end of every line but the last of a container, the closing bracket
// on its own line at the container's indentation; an empty object is "{}" and an empty array "[]"
// on the line of their key. Compact: no white space at all. A final "\n" is an option.
//
// Objects of `nlohmann::json` keep their keys in ascending byte order (std::map), so documents are
// written sorted by key at every level. Objects of `nlohmann::ordered_json` are written in their
// insertion order (for files whose key order is fixed by declaration order).
//
// Strings: quotation mark and backslash escaped with a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D as
// \b \t \n \f \r; other bytes below 0x20 as \u00XX with lower-case hex digits; every other byte as
// it is (UTF-8 passes through; "/" is not escaped).
//
// Numbers: integers in plain decimal. Floating values in the shortest decimal form that reads back
// as the same value (of the double, or of the float in f32 mode); whole values end with ".0"
// ("2.0", "-0.0"); the notation switches to an exponent outside [10^plain_min_exp, 10^plain_max_exp)
// of magnitude: the significant digits with a point after the first when there are several, "e",
// the exponent ("1e16", "1.5e-7", or with `exponent_plus` "1e+13"). Zero is "0.0". A non-finite
// value is written as null.
//
// Pure functions; any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core::json {

struct NumberStyle {
  /// Magnitudes from 10^plain_min_exp (inclusive) ...
  int plain_min_exp = -5;
  /// ... up to 10^plain_max_exp (exclusive) are written in plain notation.
  int plain_max_exp = 16;
  /// Write "e+" for positive exponents ("1e+13") instead of "e" ("1e16").
  bool exponent_plus = false;
};

/// Doubles: plain from 1e-5 up to but excluding 1e16 ("0.00001", "1e-6", "1.5e-7", "1e16").
inline constexpr NumberStyle kF64Style{-5, 16, false};
/// 32-bit floats of preset files: plain from 1e-6 up to but excluding 1e13, "+" on positive
/// exponents ("0.000001", "1e-7", "1e+13", "1.25e+14").
inline constexpr NumberStyle kF32Style{-6, 13, true};

enum class FloatWidth {
  /// Floating values are doubles: shortest digits of the double.
  F64,
  /// Floating values stand for 32-bit floats: each is rounded to the nearest float and written
  /// with the shortest digits of that float (0.1f is "0.1", never 0.10000000149011612).
  F32,
};

struct WriteOptions {
  /// Two-space indented layout; false: compact.
  bool pretty = true;
  /// Append one "\n" after the document.
  bool final_newline = true;
  FloatWidth float_width = FloatWidth::F64;
  NumberStyle numbers = kF64Style;
};

/// Files: pretty, final newline, doubles.
inline constexpr WriteOptions kPrettyFile{true, true, FloatWidth::F64, kF64Style};
/// Command answers and embedded texts: compact, no final newline.
inline constexpr WriteOptions kCompact{false, false, FloatWidth::F64, kF64Style};

/// The text of `document`. Binary values are written as arrays of byte values, discarded ones as
/// null; writing does not fail.
std::string write(const nlohmann::json& document, const WriteOptions& options = kPrettyFile);
std::string write(const nlohmann::ordered_json& document, const WriteOptions& options = kPrettyFile);

/// One number in the forms above ("null" when not finite).
std::string format_f64(double value, const NumberStyle& style = kF64Style);
std::string format_f32(float value, const NumberStyle& style = kF32Style);

/// Shortest round-trip digits in plain notation without a forced ".0" and without exponent
/// ("3", "-1.5", "0.0000001", "10000000000000000"), "inf", "-inf" and "NaN" for non-finite values:
/// the form used for numbers inside log and error texts.
std::string display_f64(double value);
std::string display_f32(float value);

/// The nearest 32-bit float of `value` as an IEEE conversion gives it (beyond the float range:
/// the largest float or infinity by round-to-nearest; NaN stays NaN), without the undefined
/// behaviour of a plain cast of an out-of-range double.
float narrow_to_f32(double value);

/// Appends `text` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);
/// `text` as a quoted, escaped JSON string.
std::string quote(std::string_view text);

}  // namespace velmora::core::json
