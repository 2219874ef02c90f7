/*
 * Turns the bytes of a model file into NamModelData and, for the load functions, into a running
 * network. A path is first read under a size cap, then its extension selects the binary or the
 * JSON parser, and both fill the same record that build_nam_model takes. Failures travel upwards
 * as Result errors, so a later step runs only on the success of the one before. The JSON side is
 * driven by record readers that are built on first use and shared by later calls.
 */
#include "nam_inference/model_files.hpp"

#include <cmath>

#include <zlib.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "nam_inference/dispatcher.hpp"

namespace velmora::nam_inference {

namespace {

using core::err;
namespace json = core::json;

// Assembles the value from bytes, so it does not depend on the machine's byte order or on
// alignment. The casts to unsigned char keep bytes of 0x80 and above from being sign-extended into
// the upper bits. The caller must ensure that at + 1 is inside b.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Same rule for four bytes: at + 3 must be inside b. The bytes 50 00 00 00 give 0x50, which is 80.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}
// Reinterprets the bits without numeric conversion, so NaN and infinity patterns come through and
// have to be caught later.
float lef32(std::string_view b, std::size_t at) { return std::bit_cast<float>(le32(b, at)); }

// The call with a null buffer yields zlib's starting value, and crc32_z takes a size_t length. An
// empty view gives 0.
std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  return static_cast<std::uint32_t>(crc);
}

// The binary reader takes no layer sizes from the file, so this geometry is filled in for both of
// its layer arrays. They differ in head_bias alone.
NamLayerConfig standard_layer(bool head_bias) {
  NamLayerConfig l;
  l.input_size = 1;
  l.condition_size = 1;
  l.head_size = 8;
  l.channels = 16;
  l.kernel_size = 3;
  l.dilations = std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  l.activation = "Tanh";
  l.gated = false;
  l.head_bias = head_bias;
  return l;
}

/// Where the first ill-formed UTF-8 sequence starts and how it reads:
/// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe_utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
  // At the top of each pass i is the start of a sequence, so a reported index points at a lead
  // byte, never into the middle of a character.
  while (i < n) {
    const unsigned char b = p[i];
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // C0 and C1 are left out of this range: they could only encode ASCII in an overlong form.
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // encode a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      // After F0, a second byte below 90 would be overlong; after F4, one above 8F would exceed
      // U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Reached for continuation bytes without a lead, for C0 and C1, and for F5 and above.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    if (i + 1 >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    // A bad second byte leaves just the lead as the faulty part, hence the fixed count of 1.
    if (p[i + 1] < lo || p[i + 1] > hi) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      // The k bytes before this one were acceptable, so k is the length reported. E2 82 followed
      // by a quote gives 2.
      if (!cont(i + k)) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  // Reached when the whole text is well formed; the caller asks only after the validity check has
  // failed.
  return {};
}

/// Unsigned integer keys: non-negative integers without fraction (the core reader's u64).
std::uint64_t read_usize(json::Reader& r) { return r.read_u64(); }

// Named explicitly by the size fields so that they go through read_usize, which refuses values
// such as 1.5 or -2.
std::optional<std::uint64_t> read_opt_usize(json::Reader& r) {
  return r.read_optional([](json::Reader& in) { return read_usize(in); });
}

// The list as a whole may be null, but its elements may not.
std::optional<std::vector<std::uint64_t>> read_opt_usizes(json::Reader& r) {
  return r.read_optional([](json::Reader& in) { return json::read_sequence(in, read_usize); });
}

// The order of the field calls is part of the format, here and in the readers below: a record may
// also be written as a JSON array, whose elements are matched to the fields by position. The
// static is initialised once, even when several threads arrive together.
const json::RecordReader<NamDate>& date_reader() {
  static const auto reader = json::RecordReader<NamDate>("struct NamDate")
                                 .field("year", &NamDate::year)
                                 .field("month", &NamDate::month)
                                 .field("day", &NamDate::day)
                                 .field("hour", &NamDate::hour)
                                 .field("minute", &NamDate::minute)
                                 .field("second", &NamDate::second);
  return reader;
}

const json::RecordReader<NamMetadata>& metadata_reader() {
  static const auto reader =
      json::RecordReader<NamMetadata>("struct NamMetadata")
          .field("date", &NamMetadata::date,
                 [](json::Reader& r) { return r.read_optional([](json::Reader& in) { return date_reader().read(in); }); },
                 json::Presence::Optional)
          .field("name", &NamMetadata::name)
          .field("modeled_by", &NamMetadata::modeled_by)
          .field("gear_make", &NamMetadata::gear_make)
          .field("gear_model", &NamMetadata::gear_model)
          .field("gear_type", &NamMetadata::gear_type)
          .field("tone_type", &NamMetadata::tone_type)
          .field("training", &NamMetadata::training)
          .field("input_level_dbu", &NamMetadata::input_level_dbu)
          .field("output_level_dbu", &NamMetadata::output_level_dbu)
          .field("loudness", &NamMetadata::loudness);
  return reader;
}

const json::RecordReader<NamLayerConfig>& layer_reader() {
  static const auto reader = json::RecordReader<NamLayerConfig>("struct NamLayerConfig")
                                 .field("input_size", &NamLayerConfig::input_size, read_opt_usize, json::Presence::Optional)
                                 .field("condition_size", &NamLayerConfig::condition_size, read_opt_usize,
                                        json::Presence::Optional)
                                 .field("head_size", &NamLayerConfig::head_size, read_opt_usize, json::Presence::Optional)
                                 .field("channels", &NamLayerConfig::channels, read_opt_usize, json::Presence::Optional)
                                 .field("kernel_size", &NamLayerConfig::kernel_size, read_opt_usize,
                                        json::Presence::Optional)
                                 .field("dilations", &NamLayerConfig::dilations, read_opt_usizes, json::Presence::Optional)
                                 .field("activation", &NamLayerConfig::activation)
                                 .field("gated", &NamLayerConfig::gated)
                                 .field("head_bias", &NamLayerConfig::head_bias);
  return reader;
}

// layers is Defaulted, not Optional: a missing key leaves the vector empty, while an explicit null
// is refused because a sequence is expected.
const json::RecordReader<NamConfig>& config_reader() {
  static const auto reader =
      json::RecordReader<NamConfig>("struct NamConfig")
          .field("layers", &NamConfig::layers,
                 [](json::Reader& r) { return json::read_sequence(r, [](json::Reader& in) { return layer_reader().read(in); }); },
                 json::Presence::Defaulted)
          .field("head", &NamConfig::head)
          .field("head_scale", &NamConfig::head_scale)
          .field("num_layers", &NamConfig::num_layers, read_opt_usize, json::Presence::Optional)
          .field("hidden_size", &NamConfig::hidden_size, read_opt_usize, json::Presence::Optional);
  return reader;
}

// architecture, config and weights are plain members, not optionals, so a document without one of
// them fails with a missing field error. The array form needs all six elements.
const json::RecordReader<NamModelData>& model_reader() {
  static const auto reader =
      json::RecordReader<NamModelData>("struct NamModelData")
          .field("version", &NamModelData::version)
          .field("architecture", &NamModelData::architecture)
          .field("config", &NamModelData::config, [](json::Reader& r) { return config_reader().read(r); })
          .field("weights", &NamModelData::weights)
          .field("sample_rate", &NamModelData::sample_rate)
          .field("metadata", &NamModelData::metadata,
                 [](json::Reader& r) {
                   return r.read_optional([](json::Reader& in) { return metadata_reader().read(in); });
                 },
                 json::Presence::Optional);
  return reader;
}

// Takes the extension without its dot; NAMB and NaMb match as well.
bool is_namb_extension(std::string_view ext) { return core::to_ascii_lower(ext) == "namb"; }

}  // namespace

std::string model_extension(const std::filesystem::path& path) {
  // The last component as path iteration sees it, skipping empty and "." components (a trailing
  // separator or "/." does not hide the name before it).
  const std::string& text = path.native();
  std::string_view last;
  std::size_t start = 0;
  // The bound includes text.size() so that an empty path or a trailing separator gives one last
  // empty part, which is skipped. "dir/amp.namb/." yields dir, amp.namb and ".", leaving amp.namb
  // as the name.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return "nam";
  const std::size_t dot = last.rfind('.');
  // A dot in first place marks a hidden file, so ".namb" has no extension and goes to the JSON
  // reader.
  if (dot == std::string_view::npos || dot == 0) return "nam";
  std::string_view ext = last.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return "nam";
  return std::string(ext);
}

// The size check comes first because the header fields are read at fixed offsets without further
// checks; the last one ends at byte 76 of the 80.
core::Result<NamModelData> read_namb(std::string_view b) {
  if (b.size() < kNambHeaderBytes) return err("O arquivo fornecido é muito pequeno para conter o cabeçalho .namb");
  const std::string_view magic = b.substr(0, 4);
  // Both spellings are accepted, and the fields after them are read in the same little-endian
  // order either way.
  if (magic != "NAMB" && magic != "BMAN") {
    return err("Assinatura mágica inválida. O arquivo não parece ser um modelo .namb");
  }
  const std::uint16_t version = le16(b, 4);
  if (version != 1) return err(fmt::format("Versão de arquivo não suportada: {}", version));
  const std::uint32_t offset = le32(b, 12);
  // Also keeps substr from throwing. An offset equal to the size is allowed and gives no weights;
  // one below 80 is allowed too, and header bytes then count as weight data.
  if (offset > b.size()) return err("Offset de pesos aponta além dos limites do arquivo.");
  const std::string_view data = b.substr(offset);
  const std::uint32_t stored = le32(b, 24);
  // Covers everything from the offset to the end of the file, including trailing bytes that do not
  // fill a weight.
  const std::uint32_t computed = crc32_of(data);
  if (stored != computed) {
    return err(fmt::format(
        "Falha na verificação de integridade CRC32: esperado 0x{:08X}, calculado 0x{:08X}. Arquivo possivelmente "
        "corrompido.",
        stored, computed));
  }

  NamModelData m;
  std::string_view vtext = b.substr(32, 32);
  // A text that fills all 32 bytes has no terminator and is taken whole.
  if (const std::size_t zero = vtext.find('\0'); zero != std::string_view::npos) vtext = vtext.substr(0, zero);
  m.version = core::utf8_lossy(vtext);
  m.architecture = "WaveNet";
  m.config.head_scale = 0.02f;
  m.config.layers = {standard_layer(false), standard_layer(true)};
  // The division drops up to three trailing bytes: 14 bytes give 3 weights.
  const std::size_t count = data.size() / 4;
  m.weights.resize(count);
  for (std::size_t i = 0; i < count; ++i) m.weights[i] = lef32(data, i * 4);
  m.sample_rate = lef32(b, 64);
  NamMetadata meta;
  meta.input_level_dbu = lef32(b, 68);
  meta.output_level_dbu = lef32(b, 72);
  // A constant for all binary models, not a value read from the header.
  meta.loudness = -18.0f;
  m.metadata = std::move(meta);
  return m;
}

core::Result<NamModelData> read_nam_json(std::string_view bytes) {
  // Checked before parsing so that the error can name the byte index. A byte-order mark is valid
  // UTF-8, passes here and is refused by the parser.
  if (!core::is_valid_utf8(bytes)) return err(fmt::format("NAM JSON not valid UTF-8: {}", describe_utf8_error(bytes)));
  json::ReadOptions options;
  // Applies the file limit to text that is already in memory too.
  options.max_bytes = kMaxModelFileBytes;
  return json::read_text<NamModelData>(
      bytes, [](json::Reader& r) { return model_reader().read(r); }, options);
}

core::Result<NamModelPtr> load_nam_from_bytes(std::string_view extension, std::string_view bytes) {
  auto data = is_namb_extension(extension) ? read_namb(bytes) : read_nam_json(bytes);
  if (!data) return err(std::move(data.error()));
  // A NaN or infinite weight would make every output sample NaN: such a model is refused at load.
  for (std::size_t i = 0; i < data->weights.size(); ++i) {
    // This also catches JSON numbers such as 1e60, which become infinite as floats. The first bad
    // index is reported and no network is built.
    if (!std::isfinite(data->weights[i])) {
      return err(fmt::format("Peso não finito no índice {} ({}): o modelo está corrompido.", i, data->weights[i]));
    }
  }
  return build_nam_model(*data);
}

namespace {

core::Result<std::string> read_model_file(const std::filesystem::path& path) {
  // Checked before opening: opening a FIFO or a device for reading can block or never end.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing file or a failed status call is not refused here but passed on, so that the read
  // below supplies the system's error text. Symbolic links are followed, so a link to a regular
  // file is accepted.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return err(fmt::format("{} is not a regular file", path.string()));
  }
  return core::read_file_capped(path, kMaxModelFileBytes);
}

}  // namespace

core::Result<NamModelPtr> load_nam_model(const std::filesystem::path& path) {
  auto bytes = read_model_file(path);
  if (!bytes) return err(std::move(bytes.error()));
  // The name alone decides the format: binary content stored as amp.nam is parsed as JSON and
  // fails.
  return load_nam_from_bytes(model_extension(path), *bytes);
}

core::Result<NamModelData> read_nam_model_data(const std::filesystem::path& path) {
  auto bytes = read_model_file(path);
  if (!bytes) return err(std::move(bytes.error()));
  // Weights are returned as parsed; the check for NaN and infinity belongs to load_nam_from_bytes
  // and is not made here.
  return is_namb_extension(model_extension(path)) ? read_namb(*bytes) : read_nam_json(*bytes);
}

}  // namespace velmora::nam_inference
