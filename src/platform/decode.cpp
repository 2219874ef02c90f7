#include "platform/decode.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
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

// The frame limit of a decode once the rate is known: 0 for the whole stream.
std::uint64_t stop_limit(const DecodeOptions& options, std::uint32_t rate) {
  std::uint64_t limit = options.stop_after_frames;
  if (options.stop_after_seconds != 0) {
    const std::uint64_t by_time = std::uint64_t{options.stop_after_seconds} * rate;
    limit = limit == 0 ? by_time : std::min(limit, by_time);
  }
  return limit;
}

// Copies the first `keep` channels of `frames` interleaved frames of `ch` channels into the planes
// at frame `at` (the planes are already that long plus `frames`).
void scatter_interleaved(DecodedPcm& out, const float* data, std::size_t frames, std::uint32_t ch, std::size_t at) {
  const std::size_t keep = out.planes.size();
  if (keep == 1 && ch == 1) {
    std::memcpy(out.planes[0].data() + at, data, frames * sizeof(float));
    return;
  }
  if (keep == 2) {
    float* l = out.planes[0].data() + at;
    float* r = out.planes[1].data() + at;
    for (std::size_t f = 0; f < frames; ++f) {
      l[f] = data[f * ch];
      r[f] = data[f * ch + 1];
    }
    return;
  }
  for (std::size_t c = 0; c < keep; ++c) {
    float* plane = out.planes[c].data() + at;
    for (std::size_t f = 0; f < frames; ++f) plane[f] = data[f * ch + c];
  }
}

// Appends interleaved frames to the planes.
void append_interleaved(DecodedPcm& out, const float* data, std::size_t frames, std::uint32_t ch) {
  const std::size_t at = out.planes.empty() ? 0 : out.planes.front().size();
  for (auto& p : out.planes) p.resize(at + frames);
  scatter_interleaved(out, data, frames, ch, at);
}

SourceFormat sndfile_source_format(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8: return SourceFormat::PcmU8;
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_DPCM_8: return SourceFormat::PcmS8;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_ALAC_16: return SourceFormat::Pcm16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24: return SourceFormat::Pcm24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32: return SourceFormat::Pcm32;
    case SF_FORMAT_FLOAT: return SourceFormat::Float;
    case SF_FORMAT_DOUBLE: return SourceFormat::Double;
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return SourceFormat::Companded;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40: return SourceFormat::Adpcm;
    case SF_FORMAT_VORBIS: return SourceFormat::Vorbis;
    case SF_FORMAT_OPUS: return SourceFormat::Opus;
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return SourceFormat::Mp3;
    default: return SourceFormat::Unknown;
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

// Serves the first bytes of a stream from one read. libsndfile takes a header apart in reads of
// two to twelve bytes with position queries between them; over an unbuffered file each of those is
// a system call, which made opening a file cost more than reading a short one. The head is as
// long as the first read of the FLAC decoder, so a FLAC header costs one read too. Reads past the
// buffered head go to the stream itself, so the bytes seen are exactly the stream's.
class HeadBufferedStream final : public core::ByteStream {
 public:
  explicit HeadBufferedStream(core::ByteStream& inner) : inner_(inner), base_(inner.position()), pos_(base_) {}
  HeadBufferedStream(const HeadBufferedStream&) = delete;
  HeadBufferedStream& operator=(const HeadBufferedStream&) = delete;
  // Leaves the stream where a direct reader would have left it.
  ~HeadBufferedStream() override { (void)inner_.seek(static_cast<std::int64_t>(pos_), core::SeekFrom::Start); }

  core::Result<std::size_t> read(void* buffer, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    if (!loaded_ && pos_ >= base_ && pos_ - base_ < kHeadBytes) {
      if (auto filled = fill(); !filled) return core::err(filled.error());
    }
    if (loaded_ && pos_ >= base_ && pos_ - base_ < head_len_) {
      const std::size_t offset = static_cast<std::size_t>(pos_ - base_);
      const std::size_t n = std::min(size, head_len_ - offset);
      std::memcpy(buffer, head_ + offset, n);
      pos_ += n;
      return n;
    }
    if (inner_.position() != pos_) {
      if (auto moved = inner_.seek(static_cast<std::int64_t>(pos_), core::SeekFrom::Start); !moved) {
        return core::err(moved.error());
      }
    }
    auto got = inner_.read(buffer, size);
    if (got) pos_ += *got;
    return got;
  }

  core::Result<std::uint64_t> seek(std::int64_t offset, core::SeekFrom whence) override {
    std::int64_t base = 0;
    switch (whence) {
      case core::SeekFrom::Start: base = 0; break;
      case core::SeekFrom::Current: base = static_cast<std::int64_t>(pos_); break;
      case core::SeekFrom::End: base = static_cast<std::int64_t>(inner_.length()); break;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
      return core::err("invalid seek to a negative or overflowing position");
    }
    pos_ = static_cast<std::uint64_t>(target);
    return pos_;
  }
  std::uint64_t position() const override { return pos_; }
  std::uint64_t length() const override { return inner_.length(); }

 private:
  static constexpr std::size_t kHeadBytes = 8192;

  core::Result<void> fill() {
    if (inner_.position() != base_) {
      if (auto moved = inner_.seek(static_cast<std::int64_t>(base_), core::SeekFrom::Start); !moved) {
        return core::err(moved.error());
      }
    }
    while (head_len_ < kHeadBytes) {
      auto got = inner_.read(head_ + head_len_, kHeadBytes - head_len_);
      if (!got) return core::err(got.error());
      if (*got == 0) break;
      head_len_ += *got;
    }
    loaded_ = true;
    return {};
  }

  core::ByteStream& inner_;
  std::uint64_t base_;
  std::uint64_t pos_;
  bool loaded_ = false;
  std::size_t head_len_ = 0;
  unsigned char head_[kHeadBytes];
};

// An open libsndfile handle over a byte stream.
struct SndFile {
  SF_VIRTUAL_IO io{};
  SF_INFO info{};
  SNDFILE* file = nullptr;
  SndFile() = default;
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;
  ~SndFile() {
    if (file != nullptr) sf_close(file);
  }
};

// libsndfile keeps the error of a failed open in one process-wide value, and only a failed open
// writes it. Opens run side by side under the shared side of this lock; a failed open is repeated
// under the exclusive side, where no other open can overwrite the value before it is read, so each
// decode reports its own failure without serialising the opens that succeed.
std::shared_mutex& sndfile_open_lock() {
  static std::shared_mutex lock;
  return lock;
}

core::Result<void> open_sndfile(SndFile& sf, core::ByteStream& stream) {
  sf.io.get_filelen = sf_len;
  sf.io.seek = sf_seek;
  sf.io.read = sf_read;
  sf.io.write = nullptr;
  sf.io.tell = sf_tell;
  {
    std::shared_lock<std::shared_mutex> lock(sndfile_open_lock());
    sf.file = sf_open_virtual(&sf.io, SFM_READ, &sf.info, &stream);
  }
  if (sf.file == nullptr) {
    std::unique_lock<std::shared_mutex> lock(sndfile_open_lock());
    sf.info = SF_INFO{};
    if (!stream.seek(0, core::SeekFrom::Start)) return core::err("seek failed");
    sf.file = sf_open_virtual(&sf.io, SFM_READ, &sf.info, &stream);
    if (sf.file == nullptr) return core::err(std::string(sf_error_number(sf_error(nullptr))));
  }
  if (sf.info.channels <= 0) return core::err("no audio track");
  if (sf.info.samplerate <= 0) return core::err("no sample rate");
  return {};
}

// Frames reserved up front at most, whatever a header claims (a damaged header must not make a
// decode allocate gigabytes before it reads a single frame); longer signals grow as they decode.
constexpr std::uint64_t kMaxReserveFrames = std::uint64_t{1} << 23;

// Frames per chunk of a libsndfile decode. libsndfile reads uncompressed PCM through a buffer of
// 8192 bytes holding whole samples; a read that ends inside that buffer's span makes it fetch the
// remainder with a system call of its own (for 24-bit stereo, 4096-frame chunks cost one 6-byte
// read per two full ones). Those containers therefore get about 4096 frames made of whole buffers.
sf_count_t chunk_frames(int format, std::uint32_t channels) {
  constexpr sf_count_t kFrames = 4096;
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64: break;
    default: return kFrames;
  }
  sf_count_t bytes = 0;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bytes = 1; break;
    case SF_FORMAT_PCM_16: bytes = 2; break;
    case SF_FORMAT_PCM_24: bytes = 3; break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: bytes = 4; break;
    case SF_FORMAT_DOUBLE: bytes = 8; break;
    default: return kFrames;
  }
  const sf_count_t ch = channels;
  const sf_count_t unit = std::lcm(8192 / bytes, ch);  // samples: whole buffers of whole frames
  return unit * std::max<sf_count_t>(1, kFrames * ch / unit) / ch;
}

std::uint32_t kept_channels(std::uint32_t file_channels, const DecodeOptions& options) {
  return std::min(file_channels, std::max<std::uint32_t>(options.max_channels, 1));
}

// Whether the open file holds little-endian signed 24-bit PCM that libsndfile reads as floats by
// its plain integer conversion (x * 2^8 as an int, times 2^-31: exactly x / 2^23), so the stored
// bytes can be handed over and converted by the sink with the same result.
bool plain_pcm24(SndFile& sf) {
  if ((sf.info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_24) return false;
  switch (sf.info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64: break;
    default: return false;
  }
  if ((sf.info.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG) return false;
  if (sf_command(sf.file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) != SF_FALSE) return false;
  // Reads are normalised to +-1.0 unless someone switched that off (this wrapper never does).
  return sf_command(sf.file, SFC_GET_NORM_FLOAT, nullptr, 0) == SF_TRUE;
}

// The stored 24-bit frames of a plain PCM file, handed to the sink as they are: libsndfile still
// parses the container and bounds the reads to its data, but its float conversion and the
// interleaved float buffer are skipped. Chunks are read straight into one buffer of whole frames.
core::Result<ChunkedDecode> read_pcm24(SndFile& sf, std::uint32_t ch, std::uint64_t limit, const DecodeOptions& options,
                                       FrameSink& sink) {
  constexpr std::size_t kChunkFrames = 8192;
  const std::size_t frame_bytes = std::size_t{3} * ch;
  std::vector<std::uint8_t> buffer(kChunkFrames * frame_bytes);
  ChunkedDecode out;
  for (;;) {
    std::size_t ask = kChunkFrames;
    if (limit != 0) {
      if (out.frames >= limit) {
        // The limit is reached: one more frame tells whether the stream went on.
        out.truncated = sf_read_raw(sf.file, buffer.data(), static_cast<sf_count_t>(frame_bytes)) ==
                        static_cast<sf_count_t>(frame_bytes);
        break;
      }
      ask = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, limit - out.frames));
    }
    const sf_count_t bytes = sf_read_raw(sf.file, buffer.data(), static_cast<sf_count_t>(ask * frame_bytes));
    // A partial frame at the end of the data is dropped, as the float read drops it.
    const std::size_t got = bytes > 0 ? static_cast<std::size_t>(bytes) / frame_bytes : 0;
    if (got == 0) break;
    out.frames += got;
    if (out.frames > options.max_frames) return core::err(too_many_frames(options.max_frames));
    sink.on_pcm24_chunk(buffer.data(), got, ch);
    if (got < ask) break;
  }
  if (out.frames == 0) return core::err("no samples decoded");
  return out;
}

core::Result<ChunkedDecode> decode_sndfile(core::ByteStream& raw, const DecodeOptions& options, FrameSink& sink) {
  HeadBufferedStream stream(raw);
  SndFile sf;
  if (auto opened = open_sndfile(sf, stream); !opened) return core::err(opened.error());
  const SF_INFO& info = sf.info;
  core::log::debug(kMetadataTarget, "[decode] format 0x{:x}, {} Hz, {} channel(s), {} frame(s) declared",
                   static_cast<unsigned>(info.format), info.samplerate, info.channels, info.frames);

  const auto ch = static_cast<std::uint32_t>(info.channels);
  StreamFormat format;
  format.source_format = sndfile_source_format(info.format);
  format.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  format.file_channels = ch;
  format.channels = kept_channels(ch, options);
  if (info.frames >= 0 && info.frames != SF_COUNT_MAX) format.frames = static_cast<std::uint64_t>(info.frames);
  const std::uint64_t limit = stop_limit(options, format.sample_rate);
  format.frame_limit = limit == 0 ? options.max_frames : std::min(limit, options.max_frames);
  if (auto accepted = sink.on_format(format); !accepted) return core::err(accepted.error());

  if (sink.takes_pcm24() && plain_pcm24(sf)) return read_pcm24(sf, ch, limit, options, sink);

  const sf_count_t kChunk = chunk_frames(info.format, ch);
  std::vector<float> buffer(static_cast<std::size_t>(kChunk) * ch);
  ChunkedDecode out;
  for (;;) {
    sf_count_t ask = kChunk;
    if (limit != 0) {
      if (out.frames >= limit) {
        // The limit is reached: one more frame tells whether the stream went on.
        out.truncated = sf_readf_float(sf.file, buffer.data(), 1) > 0;
        break;
      }
      ask = static_cast<sf_count_t>(std::min<std::uint64_t>(kChunk, limit - out.frames));
    }
    const sf_count_t got = sf_readf_float(sf.file, buffer.data(), ask);
    if (got <= 0) break;
    out.frames += static_cast<std::uint64_t>(got);
    if (out.frames > options.max_frames) return core::err(too_many_frames(options.max_frames));
    sink.on_chunk(buffer.data(), static_cast<std::size_t>(got), ch);
  }
  if (out.frames == 0) return core::err("no samples decoded");
  return out;
}

// Collects a chunked decode into planes.
class PlanesSink final : public FrameSink {
 public:
  explicit PlanesSink(DecodedPcm& out) : out_(out) {}
  core::Result<void> on_format(const StreamFormat& format) override {
    out_.file_channels = format.file_channels;
    out_.sample_rate = format.sample_rate;
    out_.source_format = format.source_format;
    out_.planes.resize(format.channels);
    if (format.frames && *format.frames > 0) {
      const auto reserve =
          static_cast<std::size_t>(std::min<std::uint64_t>({*format.frames, format.frame_limit, kMaxReserveFrames}));
      for (auto& p : out_.planes) p.reserve(reserve);
    }
    return {};
  }
  void on_chunk(const float* interleaved, std::size_t frames, std::uint32_t file_channels) override {
    append_interleaved(out_, interleaved, frames, file_channels);
  }

 private:
  DecodedPcm& out_;
};

core::Result<StreamInfo> probe_sndfile(core::ByteStream& raw) {
  HeadBufferedStream stream(raw);
  SndFile sf;
  if (auto opened = open_sndfile(sf, stream); !opened) return core::err(opened.error());
  StreamInfo info;
  info.source_format = sndfile_source_format(sf.info.format);
  info.sample_rate = static_cast<std::uint32_t>(sf.info.samplerate);
  info.channels = static_cast<std::uint32_t>(sf.info.channels);
  if (sf.info.frames >= 0 && sf.info.frames != SF_COUNT_MAX) info.frames = static_cast<std::uint64_t>(sf.info.frames);
  return info;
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

core::Result<ChunkedDecode> decode_mp3(core::ByteStream& stream, const DecodeOptions& options, FrameSink& sink) {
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

  StreamFormat format;
  format.source_format = SourceFormat::Mp3;
  format.sample_rate = static_cast<std::uint32_t>(rate);
  format.file_channels = static_cast<std::uint32_t>(channels);
  format.channels = kept_channels(format.file_channels, options);
  const std::uint64_t limit = stop_limit(options, format.sample_rate);
  format.frame_limit = limit == 0 ? options.max_frames : std::min(limit, options.max_frames);
  if (auto accepted = sink.on_format(format); !accepted) return core::err(accepted.error());

  ChunkedDecode out;
  std::vector<float> buffer(16384);
  std::uint64_t total = 0;
  for (;;) {
    size_t done = 0;
    int rc = mpg123_read(mh, buffer.data(), buffer.size() * sizeof(float), &done);
    const auto ch = format.file_channels;
    std::size_t frames = done / sizeof(float) / ch;
    if (limit != 0 && total + frames > limit) {
      frames = static_cast<std::size_t>(limit - total);
      out.truncated = true;
    }
    if (frames > 0) {
      total += frames;
      if (total > options.max_frames) return core::err(too_many_frames(options.max_frames));
      sink.on_chunk(buffer.data(), frames, ch);
    }
    if (out.truncated) break;
    if (rc == MPG123_OK) continue;
    if (rc == MPG123_NEW_FORMAT) {
      // Keep the planes; a format change mid-stream keeps the first rate (positions stay in frames).
      if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK || channels <= 0) break;
      if (static_cast<std::uint32_t>(channels) != format.file_channels) {
        core::log::warn(kMp3Target, "[decode] mp3 channel count changed mid-stream; decoding stopped");
        break;
      }
      continue;
    }
    if (rc != MPG123_DONE) core::log::debug(kMp3Target, "[decode] mp3 read stopped: {}", mpg123_strerror(mh));
    break;
  }
  if (total == 0) return core::err("no samples decoded");
  out.frames = total;
  return out;
}

// ---- MP3 header probe ----

struct MpegHeader {
  int version = 0;  // 1 = MPEG-1, 2 = MPEG-2, 3 = MPEG-2.5
  int layer = 0;    // 1..3
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t frame_bytes = 0;  // the whole frame, header included
  std::uint32_t samples = 0;      // frames of audio per MPEG frame
};

std::optional<MpegHeader> parse_mpeg_header(const unsigned char* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version_bits = (b[1] >> 3) & 3;
  const int layer_bits = (b[1] >> 1) & 3;
  const int bitrate_index = b[2] >> 4;
  const int rate_index = (b[2] >> 2) & 3;
  if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return std::nullopt;
  MpegHeader h;
  h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 3;
  h.layer = 4 - layer_bits;
  static constexpr std::uint32_t kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  static constexpr std::uint16_t kBitrates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2/2.5 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2/2.5 layers II, III
  };
  h.sample_rate = kRates[h.version - 1][rate_index];
  const int table = h.version == 1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
  const std::uint32_t bitrate = kBitrates[table][bitrate_index] * 1000u;
  const std::uint32_t padding = (b[2] >> 1) & 1;
  h.channels = (b[3] >> 6) == 3 ? 1 : 2;
  if (h.layer == 1) {
    h.samples = 384;
    h.frame_bytes = (12 * bitrate / h.sample_rate + padding) * 4;
  } else if (h.layer == 2 || h.version == 1) {
    h.samples = 1152;
    h.frame_bytes = 144 * bitrate / h.sample_rate + padding;
  } else {
    h.samples = 576;
    h.frame_bytes = 72 * bitrate / h.sample_rate + padding;
  }
  if (h.frame_bytes < 4) return std::nullopt;
  return h;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads up to `size` bytes (fewer only at the end of the stream or on a read failure).
std::size_t read_some(core::ByteStream& stream, unsigned char* data, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    auto r = stream.read(data + total, size - total);
    if (!r || *r == 0) break;
    total += *r;
  }
  return total;
}

// The frame count of a Xing/Info or VBRI tag in the frame at `f` (`avail` bytes readable there).
std::optional<std::uint64_t> tagged_frame_count(const unsigned char* f, std::size_t avail, const MpegHeader& h) {
  const std::size_t side = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
  const std::size_t xing = 4 + side;
  if (avail >= xing + 12 && (std::memcmp(f + xing, "Xing", 4) == 0 || std::memcmp(f + xing, "Info", 4) == 0)) {
    if ((be32(f + xing + 4) & 1u) != 0) return be32(f + xing + 8);
    return std::nullopt;
  }
  constexpr std::size_t vbri = 4 + 32;
  if (avail >= vbri + 18 && std::memcmp(f + vbri, "VBRI", 4) == 0) return be32(f + vbri + 14);
  return std::nullopt;
}

// Looks at the first frames only: an ID3v2 tag is skipped, the first frame header whose successor
// (when it lies in the scanned window) is a matching header counts as the start of the audio.
core::Result<StreamInfo> probe_mp3(core::ByteStream& stream) {
  constexpr std::size_t kWindow = 64 * 1024;
  std::vector<unsigned char> buf(kWindow);
  if (!stream.seek(0, core::SeekFrom::Start)) return core::err("seek failed");
  std::size_t n = read_some(stream, buf.data(), 10);
  if (n == 10 && std::memcmp(buf.data(), "ID3", 3) == 0) {
    const std::uint64_t size = (std::uint64_t{buf[6] & 0x7Fu} << 21) | (std::uint64_t{buf[7] & 0x7Fu} << 14) |
                               (std::uint64_t{buf[8] & 0x7Fu} << 7) | (buf[9] & 0x7Fu);
    const std::uint64_t skip = 10 + size + ((buf[5] & 0x10) != 0 ? 10 : 0);
    if (!stream.seek(static_cast<std::int64_t>(skip), core::SeekFrom::Start)) return core::err("no MPEG audio frame found");
    n = 0;
  }
  n += read_some(stream, buf.data() + n, kWindow - n);

  for (std::size_t i = 0; i + 4 <= n; ++i) {
    auto h = parse_mpeg_header(buf.data() + i);
    if (!h) continue;
    const std::size_t next = i + h->frame_bytes;
    if (next + 4 <= n) {
      auto following = parse_mpeg_header(buf.data() + next);
      if (!following || following->version != h->version || following->layer != h->layer ||
          following->sample_rate != h->sample_rate)
        continue;
    }
    StreamInfo info;
    info.source_format = SourceFormat::Mp3;
    info.sample_rate = h->sample_rate;
    info.channels = h->channels;
    const std::size_t avail = std::min<std::size_t>(n - i, h->frame_bytes);
    if (auto count = tagged_frame_count(buf.data() + i, avail, *h)) {
      // The tag frame carries no audio; the count is of the audio frames after it.
      info.frames = *count * h->samples;
      if (next + 4 <= n) {
        if (auto audio = parse_mpeg_header(buf.data() + next)) {
          info.first_packet_frames = audio->samples;
          info.first_packet_bytes = audio->frame_bytes;
        }
      }
    } else {
      info.first_packet_frames = h->samples;
      info.first_packet_bytes = h->frame_bytes;
    }
    return info;
  }
  return core::err("no MPEG audio frame found");
}

}  // namespace

core::Result<ChunkedDecode> decode_stream_chunks(core::ByteStream& stream, std::string_view extension_hint,
                                                 const DecodeOptions& options, FrameSink& sink) {
  if (is_mp3_hint(extension_hint)) return decode_mp3(stream, options, sink);
  return decode_sndfile(stream, options, sink);
}

core::Result<DecodedPcm> decode_stream(core::ByteStream& stream, std::string_view extension_hint,
                                       const DecodeOptions& options) {
  DecodedPcm out;
  PlanesSink sink(out);
  auto run = decode_stream_chunks(stream, extension_hint, options, sink);
  if (!run) return core::err(run.error());
  out.truncated = run->truncated;
  return out;
}

core::Result<StreamInfo> probe_stream(core::ByteStream& stream, std::string_view extension_hint) {
  if (is_mp3_hint(extension_hint)) return probe_mp3(stream);
  return probe_sndfile(stream);
}

namespace {
// The hint is the extension by the usual rule: text after the last dot, unless that dot is the
// name's first character.
std::string hint_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") return name.substr(dot + 1);
  return {};
}
}  // namespace

core::Result<DecodedPcm> decode_file(const std::filesystem::path& path, const DecodeOptions& options) {
  auto stream = core::FileStream::open(path);
  if (!stream) return core::err(stream.error());
  return decode_stream(**stream, hint_of(path), options);
}

core::Result<StreamInfo> probe_file(const std::filesystem::path& path) {
  auto stream = core::FileStream::open(path);
  if (!stream) return core::err(stream.error());
  return probe_stream(**stream, hint_of(path));
}

std::string_view source_format_name(SourceFormat format) {
  switch (format) {
    case SourceFormat::PcmU8: return "pcm_u8";
    case SourceFormat::PcmS8: return "pcm_s8";
    case SourceFormat::Pcm16: return "pcm16";
    case SourceFormat::Pcm24: return "pcm24";
    case SourceFormat::Pcm32: return "pcm32";
    case SourceFormat::Float: return "float";
    case SourceFormat::Double: return "double";
    case SourceFormat::Companded: return "companded";
    case SourceFormat::Adpcm: return "adpcm";
    case SourceFormat::Mp3: return "mp3";
    case SourceFormat::Vorbis: return "vorbis";
    case SourceFormat::Opus: return "opus";
    case SourceFormat::Unknown: break;
  }
  return "unknown";
}

}  // namespace velmora::platform::decode
