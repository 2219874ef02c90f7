#include "platform/decode.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <mpg123.h>

#include "core/files.hpp"
#include "core/log.hpp"

namespace velmora::platform::decode {
namespace {

constexpr std::string_view kMetadataTarget = "velmora::platform::decode::metadata";
constexpr std::string_view kMp3Target = "velmora::platform::decode::mp3";

std::string too_many_frames(std::uint64_t cap) { return fmt::format("too many sample frames (more than {})", cap); }

bool is_mp3_hint(std::string_view hint) {
  if (hint.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower(hint[0]) == 'm' && lower(hint[1]) == 'p' && lower(hint[2]) == '3';
}

// Appends the first `keep` channels of `frames` interleaved frames of `ch` channels.
void append_interleaved(DecodedPcm& out, const float* data, std::size_t frames, std::uint32_t ch) {
  const std::size_t keep = out.planes.size();
  for (std::size_t c = 0; c < keep; ++c) {
    auto& plane = out.planes[c];
    for (std::size_t f = 0; f < frames; ++f) plane.push_back(data[f * ch + c]);
  }
}

// ---- libsndfile ----

sf_count_t sf_len(void* user) { return static_cast<sf_count_t>(static_cast<core::ByteStream*>(user)->length()); }
sf_count_t sf_seek(sf_count_t offset, int whence, void* user) {
  auto* s = static_cast<core::ByteStream*>(user);
  core::SeekFrom w = whence == SEEK_SET ? core::SeekFrom::Start : whence == SEEK_CUR ? core::SeekFrom::Current : core::SeekFrom::End;
  auto r = s->seek(offset, w);
  return r ? static_cast<sf_count_t>(*r) : -1;
}
sf_count_t sf_read(void* ptr, sf_count_t count, void* user) {
  if (count <= 0) return 0;
  auto* s = static_cast<core::ByteStream*>(user);
  auto* bytes = static_cast<unsigned char*>(ptr);
  sf_count_t total = 0;
  while (total < count) {
    auto r = s->read(bytes + total, static_cast<std::size_t>(count - total));
    if (!r || *r == 0) break;  // a read failure ends the data like the end of the stream
    total += static_cast<sf_count_t>(*r);
  }
  return total;
}
sf_count_t sf_tell(void* user) { return static_cast<sf_count_t>(static_cast<core::ByteStream*>(user)->position()); }

core::Result<DecodedPcm> decode_sndfile(core::ByteStream& stream, const DecodeOptions& options) {
  SF_VIRTUAL_IO io{};
  io.get_filelen = sf_len;
  io.seek = sf_seek;
  io.read = sf_read;
  io.write = nullptr;
  io.tell = sf_tell;
  SF_INFO info{};
  SNDFILE* file = nullptr;
  {
    // The library keeps the error of a failed open in one process-wide value; opens are serialised
    // so that concurrent decodes each report their own failure.
    static std::mutex open_mutex;
    std::lock_guard<std::mutex> lock(open_mutex);
    file = sf_open_virtual(&io, SFM_READ, &info, &stream);
    if (file == nullptr) return core::err(std::string(sf_error_number(sf_error(nullptr))));
  }
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};

  if (info.channels <= 0) return core::err("no audio track");
  if (info.samplerate <= 0) return core::err("no sample rate");
  core::log::debug(kMetadataTarget, "[decode] format 0x{:x}, {} Hz, {} channel(s), {} frame(s) declared",
                   static_cast<unsigned>(info.format), info.samplerate, info.channels, info.frames);

  const auto ch = static_cast<std::uint32_t>(info.channels);
  DecodedPcm out;
  out.file_channels = ch;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  out.planes.resize(std::min(ch, std::max<std::uint32_t>(options.max_channels, 1)));
  if (info.frames > 0 && info.frames != SF_COUNT_MAX) {
    auto reserve = static_cast<std::size_t>(std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(info.frames), options.max_frames, std::uint64_t{1} << 22}));
    for (auto& p : out.planes) p.reserve(reserve);
  }

  constexpr sf_count_t kChunk = 4096;
  std::vector<float> buffer(static_cast<std::size_t>(kChunk) * ch);
  std::uint64_t total = 0;
  for (;;) {
    sf_count_t got = sf_readf_float(file, buffer.data(), kChunk);
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > options.max_frames) return core::err(too_many_frames(options.max_frames));
    append_interleaved(out, buffer.data(), static_cast<std::size_t>(got), ch);
  }
  if (out.frames() == 0) return core::err("no samples decoded");
  return out;
}

// ---- libmpg123 ----

ssize_t mp3_read(void* user, void* buffer, size_t size) {
  auto r = static_cast<core::ByteStream*>(user)->read(buffer, size);
  return r ? static_cast<ssize_t>(*r) : -1;
}
off_t mp3_seek(void* user, off_t offset, int whence) {
  core::SeekFrom w = whence == SEEK_SET ? core::SeekFrom::Start : whence == SEEK_CUR ? core::SeekFrom::Current : core::SeekFrom::End;
  auto r = static_cast<core::ByteStream*>(user)->seek(offset, w);
  return r ? static_cast<off_t>(*r) : -1;
}

void mpg123_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

core::Result<DecodedPcm> decode_mp3(core::ByteStream& stream, const DecodeOptions& options) {
  mpg123_init_once();
  int error = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &error);
  if (mh == nullptr) return core::err(std::string(mpg123_plain_strerror(error)));
  struct Closer {
    mpg123_handle* h;
    ~Closer() {
      mpg123_close(h);
      mpg123_delete(h);
    }
  } closer{mh};

  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (size_t i = 0; i < rate_count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

  if (mpg123_replace_reader_handle(mh, mp3_read, mp3_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(mh, &stream) != MPG123_OK)
    return core::err(std::string(mpg123_strerror(mh)));

  long rate = 0;
  int channels = 0;
  int encoding = 0;
  if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK) return core::err(std::string(mpg123_strerror(mh)));
  if (channels <= 0) return core::err("no audio track");
  if (rate <= 0) return core::err("no sample rate");
  core::log::debug(kMp3Target, "[decode] mp3 {} Hz, {} channel(s)", rate, channels);

  DecodedPcm out;
  out.file_channels = static_cast<std::uint32_t>(channels);
  out.sample_rate = static_cast<std::uint32_t>(rate);
  out.planes.resize(std::min(out.file_channels, std::max<std::uint32_t>(options.max_channels, 1)));

  std::vector<float> buffer(16384);
  std::uint64_t total = 0;
  for (;;) {
    size_t done = 0;
    int rc = mpg123_read(mh, buffer.data(), buffer.size() * sizeof(float), &done);
    const auto ch = out.file_channels;
    const std::size_t frames = done / sizeof(float) / ch;
    if (frames > 0) {
      total += frames;
      if (total > options.max_frames) return core::err(too_many_frames(options.max_frames));
      append_interleaved(out, buffer.data(), frames, ch);
    }
    if (rc == MPG123_OK) continue;
    if (rc == MPG123_NEW_FORMAT) {
      // Keep the planes; a format change mid-stream keeps the first rate (positions stay in frames).
      if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK || channels <= 0) break;
      if (static_cast<std::uint32_t>(channels) != out.file_channels) {
        core::log::warn(kMp3Target, "[decode] mp3 channel count changed mid-stream; decoding stopped");
        break;
      }
      continue;
    }
    if (rc != MPG123_DONE) core::log::debug(kMp3Target, "[decode] mp3 read stopped: {}", mpg123_strerror(mh));
    break;
  }
  if (out.frames() == 0) return core::err("no samples decoded");
  return out;
}

}  // namespace

core::Result<DecodedPcm> decode_stream(core::ByteStream& stream, std::string_view extension_hint,
                                       const DecodeOptions& options) {
  if (is_mp3_hint(extension_hint)) return decode_mp3(stream, options);
  return decode_sndfile(stream, options);
}

core::Result<DecodedPcm> decode_file(const std::filesystem::path& path, const DecodeOptions& options) {
  auto stream = core::FileStream::open(path);
  if (!stream) return core::err(stream.error());
  // The hint is the extension by the usual rule: text after the last dot, unless that dot is the
  // name's first character.
  std::string name = path.filename().string();
  std::string hint;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") hint = name.substr(dot + 1);
  return decode_stream(**stream, hint, options);
}

}  // namespace velmora::platform::decode
