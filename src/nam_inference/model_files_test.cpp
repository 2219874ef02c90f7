/*
 * Builds binary and JSON model files in memory, feeds them to the readers and checks the parsed
 * values, the sound of the built network and the exact error texts. Namb::bytes fills in a
 * consistent header unless a member is overridden, so a refusal case can differ from a good file
 * in one property, and lstm_json plays the same part for JSON. load_bytes catches what the load
 * prints, and outputs drives a model with a repeatable signal so that separate loads can be
 * compared. The tests on disk add the rules for names, file types and sizes.
 */
#include "nam_inference/model_files.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nam_inference/test_util.hpp"

namespace velmora::nam_inference {
namespace {

namespace fs = std::filesystem;
using testing_util::Lcg;

// Overwrites four existing bytes in little-endian order and never grows the string, so at + 3 must
// already be inside it.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Calls zlib directly, so the expected checksum does not come from the reader's own helper.
std::uint32_t crc_of(std::string_view s) {
  return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Has to stay an aggregate, since a test below fills it with designated initialisers. The defaults
// give a well-formed header with no weights, which read_namb accepts but the network builder does
// not.
struct Namb {
  std::string magic = "NAMB";
  std::uint16_t version = 1;
  std::optional<std::uint32_t> offset;  // default: 80
  std::optional<std::uint32_t> crc;     // default: the right one
  std::string version_text = "0.5.2";
  float sample_rate = 48000.0f, input_level = 12.5f, output_level = -3.0f;
  std::vector<float> weights;
  std::string tail;  // bytes after the weights

  // Lays out magic at 0, version at 4, weight offset at 12, checksum at 24, version text at 32 and
  // three floats at 64, 68 and 72; the other header bytes stay zero. A magic of other than four
  // characters would shift everything behind it.
  std::string bytes() const {
    std::string b(80, '\0');
    b.replace(0, 4, magic);
    b[4] = static_cast<char>(version & 0xFF);
    b[5] = static_cast<char>(version >> 8);
    // Replaces as many bytes as it inserts, so the header keeps its 80 bytes and a short text
    // stays zero-padded.
    b.replace(32, std::min<std::size_t>(32, version_text.size()), version_text.substr(0, 32));
    put32(b, 64, std::bit_cast<std::uint32_t>(sample_rate));
    put32(b, 68, std::bit_cast<std::uint32_t>(input_level));
    put32(b, 72, std::bit_cast<std::uint32_t>(output_level));
    for (float w : weights) {
      std::string four(4, '\0');
      put32(four, 0, std::bit_cast<std::uint32_t>(w));
      b += four;
    }
    b += tail;
    const std::uint32_t off = offset.value_or(80);
    put32(b, 12, off);
    // Computed last, because the range may include header bytes as well as the weights and tail.
    // An offset past the end has no range to hash and gets 0, which does no harm as the reader
    // refuses the offset before it compares checksums.
    put32(b, 24, crc.value_or(off <= b.size() ? crc_of(std::string_view(b).substr(off)) : 0));
    return b;
  }
};

// 13802 values are what the Standard network consumes. The last one is the head scale, so it is
// set to a known value that shows up in the printed line.
std::vector<float> standard_weights(float scale = 0.75f) {
  Lcg rng(99);
  auto w = rng.vector(13802, -0.2f, 0.2f);
  w.back() = scale;
  return w;
}

// Holds the result together with the text the load wrote to standard output.
struct Loaded {
  core::Result<NamModelPtr> model;
  std::string printed;
};

// The load has to sit between the two capture calls, and the capture must be ended each time
// because googletest allows one at a time.
Loaded load_bytes(std::string_view ext, std::string_view bytes) {
  ::testing::internal::CaptureStdout();
  auto r = load_nam_from_bytes(ext, bytes);
  return {std::move(r), ::testing::internal::GetCapturedStdout()};
}

// The generator restarts from the same seed, so models of equal weights get equal input. The call
// advances the model, so results are comparable between newly loaded models, not between two calls
// on one.
std::vector<float> outputs(NamModel& m, std::size_t n = 256) {
  Lcg rng(1);
  const auto in = rng.vector(n, -1.0f, 1.0f);
  std::vector<float> out(n);
  m.prewarm(2048);
  m.process(in, out);
  return out;
}

class NamModelFiles : public testing_util::FpTest {};

TEST_F(NamModelFiles, BinaryHeaderRefusalsCarryTheirTexts) {
  const std::string good = Namb{}.bytes();
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  Namb bad_magic, bad_version, far_offset, bad_crc, empty;
  bad_magic.magic = "NAMX";
  bad_version.version = 2;
  // One past the end of an 80-byte file, the smallest offset that is refused.
  far_offset.offset = 81;
  bad_crc.weights = {1.0f, 2.0f};
  bad_crc.crc = 0xDEADBEEF;
  // The forced checksum sits in the header, outside the hashed range, so the eight weight bytes
  // still give the true value that the message has to show.
  const std::uint32_t real_crc = crc_of(bad_crc.bytes().substr(80));
  empty.crc = 0;  // the CRC-32 of no bytes
  const Case cases[] = {
      {"short", good.substr(0, 79), "O arquivo fornecido é muito pequeno para conter o cabeçalho .namb"},
      {"magic", bad_magic.bytes(), "Assinatura mágica inválida. O arquivo não parece ser um modelo .namb"},
      {"version", bad_version.bytes(), "Versão de arquivo não suportada: 2"},
      {"offset", far_offset.bytes(), "Offset de pesos aponta além dos limites do arquivo."},
      {"crc", bad_crc.bytes(),
       fmt::format("Falha na verificação de integridade CRC32: esperado 0xDEADBEEF, calculado 0x{:08X}. Arquivo "
                   "possivelmente corrompido.",
                   real_crc)},
      {"no weights", empty.bytes(), "Pesos insuficientes: necessários 16 a partir da posição 0, disponíveis 0"},
  };
  // The last case passes all header checks and is refused by the builder instead, whose text must
  // come through unchanged.
  for (const Case& c : cases) {
    Loaded l = load_bytes("namb", c.bytes);
    ASSERT_FALSE(l.model) << c.what;
    EXPECT_EQ(l.model.error(), c.text) << c.what;
  }
}

TEST_F(NamModelFiles, BinaryModelReadsAsTheStandardWaveNet) {
  Namb file;
  file.weights = standard_weights(0.75f);
  // The mixed-case extension also tests that the choice of reader ignores case.
  Loaded l = load_bytes("NaMb", file.bytes());
  ASSERT_TRUE(l.model) << l.model.error();
  EXPECT_EQ(l.printed,
            "[Dispatcher] WaveNet Standard construído — CH=16, K=3, HEAD=8, head_scale=0.750000, pesos=13802\n");
  const auto reference = outputs(**l.model);

  Namb reversed = file;
  // Nothing but the magic changes, so equal outputs show that the weights are read in the same
  // byte order for both spellings.
  reversed.magic = "BMAN";
  Loaded r = load_bytes("namb", reversed.bytes());
  ASSERT_TRUE(r.model) << r.model.error();
  EXPECT_EQ(outputs(**r.model), reference);

  auto data = read_namb(file.bytes());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->version, "0.5.2");
  EXPECT_EQ(data->architecture, "WaveNet");
  EXPECT_EQ(data->sample_rate, 48000.0f);
  ASSERT_TRUE(data->metadata);
  EXPECT_EQ(data->metadata->input_level_dbu, 12.5f);
  EXPECT_EQ(data->metadata->output_level_dbu, -3.0f);
  EXPECT_EQ(data->metadata->loudness, -18.0f);
  // The record says 0.02 although the printed line shows 0.75: the scale in effect is the last
  // weight, not this field.
  EXPECT_EQ(data->config.head_scale, 0.02f);
  ASSERT_EQ(data->config.layers.size(), 2u);
  EXPECT_EQ(data->config.layers[0].head_bias, false);
  EXPECT_EQ(data->config.layers[1].head_bias, true);
  EXPECT_EQ(data->config.layers[1].dilations->back(), 512u);
}

TEST_F(NamModelFiles, BinaryWeightDataAndVersionTextEdges) {
  // Two bytes past the last whole weight: covered by the checksum, not weights.
  Namb tail;
  tail.weights = {1.0f, 2.0f, 3.0f};
  tail.tail = "xy";
  auto d = read_namb(tail.bytes());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->weights, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  Namb stale = tail;
  // A checksum over the 12 weight bytes alone, while the file has 14 bytes after the header; the
  // refusal proves that the two extra bytes are covered.
  stale.crc = crc_of(Namb{.weights = {1.0f, 2.0f, 3.0f}}.bytes().substr(80));
  EXPECT_FALSE(read_namb(stale.bytes()));

  // An offset inside the header: the weights start there.
  Namb inside;
  // The range then starts with the output level at 72 (-3.0) and four zero bytes at 76, ahead of
  // the real weight, which explains the three values expected.
  inside.offset = 72;
  inside.weights = {5.0f};
  d = read_namb(inside.bytes());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->weights, (std::vector<float>{-3.0f, 0.0f, 5.0f}));

  struct Case {
    std::string text;
    std::string expected;
  };
  // The explicit length 7 keeps the embedded zero and what follows it in the string. The literal
  // "\xff" is split from "ab" because a and b would otherwise be read as further hex digits.
  const Case cases[] = {{std::string(32, 'v'), std::string(32, 'v')},
                        {std::string("v1\0junk", 7), "v1"},
                        {"\xff" "ab", "\xEF\xBF\xBD" "ab"},
                        {"", ""}};
  for (const Case& c : cases) {
    Namb f;
    f.version_text = c.text;
    d = read_namb(f.bytes());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, c.expected);
  }
}

TEST_F(NamModelFiles, ExtensionRuleChoosesTheReader) {
  struct Case {
    const char* path;
    const char* ext;
  };
  // The extension comes back in its original letter case. Empty and "nam" both lead to the JSON
  // reader, so "amp." and "amp" differ here but load alike.
  const Case cases[] = {{"amp.NAMB", "NAMB"},     {"dir/amp.NaMb", "NaMb"}, {"amp.namb.json", "json"},
                        {"amp.nam", "nam"},       {"amp", "nam"},           {"amp.", ""},
                        {".namb", "nam"},         {"dir/..", "nam"},        {"dir/amp.namb/", "namb"},
                        {"dir/amp.namb/.", "namb"}, {"amp.\xff", "nam"},    {"", "nam"}};
  for (const Case& c : cases) EXPECT_EQ(model_extension(c.path), c.ext) << c.path;
}

// Gives each test a folder named after the test and the process id, so that parallel runs do not
// share files.
class NamModelFilesOnDisk : public NamModelFiles {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("nam_files_{}_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ::getpid());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(NamModelFilesOnDisk, FilesAreReadByExtensionAndOnlyWhenRegularAndSmall) {
  Namb file;
  file.weights = standard_weights();
  const std::string bytes = file.bytes();
  for (const char* name : {"amp.NAMB", "amp.NaMb"}) {
    ::testing::internal::CaptureStdout();
    auto m = load_nam_model(write(name, bytes));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m) << name << ": " << m.error();
  }
  // The same bytes that loaded above now reach the JSON reader because of their names, and fail
  // its UTF-8 check.
  for (const char* name : {"amp.namb.json", "amp.nam", "amp", "amp.", ".namb"}) {
    auto m = load_nam_model(write(name, bytes));
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().rfind("NAM JSON not valid UTF-8: ", 0), 0u) << name << ": " << m.error();
  }
  auto missing = load_nam_model(dir_ / "nothing.nam");
  ASSERT_FALSE(missing);
  // Shows that the file type check lets a missing file through to the read, whose system text is
  // reported.
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(load_nam_model(dir_));  // a folder is not a model file
  // The pipe has no writer, so opening it for reading would block the test for good.
  const fs::path fifo = dir_ / "pipe.nam";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = load_nam_model(fifo);  // refused at once instead of waiting for a writer
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), fifo.string() + " is not a regular file");

  const fs::path big = dir_ / "big.namb";
  write("big.namb", "");
  // One byte above the limit, the smallest size that has to be refused.
  fs::resize_file(big, kMaxModelFileBytes + 1);  // sparse: nothing is written
  auto refused = load_nam_model(big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("larger than"), std::string::npos) << refused.error();
}

// ---- JSON -------------------------------------------------------------------------------------

std::string lstm_json(const std::string& extra_top = "", const std::string& extra_config = "") {
  // The seed is fixed, so repeated calls produce the same weights and the variants below can be
  // compared with the plain document.
  Lcg rng(3);
  const auto w = rng.vector(345, -0.3f, 0.3f);
  std::string list;
  // fmt prints the shortest text that reads back as the same float, so the weights survive the
  // trip through JSON exactly.
  for (std::size_t i = 0; i < w.size(); ++i) list += fmt::format("{}{}", i ? "," : "", w[i]);
  // Doubled braces stand for literal ones. Both extras are inserted ahead of existing keys, so a
  // non-empty extra must end with a comma.
  return fmt::format(R"({{{}"architecture": "LSTM", "config": {{{}"num_layers": 1, "hidden_size": 8}}, "weights": [{}]}})",
                     extra_top, extra_config, list);
}

TEST_F(NamModelFiles, JsonModelLoadsAndIgnoresWhatItDoesNotKnow) {
  Loaded plain = load_bytes("nam", lstm_json());
  ASSERT_TRUE(plain.model) << plain.model.error();
  EXPECT_EQ(plain.printed, "[Dispatcher] LSTM 1×8 construído — pesos=345\n");
  const auto reference = outputs(**plain.model);
  // Covers a null record, unknown keys at several depths, a partly filled date, and metadata
  // written as an array, where the eleven values are matched by position. None of this may change
  // the sound.
  const std::string variants[] = {
      lstm_json(R"("metadata": null, )"),
      lstm_json(R"("unknown": {"deep": [1, {"x": null}]}, "version": "0.5.4", "sample_rate": 48000, )",
                R"("head": null, "head_scale": 0.02, "layers": [], "extra": true, )"),
      lstm_json(R"("metadata": {"name": "Amp", "date": {"year": 2024, "month": 3, "later": 1}, "training": {"any": [1, "x"]},
                   "loudness": -17, "other": "y"}, )"),
      lstm_json(R"("metadata": [null, "n", "m", "gm", "gmo", "gt", "tt", {"k": 1}, 1, 2.5, -18], )"),
  };
  for (const std::string& text : variants) {
    Loaded l = load_bytes("json", text);
    ASSERT_TRUE(l.model) << l.model.error();
    EXPECT_EQ(outputs(**l.model), reference);
  }
  // An LSTM without sizes and with three weights still parses, because geometry and weight count
  // are not checked until the network is built.
  auto d = read_nam_json(R"({"architecture": "LSTM", "config": {}, "weights": [1, 2.5, -3e-2]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->weights, (std::vector<float>{1.0f, 2.5f, -0.03f}));
  EXPECT_FALSE(d->metadata);
  EXPECT_TRUE(d->config.layers.empty());
}

TEST_F(NamModelFiles, JsonStructureErrorsNameTheirPlace) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Columns count from 1. In the first case config and weights are both missing but one is named,
  // at the closing brace in column 27. For the trailing case, the space sits at size + 1 and the x
  // at size + 2.
  const Case cases[] = {
      {"first missing key only", R"({"architecture": "WaveNet"})", "missing field `config` at line 1 column 27"},
      {"missing weights", "{\"architecture\": \"LSTM\",\n \"config\": {}}", "missing field `weights` at line 2 column 14"},
      {"duplicate", R"({"weights": [], "weights": []})", "duplicate field `weights` at line 1 column 25"},
      {"array too short", R"([null, "LSTM"])", "invalid length 2, expected struct NamModelData with 6 elements at line 1 column 14"},
      {"config array", R"({"architecture": "LSTM", "weights": [], "config": [[], null]})",
       "invalid length 2, expected struct NamConfig with 5 elements at line 1 column 60"},
      {"layers null", R"({"architecture": "LSTM", "weights": [], "config": {"layers": null}})",
       "invalid type: null, expected a sequence at line 1 column 65"},
      {"fractional size", R"({"config": {"num_layers": 1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {"negative size", R"({"config": {"hidden_size": -2}})", "invalid value: integer `-2`, expected u64 at line 1 column 29"},
      {"trailing", lstm_json() + " x", fmt::format("trailing characters at line 1 column {}", lstm_json().size() + 2)},
      {"syntax", R"({"architecture" "LSTM"})", "expected `:` at line 1 column 17"},
  };
  for (const Case& c : cases) {
    auto r = load_bytes("nam", c.text).model;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST_F(NamModelFiles, JsonMustBeUtf8) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The seven bytes before the string content put the bad byte at index 7. E2 82 is a valid start
  // cut off by the quote, so two bytes are reported; ED A0 fails at its second byte, so one is. In
  // the fourth case the text ends inside a four-byte character, which counts as incomplete.
  const Case cases[] = {
      {"{\"a\": \"\xff\"}", "NAM JSON not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 7"},
      {"{\"a\": \"\xe2\x82\"}", "NAM JSON not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 7"},
      {"{\"a\": \"\xed\xa0\x80\"}", "NAM JSON not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 7"},
      {"{} \xf0\x9f\x98", "NAM JSON not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
      // No byte-order mark is skipped.
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = load_bytes("nam", c.text).model;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::nam_inference

namespace velmora::nam_inference {
namespace {

TEST_F(NamModelFiles, NonFiniteWeightsAreRefusedAtLoad) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Namb file;
    file.weights = standard_weights(0.75f);
    file.weights[5] = bad;
    Loaded l = load_bytes("namb", file.bytes());
    ASSERT_FALSE(l.model);
    // Compares the beginning alone, because the text after the bracket depends on which of the
    // three values was used.
    EXPECT_TRUE(l.model.error().starts_with("Peso não finito no índice 5 (")) << l.model.error();
    // The builder prints a line on success, so empty output confirms that no network was built.
    EXPECT_EQ(l.printed, "");
  }
  // A JSON number too large for a float becomes infinite: refused the same way.
  std::string text = lstm_json();
  // The searched text is 12 characters long, so this is the position just behind the opening
  // bracket.
  const auto at = text.find("\"weights\": [") + 12;
  text.insert(at, "1e60,");
  // Removes the last comma and the number after it, up to the closing bracket, to make up for the
  // value inserted at the front.
  text.erase(text.rfind(','), text.find(']', text.rfind(',')) - text.rfind(','));  // keep 345 weights
  Loaded j = load_bytes("nam", text);
  ASSERT_FALSE(j.model);
  EXPECT_TRUE(j.model.error().starts_with("Peso não finito no índice 0 (")) << j.model.error();
}

}  // namespace
}  // namespace velmora::nam_inference
