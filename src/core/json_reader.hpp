#pragma once
// Typed JSON reading with fixed error texts, and parsing into a generic document.
//
// Every typed file of the system (instrument.json, amp models, synth presets, pack indexes, command
// arguments, ...) is read through `Reader`. A module describes its records with `RecordReader`
// (keys, member pointers, presence rules) and reads primitives with the `Reader` methods or the
// `Read<T>` traits. Two sources exist:
//
//   - text (`read_text`): the bytes are parsed as they are read; every error names the place where
//     the reader stopped: "<message> at line L column C" (line from 1, column = bytes consumed on
//     that line, so the column of the last byte consumed, or of the byte looked at for errors found
//     by peeking);
//   - a generic document (`read_value`): the same conversions over an already parsed
//     `nlohmann::json`; errors carry no position, and records/tuples given as arrays with too many
//     elements fail with "invalid length N, expected fewer elements in array".
//
// Message texts (exact):
//   "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>", "invalid length N, expected <what>",
//   "unknown variant `w`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`",
//   "trailing characters", "trailing comma", "EOF while parsing a value", "EOF while parsing a list",
//   "EOF while parsing an object", "EOF while parsing a string", "expected `:`",
//   "expected `,` or `]`", "expected `,` or `}`", "expected ident", "expected value",
//   "key must be a string", "invalid escape", "invalid number", "number out of range",
//   "invalid unicode code point", "control character (\u0000-\u001F) found while parsing a string",
//   "lone leading surrogate in hex escape", "unexpected end of hex escape",
//   "recursion limit exceeded".
// <found> texts: "null", "boolean `true`", "integer `5`", "integer `-5`", "floating point `1.5`"
// (shortest form as the writer's f64 style: "2.0", "1e16", "1.5e-7"), "string \"abc\"" (quoted and
// escaped), "sequence", "map".
// Expected texts of the primitives: "a boolean", "u8".."u64", "i8".."i64", "f32", "f64",
// "a string", "a sequence", "a map", "unit", "an array of length N"; records: the text given to RecordReader
// (for example "struct NamConfig"), arrays too short: "struct NamConfig with 5 elements".
//
// Numbers keep the integer/float distinction: a non-negative integer literal is unsigned (u64), a
// negative one signed (i64), anything with a fraction or exponent (and "-0", and integers beyond
// the 64-bit range) is a double. Integer readers accept only integers in range; float readers
// accept every number. Opening a 128th nested array/object fails with "recursion limit exceeded"
// (at that bracket); skipped values of unknown keys are not depth-limited (they are skipped
// iteratively, without recursion). Floats are converted with correct rounding.
//
// Reading functions throw `ReadError`; the entry points (`read_text`, `read_value`, `parse`)
// catch it and return `core::Result`. Module callbacks may throw `ReadError` themselves (through
// `Reader::fail` or the builders below) and must not swallow one thrown by the reader. All
// functions may be called from any thread; a `Reader` is used by one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::core::json {

/// Arrays and objects may nest at most 127 deep; opening the 128th fails.
inline constexpr int kRecursionLimit = 128;
/// Input size cap used when the caller sets none (bytes).
inline constexpr std::size_t kDefaultMaxInputBytes = std::size_t{64} * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Errors

class ReadError : public std::exception {
 public:
  /// An error whose position is not known yet; the enclosing record, array or object of a text
  /// source gives it the position at which the check of that container's end stopped (after its
  /// closing bracket when that follows directly).
  explicit ReadError(std::string message);
  ReadError(std::string message, std::size_t line, std::size_t column);

  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  void set_position(std::size_t line, std::size_t column);
  /// "<message> at line L column C", or the bare message when no position is known.
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::string text_;
};

/// <found> texts of the error messages.
std::string found_bool(bool value);                // "boolean `true`"
std::string found_unsigned(std::uint64_t value);   // "integer `5`"
std::string found_signed(std::int64_t value);      // "integer `-5`"
std::string found_float(double value);             // "floating point `1.5`"
std::string found_string(std::string_view value);  // "string \"a\\\"b\""
/// The <found> text for a generic value: the scalar texts above, "null", "sequence", "map".
std::string found_value(const nlohmann::json& value);

ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
/// "unknown variant `w`, expected `a`" / "... `a` or `b`" / "... one of `a`, `b`, `c`"
/// ("..., there are no variants" for an empty list).
ReadError unknown_variant(std::string_view word, std::span<const std::string_view> expected);
/// "<expected> with N element(s)", the length text of a record read from an array.
std::string with_elements(std::string_view expected, std::size_t count);

// ---------------------------------------------------------------------------------------------
// The reader interface

/// A JSON number as parsed: unsigned for non-negative integers, signed for negative integers,
/// floating for everything else.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  /// The value as a double (integers converted to the nearest double).
  double as_f64() const;
  /// The <found> text ("integer `5`", "floating point `1.5`").
  std::string found() const;
};

/// What the next value is, without consuming it. `Invalid` when no value starts there (a text
/// source at end of input or at a byte that starts no value).
enum class ValueKind { Null, Bool, Number, String, Array, Object, Invalid };

class Reader;

/// Walks the elements of an array. `next()` moves to the next element (false at the end); after a
/// true `next()` the element must be read or skipped exactly once through `element()`.
class ArrayAccess {
 public:
  virtual ~ArrayAccess() = default;
  virtual bool next() = 0;
  virtual Reader& element() = 0;
};

/// Walks the members of an object in source order (a generic document: ascending key order).
/// `next_key()` gives the next key (none at the end); after it, the value must be read or skipped
/// exactly once through `value()` before the next `next_key()`, unless the visit throws.
class ObjectAccess {
 public:
  virtual ~ObjectAccess() = default;
  virtual std::optional<std::string> next_key() = 0;
  virtual Reader& value() = 0;
};

using ArrayVisit = std::function<void(ArrayAccess&)>;
using ObjectVisit = std::function<void(ObjectAccess&)>;

class Reader {
 public:
  virtual ~Reader() = default;

  virtual ValueKind peek_kind() = 0;

  /// true or false; anything else: invalid type, expected "a boolean".
  virtual bool read_bool() = 0;
  /// Any number; anything else: invalid type with `expected`.
  virtual Number read_number(std::string_view expected) = 0;
  /// A string (escapes decoded, UTF-8 checked); anything else: invalid type, expected "a string".
  virtual std::string read_string() = 0;
  /// Only null; anything else: invalid type with `expected`.
  virtual void read_unit(std::string_view expected = "unit") = 0;
  /// Consumes a null and returns true; otherwise consumes nothing and returns false.
  virtual bool read_null() = 0;

  /// Integers in range of the type; a float: invalid type; an integer out of range: invalid value;
  /// expected texts "u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64".
  std::uint8_t read_u8();
  std::uint16_t read_u16();
  std::uint32_t read_u32();
  std::uint64_t read_u64();
  std::int8_t read_i8();
  std::int16_t read_i16();
  std::int32_t read_i32();
  std::int64_t read_i64();
  /// Any number converted to the nearest float / double; expected texts "f32" / "f64".
  float read_f32();
  double read_f64();

  /// An array, visited by `visit`; anything else: invalid type with `expected`. After the visit,
  /// elements left unread fail ("trailing characters" from text, "invalid length N, expected
  /// fewer elements in array" from a document).
  virtual void read_array(std::string_view expected, const ArrayVisit& visit) = 0;
  /// An object, visited by `visit`; anything else: invalid type with `expected`. Members left
  /// unread after the visit fail from a document ("fewer elements in map").
  virtual void read_object(std::string_view expected, const ObjectVisit& visit) = 0;
  /// A record: an array goes to `on_array` (when that function is empty, an array fails as
  /// invalid type "sequence"), an object to `on_object`; anything else: invalid type with
  /// `expected`. Leftover elements fail as in read_array.
  virtual void read_struct(std::string_view expected, const ArrayVisit& on_array,
                           const ObjectVisit& on_object) = 0;
  /// An enumeration word: a string naming one of `names`, or an object with exactly one member
  /// whose key names one and whose value is null. Returns the index of the name. Errors:
  /// "unknown variant ..."; from a document a non-string, non-object value is invalid type
  /// expecting "string or map", another object "invalid value: map, expected map with a single
  /// key"; a non-null member value invalid type expecting "unit".
  virtual std::size_t read_unit_variant(std::span<const std::string_view> names) = 0;
  /// Any value, captured whole (objects sorted by key; a repeated key keeps the later value).
  virtual nlohmann::json read_any() = 0;
  /// Skips one value of any kind (syntax still checked).
  virtual void skip() = 0;

  /// Fails with `message`; a text source adds the position at the enclosing container's end
  /// (the place for errors raised after a value was taken whole).
  [[noreturn]] void fail(std::string message) const;
  /// Throws `error` positioned where the reader stands now, just after the value last read, as
  /// the built-in primitives place their own range errors (use it for a module's own number or
  /// word checks: `r.fail_here(json::invalid_value(n.found(), "usize"))`). A document source
  /// adds no position; an error that has one keeps it.
  [[noreturn]] void fail_here(ReadError error) const;

  /// Null gives none; anything else is read by `read`.
  template <class F>
  auto read_optional(F&& read) -> std::optional<std::decay_t<std::invoke_result_t<F, Reader&>>> {
    if (read_null()) return std::nullopt;
    return std::forward<F>(read)(*this);
  }

 protected:
  /// Gives `error` the current position when it has none (text sources); no-op otherwise.
  virtual void locate(ReadError& error) const { (void)error; }
};

// ---------------------------------------------------------------------------------------------
// Type-directed reading: Read<T>::read(Reader&) -> T. Specialise it for a module's own types
// (typically by calling a RecordReader).

template <class T, class Enable = void>
struct Read;

template <>
struct Read<bool> {
  static bool read(Reader& r) { return r.read_bool(); }
};
template <>
struct Read<std::uint8_t> {
  static std::uint8_t read(Reader& r) { return r.read_u8(); }
};
template <>
struct Read<std::uint16_t> {
  static std::uint16_t read(Reader& r) { return r.read_u16(); }
};
template <>
struct Read<std::uint32_t> {
  static std::uint32_t read(Reader& r) { return r.read_u32(); }
};
template <>
struct Read<std::uint64_t> {
  static std::uint64_t read(Reader& r) { return r.read_u64(); }
};
template <>
struct Read<std::int8_t> {
  static std::int8_t read(Reader& r) { return r.read_i8(); }
};
template <>
struct Read<std::int16_t> {
  static std::int16_t read(Reader& r) { return r.read_i16(); }
};
template <>
struct Read<std::int32_t> {
  static std::int32_t read(Reader& r) { return r.read_i32(); }
};
template <>
struct Read<std::int64_t> {
  static std::int64_t read(Reader& r) { return r.read_i64(); }
};
template <>
struct Read<float> {
  static float read(Reader& r) { return r.read_f32(); }
};
template <>
struct Read<double> {
  static double read(Reader& r) { return r.read_f64(); }
};
template <>
struct Read<std::string> {
  static std::string read(Reader& r) { return r.read_string(); }
};
template <>
struct Read<nlohmann::json> {
  static nlohmann::json read(Reader& r) { return r.read_any(); }
};
/// Null gives none.
template <class T>
struct Read<std::optional<T>> {
  static std::optional<T> read(Reader& r) {
    return r.read_optional([](Reader& inner) { return Read<T>::read(inner); });
  }
};

/// An array of any length, each element read by `read`; expected text "a sequence".
template <class F>
auto read_sequence(Reader& r, F&& read) -> std::vector<std::decay_t<std::invoke_result_t<F, Reader&>>> {
  std::vector<std::decay_t<std::invoke_result_t<F, Reader&>>> out;
  r.read_array("a sequence", [&](ArrayAccess& a) {
    while (a.next()) out.push_back(read(a.element()));
  });
  return out;
}

/// An object of string keys, each value read by `read`; expected text "a map". A repeated key
/// keeps the later value.
template <class F>
auto read_string_map(Reader& r, F&& read) -> std::map<std::string, std::decay_t<std::invoke_result_t<F, Reader&>>> {
  std::map<std::string, std::decay_t<std::invoke_result_t<F, Reader&>>> out;
  r.read_object("a map", [&](ObjectAccess& o) {
    while (auto key = o.next_key()) out.insert_or_assign(std::move(*key), read(o.value()));
  });
  return out;
}

/// An array of exactly N elements, each read by `read`; expected text "an array of length N"
/// (an array ending early: "invalid length i, expected an array of length N").
template <std::size_t N, class F>
auto read_fixed_array(Reader& r, F&& read) -> std::array<std::decay_t<std::invoke_result_t<F, Reader&>>, N> {
  std::array<std::decay_t<std::invoke_result_t<F, Reader&>>, N> out{};
  const std::string expected = "an array of length " + std::to_string(N);
  r.read_array(expected, [&](ArrayAccess& a) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!a.next()) throw invalid_length(i, expected);
      out[i] = read(a.element());
    }
  });
  return out;
}

/// Adapters that turn an element reader (a callable T(Reader&), e.g. a RecordReader) into a
/// member reader: null as none; an array of any length.
template <class F>
auto nullable(F read) {
  return [read = std::move(read)](Reader& r) { return r.read_optional(read); };
}
template <class F>
auto sequence_of(F read) {
  return [read = std::move(read)](Reader& r) { return read_sequence(r, read); };
}

template <class T, std::size_t N>
struct Read<std::array<T, N>> {
  static std::array<T, N> read(Reader& r) {
    return read_fixed_array<N>(r, [](Reader& inner) { return Read<T>::read(inner); });
  }
};
template <class T>
struct Read<std::vector<T>> {
  static std::vector<T> read(Reader& r) {
    return read_sequence(r, [](Reader& inner) { return Read<T>::read(inner); });
  }
};
template <class T>
struct Read<std::map<std::string, T>> {
  static std::map<std::string, T> read(Reader& r) {
    return read_string_map(r, [](Reader& inner) { return Read<T>::read(inner); });
  }
};

// ---------------------------------------------------------------------------------------------
// Records

/// How a record member may be missing.
enum class Presence {
  /// `Optional` for a std::optional member, `Required` for anything else.
  Automatic,
  /// Object form: absent fails with "missing field `k`" (reported after the object closes, the
  /// first missing member in declaration order). Array form: an array ending before it fails
  /// with "invalid length <its index>, expected <length text>".
  Required,
  /// Object form: absent keeps the member as it was (unset). Array form: like Required.
  Optional,
  /// Absent in either form keeps the member as it was (its default).
  Defaulted,
};

struct RecordOptions {
  /// Every member `Defaulted`, whatever its own presence says (a record-wide default).
  bool all_defaulted = false;
  /// Accept the array form; when false an array fails as invalid type ("sequence").
  bool accept_array = true;
  /// Expected text of "invalid length" in the array form; empty: "<expected> with N elements".
  std::string length_text;
};

/// A record described by a table of members. Object form: keys in any order, unknown keys skipped
/// with their whole value, a known key twice fails with "duplicate field `k`". Array form: the
/// members' values in declaration order. Members not given keep the values they have in the
/// target (for `read`: a value-initialised T, so default member initialisers are the defaults).
///
///   const core::json::RecordReader<NamDate> kDate = core::json::RecordReader<NamDate>("struct NamDate")
///       .field("year", &NamDate::year).field("month", &NamDate::month);
///   NamDate d = kDate.read(reader);
template <class T>
class RecordReader {
 public:
  explicit RecordReader(std::string expected, RecordOptions options = {})
      : expected_(std::move(expected)), options_(std::move(options)) {}

  /// A member read with Read<M>.
  template <class M>
  RecordReader& field(std::string key, M T::*member, Presence presence = Presence::Automatic) & {
    return add(std::move(key), resolve<M>(presence),
               [member](Reader& r, T& target) { target.*member = Read<M>::read(r); });
  }
  template <class M>
  RecordReader&& field(std::string key, M T::*member, Presence presence = Presence::Automatic) && {
    return std::move(field(std::move(key), member, presence));
  }

  /// A member read with `read` (any callable M(Reader&), for example another RecordReader).
  template <class M, class F, class = std::enable_if_t<std::is_invocable_v<const F&, Reader&>>>
  RecordReader& field(std::string key, M T::*member, F read, Presence presence = Presence::Automatic) & {
    return add(std::move(key), resolve<M>(presence),
               [member, read = std::move(read)](Reader& r, T& target) { target.*member = read(r); });
  }
  template <class M, class F, class = std::enable_if_t<std::is_invocable_v<const F&, Reader&>>>
  RecordReader&& field(std::string key, M T::*member, F read, Presence presence = Presence::Automatic) && {
    return std::move(field(std::move(key), member, std::move(read), presence));
  }

  /// A member whose value is read by `read` into the target as it likes (`Automatic` means
  /// `Required` here).
  RecordReader& custom(std::string key, std::function<void(Reader&, T&)> read,
                       Presence presence = Presence::Required) & {
    return add(std::move(key), presence == Presence::Automatic ? Presence::Required : presence, std::move(read));
  }
  RecordReader&& custom(std::string key, std::function<void(Reader&, T&)> read,
                        Presence presence = Presence::Required) && {
    return std::move(custom(std::move(key), std::move(read), presence));
  }

  const std::string& expected() const { return expected_; }
  std::size_t size() const { return fields_.size(); }

  T read(Reader& r) const {
    T target{};
    read_into(r, target);
    return target;
  }
  T operator()(Reader& r) const { return read(r); }

  /// Reads into `target`; members not given keep their values. On failure `target` may be
  /// partly written.
  void read_into(Reader& r, T& target) const {
    ArrayVisit on_array;
    if (options_.accept_array) {
      on_array = [&](ArrayAccess& a) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (!a.next()) {
            for (std::size_t j = i; j < fields_.size(); ++j) {
              if (presence_of(j) != Presence::Defaulted) {
                const std::string length_text = options_.length_text.empty()
                                                    ? with_elements(expected_, fields_.size())
                                                    : options_.length_text;
                throw invalid_length(j, length_text);
              }
            }
            return;
          }
          fields_[i].read(a.element(), target);
        }
      };
    }
    r.read_struct(expected_, on_array, [&](ObjectAccess& o) {
      std::vector<bool> seen(fields_.size(), false);
      while (auto key = o.next_key()) {
        auto it = index_.find(*key);
        if (it == index_.end()) {
          o.value().skip();
          continue;
        }
        if (seen[it->second]) throw duplicate_field(*key);
        seen[it->second] = true;
        fields_[it->second].read(o.value(), target);
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && presence_of(i) == Presence::Required) throw missing_field(fields_[i].key);
      }
    });
  }

 private:
  struct Field {
    std::string key;
    Presence presence;
    std::function<void(Reader&, T&)> read;
  };

  template <class M>
  static Presence resolve(Presence presence) {
    if (presence != Presence::Automatic) return presence;
    return is_optional<M>::value ? Presence::Optional : Presence::Required;
  }
  template <class M>
  struct is_optional : std::false_type {};
  template <class M>
  struct is_optional<std::optional<M>> : std::true_type {};

  Presence presence_of(std::size_t i) const {
    return options_.all_defaulted ? Presence::Defaulted : fields_[i].presence;
  }

  RecordReader& add(std::string key, Presence presence, std::function<void(Reader&, T&)> read) {
    index_.emplace(key, fields_.size());
    fields_.push_back(Field{std::move(key), presence, std::move(read)});
    return *this;
  }

  std::string expected_;
  RecordOptions options_;
  std::vector<Field> fields_;
  std::unordered_map<std::string, std::size_t> index_;
};

// ---------------------------------------------------------------------------------------------
// Entry points

struct ReadOptions {
  /// Longer input fails with "input too large: N bytes (limit M)" before any parsing.
  std::size_t max_bytes = kDefaultMaxInputBytes;
};

/// Reads one value from `text` with `read` (a callable taking Reader&), then requires that only
/// white space (space, tab, CR, LF) follows ("trailing characters" otherwise). The error side is
/// the full error text ("<message> at line L column C").
Result<void> read_text_with(std::string_view text, const std::function<void(Reader&)>& read,
                            const ReadOptions& options = {});
/// Reads `value` with `read`; error texts carry no position.
Result<void> read_value_with(const nlohmann::json& value, const std::function<void(Reader&)>& read);

template <class T, class F, class = std::enable_if_t<std::is_invocable_v<F&, Reader&>>>
Result<T> read_text(std::string_view text, F&& read, const ReadOptions& options = {}) {
  std::optional<T> out;
  auto done = read_text_with(text, [&](Reader& r) { out.emplace(read(r)); }, options);
  if (!done) return tl::unexpected<std::string>(std::move(done.error()));
  return std::move(*out);
}
template <class T>
Result<T> read_text(std::string_view text, const ReadOptions& options = {}) {
  return read_text<T>(text, [](Reader& r) { return Read<T>::read(r); }, options);
}
template <class T, class F, class = std::enable_if_t<std::is_invocable_v<F&, Reader&>>>
Result<T> read_value(const nlohmann::json& value, F&& read) {
  std::optional<T> out;
  auto done = read_value_with(value, [&](Reader& r) { out.emplace(read(r)); });
  if (!done) return tl::unexpected<std::string>(std::move(done.error()));
  return std::move(*out);
}
template <class T>
Result<T> read_value(const nlohmann::json& value) {
  return read_value<T>(value, [](Reader& r) { return Read<T>::read(r); });
}

struct ParseOptions {
  std::size_t max_bytes = kDefaultMaxInputBytes;
  /// A key given twice in one object fails with "duplicate field `k`" (positioned after the key);
  /// otherwise the later value wins.
  bool reject_duplicate_keys = false;
};

/// Parses `text` into a generic document (objects sorted by key; integers kept as unsigned or
/// signed integers, other numbers as doubles). Syntax errors, the nesting limit and trailing
/// characters are reported with the same texts and positions as the typed reader.
Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options = {});
/// `parse` into a document whose objects keep their members in source order (a repeated key keeps
/// its first place and its later value), for files rewritten with their order kept.
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options = {});

}  // namespace velmora::core::json
