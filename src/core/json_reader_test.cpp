/*
 * Checks the JSON readers in velmora::core::json by comparing complete results and exact error
 * texts. Text goes through parse and parse_ordered into generic documents, or through read_text
 * straight into typed values. read_value fills the same typed values from a document that is
 * already parsed, and its errors carry no line or column. The record readers defined between the
 * tests map struct members to fields, and the tests pass them to read_text and read_value. Helpers
 * turn each result into one string, so tables of input and expected text cover success and failure
 * alike.
 */
#include "core/json_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::core::json {
namespace {

// One table row: the input and the complete expected result string. A row that should succeed
// holds the success marker of the helper it is compared with, such as `<read>`.
struct ErrorCase {
  std::string text;
  std::string error;
};

// Folds both outcomes into one string, so a case that should fail but parses shows up as
// `<parsed>` in the comparison. The parsed document itself is dropped.
std::string parse_error(const std::string& text, const ParseOptions& options = {}) {
  auto doc = parse(text, options);
  return doc ? std::string("<parsed>") : doc.error();
}

// Columns count bytes consumed on the current line, including the offending one. In `[1 2]` the
// `2` is the fourth byte, so the error is at column 4, while at end of input the column is the
// length of the last line.
TEST(JsonReader, SyntaxErrorsNameWhereTheReaderStopped) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"[1e99999999999999]", "number out of range at line 1 column 13"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01z\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[\n1,\n2\n,]", "trailing comma at line 4 column 2"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  // Together with the last table row this pins the nesting limit from both sides: 127 open arrays
  // parse, and the 128th bracket is the one that fails.
  EXPECT_EQ(parse_error(std::string(127, '[') + std::string(127, ']')), "<parsed>");
}

TEST(JsonReader, GenericDocumentKeepsNumberKinds) {
  // The values sit on the borders between number kinds: the largest 64-bit unsigned value and the
  // one after it, the smallest signed value, negative zero, and exponents far outside the range of
  // a double.
  auto doc = parse(
      R"({"u":18446744073709551615,"over":18446744073709551616,"i":-9223372036854775808,"nz":-0,"f":1.5,)"
      R"("e":1E2,"tiny":1e-400,"ntiny":-1e-400,"zero_exp":0e99999999999,"s":"\u00e9\uD83D\uDE00\/"})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_TRUE((*doc)["u"].is_number_unsigned());
  EXPECT_EQ((*doc)["u"].get<std::uint64_t>(), UINT64_MAX);
  // One above the unsigned 64-bit maximum no longer fits an integer, so it becomes a double
  // instead of an error. 2^64 is exactly representable, which allows the equality check.
  EXPECT_TRUE((*doc)["over"].is_number_float());
  EXPECT_EQ((*doc)["over"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE((*doc)["i"].is_number_integer());
  EXPECT_EQ((*doc)["i"].get<std::int64_t>(), INT64_MIN);
  // An integer zero has no sign, so `-0` has to be stored as a float to keep it.
  EXPECT_TRUE((*doc)["nz"].is_number_float());
  // The sign bit is tested because -0.0 compares equal to 0.0, so an equality check would miss a
  // lost sign.
  EXPECT_TRUE(std::signbit((*doc)["nz"].get<double>()));
  EXPECT_EQ((*doc)["e"].get<double>(), 100.0);
  // Underflow gives zero where overflow gives an error: `1e-400` is accepted, while `1e400` is out
  // of range.
  EXPECT_EQ((*doc)["tiny"].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit((*doc)["ntiny"].get<double>()));
  // A zero mantissa stays zero whatever the exponent, so this huge exponent must not trigger the
  // out of range error.
  EXPECT_EQ((*doc)["zero_exp"].get<double>(), 0.0);
  EXPECT_EQ((*doc)["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(JsonReader, DuplicateKeysInGenericDocuments) {
  auto later_wins = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(later_wins.has_value());
  EXPECT_EQ((*later_wins)["a"], 2);
  ParseOptions strict;
  strict.reject_duplicate_keys = true;
  // The error falls on the closing quote of the second key, column 10, before its value is read.
  EXPECT_EQ(parse_error(R"({"a":1,"a":2})", strict), "duplicate field `a` at line 1 column 10");
  // Keys are compared within one object only. Here `b` occurs in the outer object and in both
  // inner ones without being a duplicate.
  EXPECT_EQ(parse_error(R"({"a":{"b":1},"b":{"b":2}})", strict), "<parsed>");
}

// The ordered document keeps the source order of members, the number kinds and the nesting
// limit of the sorted one: a file nested far deeper than the limit fails with the reader's error.
TEST(JsonReader, OrderedDocument) {
  auto doc = parse_ordered(R"({"z":1,"a":[-2,1.5],"m":{"y":null,"b":"t"},"z":3})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // The second `z` replaces the value but keeps the place of the first, so `z` still leads the
  // dump with the value 3.
  EXPECT_EQ(doc->dump(), R"({"z":3,"a":[-2,1.5],"m":{"y":null,"b":"t"}})");
  EXPECT_TRUE((*doc)["a"][0].is_number_integer());
  // Arrays and objects are both tried, since each kind of nesting has to stop at the limit on its
  // own.
  for (const std::string& deep : {std::string(100'000, '[') + std::string(100'000, ']'),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
                                    return s + "1" + std::string(100'000, '}');
                                  }()}) {
    auto nested = parse_ordered(deep);
    ASSERT_FALSE(nested.has_value());
    // Only the start of the message is compared, because the column depends on the input: an array
    // level takes one byte and an object level `{"a":` takes five.
    EXPECT_EQ(nested.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << nested.error();
    EXPECT_FALSE(parse(deep).has_value());
  }
  EXPECT_EQ(parse_ordered("[1,]").error(), "trailing comma at line 1 column 4");
}

// The cap is inclusive: four bytes pass with a limit of 4 and five fail. The message gives sizes
// and no line or column.
TEST(JsonReader, InputSizeCap) {
  ParseOptions small;
  small.max_bytes = 4;
  EXPECT_EQ(parse_error("[1,2]", small), "input too large: 5 bytes (limit 4)");
  EXPECT_EQ(parse_error("[12]", small), "<parsed>");
  ReadOptions read_small;
  read_small.max_bytes = 1;
  EXPECT_EQ(read_text<std::uint32_t>("12", read_small).error(), "input too large: 2 bytes (limit 1)");
}

// Records shaped like the files that use them: nested records, optional members, defaulted lists.
struct Layer {
  std::optional<std::uint32_t> channels;
  std::optional<std::vector<std::uint32_t>> dilations;
  std::optional<bool> gated;
};
// `layers` is a plain vector that may be absent but not null: `{}` reads as a Config, while
// `{"layers":null}` fails with "expected a sequence".
struct Config {
  std::vector<Layer> layers;
  std::optional<std::string> head;
  std::optional<float> head_scale;
};
// `architecture`, `config` and `weights` must be present. The two optional members may be absent
// from an object or be null.
struct Model {
  std::optional<std::string> version;
  std::string architecture;
  Config config;
  std::vector<float> weights;
  std::optional<float> sample_rate;
};

// The reader is built on the first call and lives until the program ends, so the returned
// reference stays valid for readers that use it. The order of the field calls is also the order of
// elements in the array form, so moving a line changes which arrays are accepted.
const RecordReader<Layer>& layer_reader() {
  static const auto r = RecordReader<Layer>("struct Layer")
                            .field("channels", &Layer::channels)
                            .field("dilations", &Layer::dilations)
                            .field("gated", &Layer::gated);
  return r;
}
// `layers` passes its own callback because its elements are records, which need layer_reader.
// Presence::Defaulted lets the member be missing, which its plain vector type would not allow by
// itself.
const RecordReader<Config>& config_reader() {
  static const auto r =
      RecordReader<Config>("struct Config")
          .field("layers", &Config::layers,
                 [](Reader& in) { return read_sequence(in, layer_reader()); }, Presence::Defaulted)
          .field("head", &Config::head)
          .field("head_scale", &Config::head_scale);
  return r;
}
// When several required members are missing, the error names the first in this order:
// `{"version":"1"}` reports `architecture`, although `config` and `weights` are missing too.
const RecordReader<Model>& model_reader() {
  static const auto r = RecordReader<Model>("struct Model")
                            .field("version", &Model::version)
                            .field("architecture", &Model::architecture)
                            .field("config", &Model::config, config_reader())
                            .field("weights", &Model::weights)
                            .field("sample_rate", &Model::sample_rate);
  return r;
}

Result<Model> read_model(std::string_view text) { return read_text<Model>(text, model_reader()); }
// Gives the error text, or `<read>` on success, so accepted and rejected inputs can share one
// table.
std::string model_error(std::string_view text) {
  auto m = read_model(text);
  return m ? std::string("<read>") : m.error();
}

TEST(JsonReader, RecordObjectForm) {
  // The members come in a different order from the fields, with unknown keys at two levels. Object
  // form matches by name, so neither matters.
  auto m = read_model(
      R"({"weights":[1,2.5,-3e-2],"unknown":{"a":[1,{"b":null}],"c":"\u0000"},"config":{"layers":[{"channels":16,)"
      R"("dilations":[1,2],"gated":null,"extra":[[]]}],"head":null},"architecture":"WaveNet","metadata":null})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_FALSE(m->version.has_value());
  EXPECT_EQ(m->architecture, "WaveNet");
  EXPECT_EQ(m->weights, (std::vector<float>{1.0f, 2.5f, -0.03f}));
  ASSERT_EQ(m->config.layers.size(), 1u);
  EXPECT_EQ(m->config.layers[0].channels, 16u);
  EXPECT_EQ(m->config.layers[0].dilations, (std::vector<std::uint32_t>{1, 2}));
  // `gated` was given as null and `version` was left out. Both end as an empty optional, so the
  // caller can't tell the two apart.
  EXPECT_FALSE(m->config.layers[0].gated.has_value());
  EXPECT_FALSE(m->config.head.has_value());
  // A repeated unknown key is no error.
  EXPECT_EQ(model_error(R"({"x":1,"x":2,"architecture":"a","config":{},"weights":[]})"), "<read>");
  // Unknown values are skipped whatever their depth.
  EXPECT_EQ(model_error(R"({"deep":)" + std::string(1000, '[') + std::string(1000, ']') +
                        R"(,"architecture":"a","config":{},"weights":[]})"),
            "<read>");
}

TEST(JsonReader, RecordErrors) {
  // A rejected scalar is placed at its last byte, but a rejected array or map at the byte before
  // its opening bracket, because it is refused before being entered. So `[3]` for `channels` gives
  // column 52, the colon. An empty array for `config` reports length 1, not 0: `layers` falls back
  // to its default, and `head` at index 1 is the first member that can't be left out.
  const ErrorCase cases[] = {
      {R"({"version":"1"})", "missing field `architecture` at line 1 column 15"},
      {R"({"architecture":"x"})", "missing field `config` at line 1 column 20"},
      {"{\"architecture\":\"x\"\n}", "missing field `config` at line 2 column 1"},
      {R"({"architecture":"a","architecture":"b"})", "duplicate field `architecture` at line 1 column 34"},
      {R"({"architecture" : 5})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"architecture":"a","config":null})", "invalid type: null, expected struct Config at line 1 column 33"},
      {R"({"architecture":"a","config":"c"})", "invalid type: string \"c\", expected struct Config at line 1 column 32"},
      {R"({"architecture":"a","config":[]})", "invalid length 1, expected struct Config with 3 elements at line 1 column 31"},
      {R"({"architecture":"a","config":{"layers":null}})", "invalid type: null, expected a sequence at line 1 column 43"},
      {R"({"architecture":"a","config":{"layers":[{"channels":-1}]}})", "invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {R"({"architecture":"a","config":{"layers":[{"channels":3.5}]}})", "invalid type: floating point `3.5`, expected u32 at line 1 column 55"},
      {R"({"architecture":"a","config":{"layers":[{"channels":-0}]}})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 54"},
      {R"({"architecture":"a","config":{"layers":[{"channels":4294967296}]}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {R"({"architecture":"a","config":{"layers":[{"channels":[3]}]}})", "invalid type: sequence, expected u32 at line 1 column 52"},
      {R"({"architecture":"a","config":{"layers":[{"gated":1}]}})", "invalid type: integer `1`, expected a boolean at line 1 column 50"},
      {R"({"architecture":"a","config":{},"weights":[1,"2"]})", "invalid type: string \"2\", expected f32 at line 1 column 48"},
      {R"({"architecture":"a","config":{},"weights":{}})", "invalid type: map, expected a sequence at line 1 column 42"},
      {R"({"architecture":"a","config":{},"weights":[]} [])", "trailing characters at line 1 column 47"},
      {R"(["1"])", "invalid length 1, expected struct Model with 5 elements at line 1 column 5"},
      // Skipped values: syntax is checked the way a skipping reader sees it.
      {"{\"zz\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"zz\":\"\xFF\",\"architecture\":\"a\",\"config\":{},\"weights\":[]}", "<read>"},
      {R"({"zz":[1,],"architecture":"a"})", "expected value at line 1 column 10"},
      {R"({"zz":{"a":1,},"architecture":"a"})", "key must be a string at line 1 column 14"},
      {R"({"zz":[1}})", "expected `,` or `]` at line 1 column 9"},
      {R"(true)", "invalid type: boolean `true`, expected struct Model at line 1 column 4"},
      {R"(1e16)", "invalid type: floating point `1e16`, expected struct Model at line 1 column 4"},
      {R"("a\"b\nc\u007f")", R"(invalid type: string "a\"b\nc\u{7f}", expected struct Model at line 1 column 15)"},
  };
  // The skipped values in the table follow looser or different rules from parsed ones. Invalid
  // UTF-8 passes, `[1,]` gives "expected value" instead of "trailing comma", and a control
  // character is placed at the byte before it.
  for (const auto& c : cases) EXPECT_EQ(model_error(c.text), c.error) << c.text;
}

TEST(JsonReader, RecordArrayForm) {
  // Elements fill the members in field order at each level: `[8,[1],true]` is a Layer with its
  // channels, dilations and gated, and `[[...],null,0.5]` is a Config with its layers, head and
  // head_scale.
  auto m = read_model(R"(["1","WaveNet",[[[8,[1],true]],null,0.5],[1],44100])");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "1");
  EXPECT_EQ(m->config.layers[0].channels, 8u);
  EXPECT_EQ(m->config.head_scale, 0.5f);
  EXPECT_EQ(m->sample_rate, 44100.0f);
  // A defaulted member may be left out at the end; members without a default may not.
  EXPECT_EQ(model_error(R"([null,"a",[[],null,null],[],null])"), "<read>");
  // An optional member may be absent from an object but must hold its place in an array, as null
  // if need be. Config stops after two elements here, so the missing `head_scale` gives length 2.
  EXPECT_EQ(model_error(R"([null,"a",[[],null],[],null])"), "invalid length 2, expected struct Config with 3 elements at line 1 column 19");
  // Too many elements.
  EXPECT_EQ(model_error(R"([null,"a",[[],null,null],[],null,1])"), "trailing characters at line 1 column 34");
  // A comma directly before the closing bracket is told apart from a real sixth element, although
  // both errors fall on column 34.
  EXPECT_EQ(model_error(R"([null,"a",[[],null,null],[],null,])"), "trailing comma at line 1 column 34");
}

// Each member can be left out, so `{}` is a complete Behavior.
struct Behavior {
  bool flag = false;
  float gain = 0.0f;
  std::optional<std::uint16_t> partner;
};
struct Sidecar {
  std::uint16_t code = 0;
  std::optional<std::string> type;
  Behavior behavior;
};

// The options have to be complete before the static is initialized, since only the first call uses
// them to build the reader. Later calls fill a local copy that has no effect.
const RecordReader<Behavior>& behavior_reader() {
  RecordOptions options;
  options.all_defaulted = true;
  static const auto r = RecordReader<Behavior>("struct Behavior", options)
                            .field("flag", &Behavior::flag)
                            .field("gain", &Behavior::gain)
                            .field("partner", &Behavior::partner);
  return r;
}
// Only `code` is required. Marking the optional `type` as defaulted matters for the array form,
// where an optional member without that mark must still be given a place.
const RecordReader<Sidecar>& sidecar_reader() {
  static const auto r = RecordReader<Sidecar>("struct Sidecar")
                            .field("code", &Sidecar::code)
                            .field("type", &Sidecar::type, Presence::Defaulted)
                            .field("behavior", &Sidecar::behavior, behavior_reader(), Presence::Defaulted);
  return r;
}

TEST(JsonReader, DefaultedRecords) {
  auto s = read_text<Sidecar>(R"([300,"harp",{}])", sidecar_reader());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->code, 300);
  EXPECT_EQ(s->type, "harp");
  // Behavior is given as a one-element array, so `gain` and `partner` are left out at the end and
  // `gain` stays 0.0f.
  auto short_array = read_text<Sidecar>(R"([7,null,[true]])", sidecar_reader());
  ASSERT_TRUE(short_array.has_value()) << short_array.error();
  EXPECT_TRUE(short_array->behavior.flag);
  EXPECT_EQ(short_array->behavior.gain, 0.0f);
  // A default covers a missing member, not an explicit null: null for `behavior` or `gain` is a
  // type error. In `[true,0,1,2]` the 1 fills `partner` and the 2 in column 32 is one element too
  // many. 70000 exceeds 65535, the largest value of a 16-bit `code`.
  const ErrorCase cases[] = {
      {"[]", "invalid length 0, expected struct Sidecar with 3 elements at line 1 column 2"},
      {R"({"type":"piano"})", "missing field `code` at line 1 column 16"},
      {R"({"code":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"code":1,"behavior":null})", "invalid type: null, expected struct Behavior at line 1 column 25"},
      {R"({"code":1,"behavior":{"gain":null}})", "invalid type: null, expected f32 at line 1 column 33"},
      {R"({"code":1,"behavior":{"gain":1,"gain":2}})", "duplicate field `gain` at line 1 column 37"},
      {R"({"code":1,"behavior":[true,0,1,2]})", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Sidecar>(c.text, sidecar_reader());
    EXPECT_EQ(r ? std::string("<read>") : r.error(), c.error) << c.text;
  }
}

// A member whose value is captured and checked by the module, failing with its own text: the text
// is placed where the enclosing object stopped (after a closing brace that follows directly).
struct Untagged {
  std::optional<float> seconds;
};
// read_optional handles null before the inner callback runs, so that callback sees only actual
// values. It takes the whole value with read_any and then checks its kind.
const RecordReader<Untagged>& untagged_reader() {
  static const auto r = RecordReader<Untagged>("struct Untagged").field(
      "r", &Untagged::seconds, [](Reader& in) {
        return in.read_optional([](Reader& v) {
          const nlohmann::json any = v.read_any();
          // The check has to come before the conversion, because nlohmann's get<float>() throws
          // its own type error for an array such as `[]`.
          if (!any.is_number()) v.fail("data did not match any variant of untagged enum R");
          return any.get<float>();
        });
      });
  return r;
}

TEST(JsonReader, ModuleErrorsTakeTheContainerPosition) {
  const ErrorCase cases[] = {
      {R"({"r":1.2})", "<read>"},
      {R"({"r":null})", "<read>"},
      {R"({"r":true})", "data did not match any variant of untagged enum R at line 1 column 10"},
      {R"({"r":true, "x":1})", "data did not match any variant of untagged enum R at line 1 column 9"},
      {"{\"r\":[]\n  }", "data did not match any variant of untagged enum R at line 2 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Untagged>(c.text, untagged_reader());
    EXPECT_EQ(r ? std::string("<read>") : r.error(), c.error) << c.text;
  }
}

TEST(JsonReader, ModuleChecksPlacedLikePrimitives) {
  // Uses fail_here, which reports at the value just read, unlike fail, which reports at the
  // enclosing object. The kind is tested first because `n.u` is meaningful only for an unsigned
  // number.
  const auto usize = [](Reader& r) -> std::uint64_t {
    const Number n = r.read_number("usize");
    if (n.kind != Number::Kind::Unsigned) r.fail_here(invalid_value(n.found(), "usize"));
    return n.u;
  };
  // The callbacks hold `usize` by reference, so this reader must not outlive the lambda. That is
  // why it is a local here and not a static like the shared readers.
  const auto reader = RecordReader<Layer>("struct Layer").field("channels", &Layer::channels, [&](Reader& r) {
    return r.read_optional([&](Reader& in) { return static_cast<std::uint32_t>(usize(in)); });
  });
  // The number ends at column 15 and the error stays there, despite the space and the comma that
  // follow.
  auto r = read_text<Layer>(R"({"channels": -4 , "gated": true})", reader);
  EXPECT_EQ(r ? std::string("<read>") : r.error(), "invalid value: integer `-4`, expected usize at line 1 column 15");
  // The same reader works on a parsed document and gives the same message without the position.
  auto v = read_value<Layer>(nlohmann::json::parse(R"({"channels": -4})"), reader);
  EXPECT_EQ(v ? std::string("<read>") : v.error(), "invalid value: integer `-4`, expected usize");
}

TEST(JsonReader, IntegerWidthsAndFloats) {
  EXPECT_EQ(read_text<std::int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(read_text<std::int32_t>("3000000000").error(), "invalid value: integer `3000000000`, expected i32 at line 1 column 10");
  EXPECT_EQ(read_text<std::int8_t>("-129").error(), "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(read_text<std::uint8_t>("256").error(), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_text<std::uint64_t>("-1").error(), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  // An integer too large for 64 bits has already become a double, so the error is an invalid type
  // instead of an invalid value. The same happens one below the smallest signed value.
  EXPECT_EQ(read_text<std::uint64_t>("18446744073709551616").error(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(read_text<std::int64_t>("-9223372036854775809").error(),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  EXPECT_EQ(read_text<float>("0.1").value(), 0.1f);
  // 16777217 is 2^24 + 1, the first whole number a 32-bit float can't hold, so it rounds to
  // 16777216.
  EXPECT_EQ(read_text<float>("16777217").value(), 16777216.0f);
  EXPECT_EQ(read_text<double>("-5").value(), -5.0);
  EXPECT_EQ(read_text<double>("\"5\"").error(), "invalid type: string \"5\", expected f64 at line 1 column 3");
  EXPECT_EQ(read_text<bool>("null").error(), "invalid type: null, expected a boolean at line 1 column 4");
  // Column 0 means that nothing was consumed: the array is refused before its bracket is read.
  EXPECT_EQ(read_text<std::string>("[1]").error(), "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(read_text<std::optional<bool>>(" null ").value(), std::nullopt);
  // Repeated map keys are accepted and the last value wins, so `b` ends as 3.
  auto map = read_text<std::map<std::string, std::uint8_t>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (std::map<std::string, std::uint8_t>{{"a", 2}, {"b", 3}}));
}

TEST(JsonReader, FixedArraysAndAdapters) {
  using Pair = std::array<std::uint32_t, 2>;
  EXPECT_EQ(read_text<Pair>("[100, 200]").value(), (Pair{100, 200}));
  EXPECT_EQ(read_text<Pair>("[1]").error(), "invalid length 1, expected an array of length 2 at line 1 column 3");
  EXPECT_EQ(read_text<Pair>("[1,2,3]").error(), "trailing characters at line 1 column 6");
  EXPECT_EQ(read_text<Pair>("{}").error(), "invalid type: map, expected an array of length 2 at line 1 column 0");
  // A parsed document knows its full length, so the error names all three elements. Reading from
  // text instead stops at the first one too many.
  EXPECT_EQ(read_value<Pair>(nlohmann::json::parse("[1,2,3]")).error(), "invalid length 3, expected fewer elements in array");

  // The adapters nest: nullable handles null and passes other values to sequence_of, which applies
  // the record reader to each element. Object and array forms may be mixed in one sequence.
  auto layers = read_text<std::optional<std::vector<Layer>>>(R"([{"channels":2},[3,null,null]])", nullable(sequence_of(layer_reader())));
  ASSERT_TRUE(layers.has_value()) << layers.error();
  ASSERT_EQ(layers->value().size(), 2u);
  EXPECT_EQ(layers->value()[1].channels, 3u);
  EXPECT_FALSE(read_text<std::optional<std::vector<Layer>>>("null", nullable(sequence_of(layer_reader()))).value());
  // Floats beyond the 32-bit range become infinite, as a float conversion does.
  EXPECT_EQ(read_text<float>("1e39").value(), std::numeric_limits<float>::infinity());
  // This text lies slightly above the largest finite float but rounds to it, so the result must
  // stay finite instead of becoming infinite.
  EXPECT_EQ(read_text<float>("-3.4028235e38").value(), -std::numeric_limits<float>::max());
}

// read_unit_variant returns an index into the given list, so the order of the names fixes the
// expected numbers. The lists have two and three names because the error wording differs: "`chord`
// or `melody`" against "one of ...".
constexpr std::array<std::string_view, 2> kGroups{"chord", "melody"};
constexpr std::array<std::string_view, 3> kShapes{"sine", "saw", "square"};

TEST(JsonReader, UnitVariants) {
  // Turns the index or the error into one string, so a result of "1" means the second name
  // matched.
  auto word = [](std::string_view text, std::span<const std::string_view> names) {
    auto r = read_text<std::size_t>(text, [&](Reader& in) { return in.read_unit_variant(names); });
    return r ? std::to_string(*r) : r.error();
  };
  EXPECT_EQ(word(R"("melody")", kGroups), "1");
  // A variant may also be written as an object with the name as its single key, and then the value
  // has to be null.
  EXPECT_EQ(word(R"({"saw":null})", kShapes), "1");
  EXPECT_EQ(word(R"("other")", kGroups), "unknown variant `other`, expected `chord` or `melody` at line 1 column 7");
  EXPECT_EQ(word(R"("tri")", kShapes), "unknown variant `tri`, expected one of `sine`, `saw`, `square` at line 1 column 5");
  EXPECT_EQ(word(R"({"saw":1})", kShapes), "invalid type: integer `1`, expected unit at line 1 column 8");
  // From text, a value that is neither a string nor an object gives a plain syntax error. A parsed
  // document gives a type error for the same value.
  EXPECT_EQ(word("2", kShapes), "expected value at line 1 column 1");

  auto value_word = [](const nlohmann::json& v) {
    auto r = read_value<std::size_t>(v, [](Reader& in) { return in.read_unit_variant(kShapes); });
    return r ? std::to_string(*r) : r.error();
  };
  EXPECT_EQ(value_word("square"), "2");
  // The double braces matter: a list of name and value pairs becomes an object in nlohmann::json,
  // while a single pair of braces would make an array of two elements.
  EXPECT_EQ(value_word({{"sine", nullptr}}), "0");
  EXPECT_EQ(value_word({{"sine", 1}}), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_word(nlohmann::json::object()), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_word(2), "invalid type: integer `2`, expected string or map");
}

TEST(JsonReader, GenericDocumentSource) {
  auto m = read_value<Model>(nlohmann::json::parse(R"({"architecture":"LSTM","config":{"layers":[]},"weights":[1,2]})"),
                             model_reader());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->weights, (std::vector<float>{1.0f, 2.0f}));
  auto error_of = [](const char* text) {
    auto r = read_value<Model>(nlohmann::json::parse(text), model_reader());
    return r ? std::string("<read>") : r.error();
  };
  EXPECT_EQ(error_of(R"({"config":{},"weights":[]})"), "missing field `architecture`");
  // `config` and `weights` are missing too, but the wrong type is met first, and missing members
  // are looked for only after the object has been read.
  EXPECT_EQ(error_of(R"({"architecture":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(R"({"architecture":"a","config":{"head_scale":"x"},"weights":[]})"),
            "invalid type: string \"x\", expected f32");
  // The document source counts all six elements, where the text source reports "trailing
  // characters" at the sixth.
  EXPECT_EQ(error_of(R"([null,"a",[[],null,null],[],null,1])"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(error_of(R"([null,"a"])"), "invalid length 2, expected struct Model with 5 elements");
  EXPECT_EQ(error_of("null"), "invalid type: null, expected struct Model");
  EXPECT_EQ(read_value<std::uint8_t>(nlohmann::json(-3)).error(), "invalid value: integer `-3`, expected u8");
  EXPECT_EQ(read_value<std::uint8_t>(nlohmann::json(2.5)).error(), "invalid type: floating point `2.5`, expected u8");
  EXPECT_EQ(read_value<std::uint8_t>(nlohmann::json(7)).value(), 7);
}

// Reading text into a json value keeps the limit of parse: 127 levels pass and 128 fail. Values
// skipped under unknown keys are not bound by it.
TEST(JsonReader, NestingLimitInTypedReading) {
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = read_text<nlohmann::json>(deep);
  EXPECT_EQ(r ? std::string("<read>") : r.error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(read_text<nlohmann::json>(std::string(127, '[') + std::string(127, ']')).has_value());
}

TEST(JsonReader, FoundTexts) {
  EXPECT_EQ(found_value(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(found_value(nlohmann::json(false)), "boolean `false`");
  EXPECT_EQ(found_value(nlohmann::json(5)), "integer `5`");
  EXPECT_EQ(found_value(nlohmann::json(-5)), "integer `-5`");
  // The fraction is kept for whole floats, so `2.0` can't be mistaken for the integer 2 in a
  // message.
  EXPECT_EQ(found_value(nlohmann::json(2.0)), "floating point `2.0`");
  EXPECT_EQ(found_value(nlohmann::json(1.5e-7)), "floating point `1.5e-7`");
  EXPECT_EQ(found_value(nlohmann::json::array()), "sequence");
  EXPECT_EQ(found_value(nlohmann::json::object()), "map");
  // The explicit length 9 keeps the bytes after the embedded NUL, which would otherwise end the
  // string. The apostrophe and the accented letter stay as they are, while NUL, tab and the
  // invisible U+200B are escaped. The expected text is split so that `\xC3\xA9` stands for real
  // bytes between the raw literals.
  EXPECT_EQ(found_string(std::string("a'\0\t\xC3\xA9\xE2\x80\x8B", 9)), R"(string "a'\0\t)" "\xC3\xA9" R"(\u{200b}")");
}

}  // namespace
}  // namespace velmora::core::json
