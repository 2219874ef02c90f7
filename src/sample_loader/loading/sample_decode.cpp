#include "sample_loader/loading/sample_decode.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/decode.hpp"
#include "platform/resample.hpp"
#include "sample_loader/loading/chunk_split.hpp"
#include "sample_loader/loading/level_envelope.hpp"
#include "sample_loader/loading/ncw.hpp"
#include "sample_loader/sample_metadata.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"
#include "vfs/stream.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
namespace meta = sample_metadata;
namespace names = sample_names;
namespace {

DecodeError error(std::string message, std::string cause = {}) { return DecodeError{std::move(message), std::move(cause)}; }

std::string quoted(const fs::path& p) { return vfs::quoted_form(p); }

/// Splits a converter error "step: cause" into its two parts.
DecodeError split_error(const std::string& text) {
  const auto colon = text.find(": ");
  if (colon == std::string::npos) return error(text);
  return error(text.substr(0, colon), text.substr(colon + 2));
}

float db_to_gain_clamped(float db) {
  const float d = std::isfinite(db) ? std::clamp(db, -36.0f, 36.0f) : 0.0f;
  return std::pow(10.0f, d / 20.0f);
}

/// Whether `folder` lies inside (or is) `base`, compared component by component.
std::optional<std::size_t> depth_if_contains(const fs::path& base, const fs::path& folder) {
  auto b = base.begin(), f = folder.begin();
  std::size_t depth = 0;
  for (; b != base.end(); ++b, ++f, ++depth) {
    if (b->empty()) continue;
    if (f == folder.end() || *b != *f) return std::nullopt;
  }
  return depth;
}

thread_local DecodeOptions t_options{};

/// The buffer format the decoder hands over for a source format: integer PCM as integers of its
/// width, companded and ADPCM codecs as 16-bit integers, lossy codecs as 32-bit floats.
std::optional<PcmFormat> buffer_format_of(platform::decode::SourceFormat f) {
  using platform::decode::SourceFormat;
  switch (f) {
    case SourceFormat::PcmU8: return PcmFormat::U8;
    case SourceFormat::PcmS8: return PcmFormat::S8;
    case SourceFormat::Pcm16:
    case SourceFormat::Companded:
    case SourceFormat::Adpcm: return PcmFormat::S16;
    case SourceFormat::Pcm24: return PcmFormat::S24;
    case SourceFormat::Pcm32: return PcmFormat::S32;
    case SourceFormat::Float:
    case SourceFormat::Mp3:
    case SourceFormat::Vorbis:
    case SourceFormat::Opus: return PcmFormat::F32;
    case SourceFormat::Double: return PcmFormat::F64;
    case SourceFormat::Unknown: break;
  }
  return std::nullopt;
}

bool buffer_format_supported(PcmFormat f) {
  return f == PcmFormat::S16 || f == PcmFormat::S24 || f == PcmFormat::S32 || f == PcmFormat::F32;
}

/// The decoding thread's envelope windows, kept from sample to sample so that each decode neither
/// allocates nor clears them.
thread_local std::vector<float> t_window_left, t_window_right;
/// Frames of a window at most: a group of eight 50 ms blocks up to 384 kHz. A header claiming a
/// higher rate gets no window, so it cannot make each decoding thread keep a huge one.
constexpr std::size_t kMaxWindowFrames = 8 * 19200;

float* window_frames(std::vector<float>& window, std::size_t frames) {
  if (window.size() < frames) window.resize(frames);
  return window.data();
}

/// Frames reserved up front at most from a header's frame count (a damaged header must not make a
/// decode take gigabytes before it has read a frame); longer signals grow as they decode.
constexpr std::uint64_t kMaxReserveFrames = std::uint64_t{1} << 23;

/// Memory for float frames that are converted to 16-bit before they are stored (mappings of their
/// own, with huge pages, for large ones); like the sample allocator it leaves new elements
/// uninitialised on `resize`. These frames must not come
/// from the sample regions: a region is carved in order and handed back only once all its buffers
/// are freed, so a freed float buffer between the 16-bit buffers carved after it would stay
/// resident for as long as the instrument is loaded.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Large scratch buffers get a mapping of their own with huge pages where the system has them
// (a decode writes them in full, and 4 KiB pages would cost a fault each), unmapped when freed.
void* allocate_scratch_bytes(std::size_t bytes) {
  if (bytes < kSampleRegionMinBytes) return ::operator new(bytes);
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void free_scratch_bytes(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kSampleRegionMinBytes) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

using ScratchFrames = std::vector<float, RawFrameAllocator<float, allocate_scratch_bytes, free_scratch_bytes>>;

/// The decoding thread's float frames for 16-bit storage, kept from file to file while a
/// DecodeScratchScope lives on the thread (so that each decode writes into pages already mapped),
/// and released when the last scope ends.
thread_local ScratchFrames t_scratch_left, t_scratch_right;
thread_local int t_scratch_scopes = 0;

/// Empties a channel: frames of the sample regions are freed, scratch frames keep their capacity
/// for the next decode.
template <typename Frames>
void drop_frames(Frames& frames) {
  if constexpr (std::is_same_v<Frames, ScratchFrames>) {
    frames.clear();
  } else {
    frames = Frames{};
  }
}

/// Takes a decode a chunk at a time into the sample's own left and right frames, allocated once
/// from the header's frame count and never zero-filled, and does the work that needs every frame
/// while the chunk is still in the cache: non-finite values of float sources become 0, the
/// channels are compared for dual mono and the level envelope is summed. The planes are streamed
/// out to memory; the envelope sums a cache-resident copy of its current group of blocks.
template <typename Frames>
class SampleSink final : public platform::decode::FrameSink {
 public:
  core::Result<void> on_format(const platform::decode::StreamFormat& f) override {
    rate = f.sample_rate;
    format = buffer_format_of(f.source_format);
    // Frames of a format that is refused after the decode are not kept.
    keep = format && buffer_format_supported(*format);
    float_source = format == PcmFormat::F32;
    stereo = f.channels >= 2;
    envelope.emplace(rate);
    if (keep && f.frames && *f.frames > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({*f.frames, f.frame_limit, kMaxReserveFrames}));
      left.reserve(n);
      if (stereo) right.reserve(n);
    }
    return {};
  }

  void on_chunk(const float* data, std::size_t frames, std::uint32_t ch) override {
    take(frames, [&](std::size_t done, std::size_t n, const SplitTarget& to) {
      return split_chunk(data + done * ch, n, ch, float_source, to, split_kernel);
    });
  }

  // Stored 24-bit PCM is converted in the same pass that splits it, which gives the float read's
  // values without the float read's own conversion pass and buffer.
  bool takes_pcm24() const override { return keep; }
  void on_pcm24_chunk(const std::uint8_t* packed, std::size_t frames, std::uint32_t ch) override {
    take(frames, [&](std::size_t done, std::size_t n, const SplitTarget& to) {
      return split_pcm24_chunk(packed + done * ch * 3, n, ch, to, split_kernel);
    });
  }

  // Appends `frames` frames, split into the planes and the envelope's window by `split(done, n,
  // target)` a piece at a time; it returns whether the piece's channels were equal.
  template <typename Split>
  void take(std::size_t frames, Split&& split) {
    if (!keep) return;
    const std::size_t at = left.size();
    left.resize(at + frames);
    if (stereo) right.resize(at + frames);
    // Without a window (no blocks, or blocks too long to keep a group of them aside) the envelope
    // reads the planes themselves.
    const std::size_t group = windowed() ? envelope->group_frames() : 0;
    if (group != 0 && window_left == nullptr) {
      window_left = window_frames(t_window_left, group);
      if (stereo) window_right = window_frames(t_window_right, group);
    }
    // The chunk in pieces that end where the envelope's window completes a group of blocks.
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t n = group == 0 ? frames - done : std::min(frames - done, group - window_fill);
      SplitTarget to;
      to.left = left.data() + at + done;
      if (stereo) to.right = right.data() + at + done;
      if (group != 0) {
        to.window_left = window_left + window_fill;
        if (stereo) to.window_right = window_right + window_fill;
      }
      const bool equal = split(done, n, to);
      if (stereo && !equal) dual_mono = false;
      done += n;
      if (group == 0) continue;
      window_fill += n;
      if (window_fill == group) {
        envelope->advance(std::span<const float>(window_left, group),
                          stereo ? std::span<const float>(window_right, group) : std::span<const float>(), window_first);
        window_first += group;
        window_fill = 0;
      }
    }
    if (group == 0) envelope->advance(left, right);
  }

  /// The level envelope of all frames decoded.
  std::vector<float> finish_envelope() {
    if (!windowed()) return envelope->finish(left, right);
    if (window_left == nullptr) return envelope->finish({}, {}, window_first);
    return envelope->finish(std::span<const float>(window_left, window_fill),
                            stereo ? std::span<const float>(window_right, window_fill) : std::span<const float>(),
                            window_first);
  }

  bool windowed() const {
    const std::size_t group = envelope->group_frames();
    return group != 0 && group <= kMaxWindowFrames;
  }

  SplitKernel split_kernel = SplitKernel::Fastest;
  std::uint32_t rate = 0;
  std::optional<PcmFormat> format;
  bool keep = false;
  bool float_source = false;
  bool stereo = false;
  bool dual_mono = true;  // while every chunk so far has equal channels
  std::optional<LevelEnvelope> envelope;
  Frames left, right;
  // The frames of the envelope's current group, kept in the cache while the planes are streamed
  // out (buffers of the decoding thread, reused from sample to sample); `window_first` is the
  // first frame it holds.
  float* window_left = nullptr;
  float* window_right = nullptr;
  std::size_t window_fill = 0, window_first = 0;
};

template <typename Frames>
void cut_frames_with_fade(Frames& left, Frames& right, std::uint64_t n, std::uint32_t rate) {
  std::uint64_t d = left.size();
  if (!right.empty()) d = std::min<std::uint64_t>(d, right.size());
  const std::uint64_t m = std::min(n, d);
  if (m == 0) return;
  const std::uint64_t fade = std::max<std::uint64_t>(rate / 200, 1);
  const std::uint64_t start = m > fade ? m - fade : 0;
  const double denom = static_cast<double>(std::max<std::uint64_t>(m - start - 1, 1));
  for (std::uint64_t i = start; i < m; ++i) {
    const float g = static_cast<float>(static_cast<double>(m - 1 - i) / denom);
    left[i] *= g;
    if (!right.empty()) right[i] *= g;
  }
  left.resize(m);
  if (right.size() >= m) right.resize(m);
}

}  // namespace

DecodeResult<void> append_decoded_buffer(const PcmBuffer& buffer, std::vector<float>& left,
                                         std::vector<float>& right) {
  if (!buffer_format_supported(buffer.format)) return tl::make_unexpected(error("Unsupported audio buffer format"));
  double scale = 1.0;
  switch (buffer.format) {
    case PcmFormat::S16: scale = 1.0 / 32768.0; break;
    case PcmFormat::S24: scale = 1.0 / 8388608.0; break;
    case PcmFormat::S32: scale = 1.0 / 2147483648.0; break;
    case PcmFormat::F32: scale = 1.0; break;
    default: return tl::make_unexpected(error("Unsupported audio buffer format"));
  }
  if (buffer.planes.empty()) return {};
  auto convert = [&](double x) {
    const float v = static_cast<float>(x * scale);
    return buffer.format == PcmFormat::F32 && !std::isfinite(v) ? 0.0f : v;
  };
  for (double x : buffer.planes[0]) left.push_back(convert(x));
  if (buffer.planes.size() >= 2) {
    for (double x : buffer.planes[1]) right.push_back(convert(x));
  }
  return {};
}

void cut_with_fade(std::vector<float>& left, std::vector<float>& right, std::uint64_t n, std::uint32_t rate) {
  cut_frames_with_fade(left, right, n, rate);
}

void cut_with_fade(FrameBuffer& left, FrameBuffer& right, std::uint64_t n, std::uint32_t rate) {
  cut_frames_with_fade(left, right, n, rate);
}

std::optional<tone::ToneInfo> tone_info_for_folder(const fs::path& folder, const DecodeContext& context) {
  std::optional<tone::ToneInfo> best;
  std::size_t best_depth = 0;
  const fs::path target = folder.lexically_normal();
  context.tones->for_each([&](tone::Tone, const tone::ToneInfo& info) {
    if (info.folder.empty()) return;
    const fs::path resolved = (info.folder.is_absolute() ? info.folder : context.audio_root / info.folder).lexically_normal();
    if (auto depth = depth_if_contains(resolved, target); depth && (!best || *depth > best_depth)) {
      best = info;
      best_depth = *depth;
    }
  });
  return best;
}

std::uint32_t scale_position(std::uint64_t position, std::uint32_t file_rate, std::uint32_t stored_rate) {
  if (file_rate == 0 || file_rate == stored_rate) return static_cast<std::uint32_t>(std::min<std::uint64_t>(position, 0xFFFFFFFFu));
  const unsigned __int128 p = static_cast<unsigned __int128>(position) * stored_rate + file_rate / 2;
  const unsigned __int128 q = p / file_rate;
  return q > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(q);
}

namespace {

/// Decodes into `left` and `right` (empty, and of the sample regions unless the sample is stored
/// as 16-bit) and builds the sample from them.
template <typename Frames>
DecodeResult<DecodedSample> decode_into(const fs::path& path, std::uint8_t root_note,
                                        const std::optional<MetaOverride>& meta_override,
                                        const DecodeOptions& options, const DecodeContext& context, Frames& left,
                                        Frames& right) {
  // 1. Metadata folder and lookup name.
  const std::string file_name = path.filename().native();
  std::optional<fs::path> meta_folder;
  std::string lookup;
  if (meta_override) {
    meta_folder = meta_override->folder;
    lookup = meta_override->name;
  } else {
    if (path.has_parent_path()) meta_folder = path.parent_path();
    const std::string_view stem = names::file_stem(file_name);
    if (core::is_valid_utf8(stem)) lookup = std::string(stem);
  }

  // 2. Size check. Other files are opened first and measured through the open stream, which
  // saves resolving the path a second time; the errors are the same as when measuring first.
  auto size_error = [&](std::uint64_t len) -> std::optional<DecodeError> {
    if (len <= kMaxSampleFileBytes) return std::nullopt;
    return error(fmt::format("Sample file too large: {} is {} bytes (cap {})", quoted(path), len, kMaxSampleFileBytes));
  };
  auto measured = [&]() -> DecodeResult<std::uint64_t> {
    auto len = vfs::vfs_file_len(path);
    if (!len) return tl::make_unexpected(error(fmt::format("Failed to stat audio file: {}", quoted(path)), len.error()));
    if (auto e = size_error(*len)) return tl::make_unexpected(std::move(*e));
    return *len;
  };
  const bool ncw = names::is_ncw_file(std::string_view(path.native()));
  if (ncw) {
    if (auto len = measured(); !len) return tl::make_unexpected(std::move(len.error()));
  }

  std::uint32_t rate = 0;
  bool longer_than_limit = false;
  // The level envelope summed while decoding; it stands as long as the frames are not changed.
  std::optional<std::vector<float>> decoded_envelope;
  if (ncw) {
    // 3. NCW: the whole file, through the pack-aware layer so packed instruments play too.
    auto bytes = vfs::vfs_read(path, kMaxSampleFileBytes);
    if (!bytes) return tl::make_unexpected(error(fmt::format("Failed to read NCW file: {}", quoted(path)), bytes.error()));
    auto audio = decode_ncw({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!audio) return tl::make_unexpected(error(fmt::format("Failed to decode NCW file: {}", quoted(path)), audio.error()));
    rate = audio->sample_rate;
    left.assign(audio->channels[0].begin(), audio->channels[0].end());
    if (audio->channels.size() > 1) right.assign(audio->channels[1].begin(), audio->channels[1].end());
  } else {
    // 4./5. Other files through the decoder wrapper.
    auto stream = vfs::open_vfs_reader(path);
    if (!stream) {
      if (auto len = measured(); !len) return tl::make_unexpected(std::move(len.error()));
      return tl::make_unexpected(error(fmt::format("Failed to open audio file: {}", quoted(path)), stream.error()));
    }
    if (auto e = size_error((*stream)->length())) return tl::make_unexpected(std::move(*e));
    const auto ext = names::file_extension(std::string_view(path.native()));
    std::string hint = ext && core::is_valid_utf8(*ext) ? std::string(*ext) : std::string();
    platform::decode::DecodeOptions dopts;
    dopts.max_channels = 2;
    // The packet loop ends once more than 60 s are held; the frames past the limit are cut below.
    dopts.stop_after_seconds = kMaxSampleSeconds;
    SampleSink<Frames> sink;
    // The sink starts from the frames' storage (the scratch keeps its capacity from file to file).
    sink.left = std::move(left);
    sink.right = std::move(right);
    auto run = platform::decode::decode_stream_chunks(**stream, hint, dopts, sink);
    if (!run) {
      const std::string& e = run.error();
      if (e == "no audio track") return tl::make_unexpected(error("No valid audio track found"));
      if (e == "no sample rate") return tl::make_unexpected(error("Missing sample rate"));
      if (e == "no samples decoded") return tl::make_unexpected(error("No audio data decoded from file"));
      return tl::make_unexpected(error("Failed to probe audio format", e));
    }
    rate = sink.rate;
    if (rate == 0) return tl::make_unexpected(error("Missing sample rate"));
    if (!sink.keep) return tl::make_unexpected(error("Unsupported audio buffer format"));
    longer_than_limit = run->truncated;
    // Non-finite float frames were zeroed chunk by chunk; integer samples are always finite.
    decoded_envelope = sink.finish_envelope();
    if (sink.stereo && sink.dual_mono) {
      drop_frames(sink.right);
      core::log::debug(kDecodeTarget, "[samples] {}: dual-mono (L == R) — stored as mono", quoted(path));
    }
    right = std::move(sink.right);
    left = std::move(sink.left);
  }

  // 6. Dual mono.
  if (!decoded_envelope && !right.empty() && right.size() == left.size() &&
      std::memcmp(right.data(), left.data(), left.size() * sizeof(float)) == 0) {
    drop_frames(right);
    core::log::debug(kDecodeTarget, "[samples] {}: dual-mono (L == R) — stored as mono", quoted(path));
  }
  // 7. 60-second limit.
  const std::uint64_t limit = std::uint64_t{rate} * kMaxSampleSeconds;
  if (longer_than_limit || left.size() > limit) {
    core::log::info(kDecodeTarget, "[samples] {} is longer than {} s; cut at {} frames ({} Hz) with a 5 ms fade",
                    quoted(path), kMaxSampleSeconds, limit, rate);
    cut_frames_with_fade(left, right, limit, rate);
    decoded_envelope.reset();
  }
  // 8.
  if (left.empty()) return tl::make_unexpected(error("No audio data decoded from file"));

  // 9. Downsampling.
  const std::uint32_t file_rate = rate;
  std::uint32_t stored_rate = rate;
  if (options.downsample_to && *options.downsample_to != 0 && *options.downsample_to < rate) {
    std::vector<std::vector<float>> chans;
    chans.emplace_back(left.begin(), left.end());
    if (!right.empty()) chans.emplace_back(right.begin(), right.end());
    drop_frames(left);
    drop_frames(right);
    auto converted = platform::resample::resample_channels(chans, rate, *options.downsample_to);
    if (!converted) return tl::make_unexpected(split_error(converted.error()));
    chans.clear();
    left.assign((*converted)[0].begin(), (*converted)[0].end());
    if (converted->size() > 1) right.assign((*converted)[1].begin(), (*converted)[1].end());
    stored_rate = *options.downsample_to;
    decoded_envelope.reset();
  }

  DecodedSample s;
  // 10. Name.
  const std::string folder_name = path.has_parent_path() ? path.parent_path().filename().native() : std::string();
  s.name = core::utf8_lossy(folder_name) + "/" + core::utf8_lossy(file_name);
  s.sample_rate = stored_rate;
  s.root_note = root_note;
  auto scale = [&](std::uint64_t p) { return scale_position(p, file_rate, stored_rate); };

  // 12. First metadata pass.
  meta::SharedMeta folder_meta;
  std::optional<meta::SampleEdit> rec;
  std::optional<std::uint32_t> given_hammer;
  if (meta_folder) {
    folder_meta = meta::load_folder_sample_meta(*meta_folder);
    if (folder_meta) rec = meta::sample_meta_for_file(*folder_meta, lookup, path);
    if (rec) {
      if (rec->end_trim) {
        cut_frames_with_fade(left, right, scale(*rec->end_trim), stored_rate);
        decoded_envelope.reset();
      }
      if (rec->start_trim) {
        const std::uint32_t st = scale(*rec->start_trim);
        s.start_trim = st < left.size() ? st : 0;
      }
      s.tune_cents = rec->tune_cents.value_or(0);
      if (rec->hammer_start) given_hammer = scale(*rec->hammer_start);
    }
  }
  const std::uint64_t length = left.size();

  // 13. Level envelope.
  if (decoded_envelope) {
    s.rms_blocks = std::move(*decoded_envelope);
  } else {
    s.rms_blocks = meta::rms_envelope(left, right, stored_rate).blocks;
  }
  s.first_block_rms = s.rms_blocks.empty() ? 0.0f : s.rms_blocks.front();

  // 14. Hammer start.
  if (given_hammer && *given_hammer < length) {
    s.hammer_start = *given_hammer;
  } else {
    const std::uint64_t target = std::uint64_t{s.start_trim} + static_cast<std::uint64_t>(stored_rate * 0.2);
    s.hammer_start = zero_crossing_near(left, target, std::numeric_limits<std::uint64_t>::max());
  }

  // 15. Loop, crossfade and extension.
  if (rec && rec->loop_start && rec->loop_end) {
    const std::uint32_t ls = scale(*rec->loop_start), le = scale(*rec->loop_end);
    if (ls < le && le <= length) {
      core::log::debug(kAttachTarget, "[loops] attach {} -> ({}, {}) len={}", lookup, ls, le, length);
      s.loop_start = ls;
      s.loop_end = le;
      if (rec->loop_crossfade) {
        const std::uint64_t requested = scale(*rec->loop_crossfade);
        const std::uint64_t room = length >= std::uint64_t{le} + 4 ? length - le - 4 : 0;
        const std::uint64_t xf = std::min({requested, std::uint64_t{le - ls}, room});
        if (xf > 0) {
          const bool eq = rec->loop_crossfade_shape == meta::CrossfadeShape::EqualPower;
          core::log::info(kAttachTarget, "[loops] {} crossfade={} (requested {}, {})", lookup, xf, requested,
                          eq ? "equal_power" : "linear");
          s.loop_crossfade = static_cast<std::uint32_t>(xf);
          s.loop_crossfade_shape = eq ? CrossfadeShape::EqualPower : CrossfadeShape::Linear;
        }
      }
      if (rec->loop_decay_db) {
        const float decay = *rec->loop_decay_db;
        if (!std::isfinite(decay) || !(decay < 0.0f)) {
          core::log::warn(kAttachTarget, "[extend] {} has a non-decaying loop_decay_db ({}); ignoring", lookup, decay);
        } else {
          ExtendSettings ext;
          ext.loop_decay_db = decay;
          const float lpf = rec->loop_lpf_hz.value_or(0.0f);
          ext.loop_lpf_hz = std::isfinite(lpf) && lpf > 0.0f ? lpf : 0.0f;
          if (rec->loop_dips) {
            for (const auto& [f, d] : *rec->loop_dips) {
              if (ext.dip_count >= 6) break;
              if (std::isfinite(f) && f > 0.0f && std::isfinite(d) && d > 0.0f) ext.loop_dips[ext.dip_count++] = {f, d};
            }
          }
          const std::string lpf_text = ext.loop_lpf_hz > 0.0f ? fmt::format("lpf {:.0f} Hz", ext.loop_lpf_hz) : "lpf none";
          if (ext.dip_count == 0) {
            core::log::info(kAttachTarget, "[extend] {} decay={:.2f} dB/pass {}", lookup, decay, lpf_text);
          } else {
            core::log::info(kAttachTarget, "[extend] {} decay={:.2f} dB/pass {} dips {}", lookup, decay, lpf_text,
                            ext.dip_count);
          }
          s.extend = ext;
        }
      }
    } else {
      core::log::warn(kAttachTarget, "Loop bounds out of range for {} (start={}, end={}, len={}); ignoring", lookup, ls,
                      le, length);
    }
  }

  // 16. Release point.
  if (rec && folder_meta && !folder_meta->skip_folder && rec->release_point) {
    std::uint32_t rp = scale(*rec->release_point);
    if (rp >= length) {
      core::log::warn(kAttachTarget, "Release point out of range for {} (rp={}, len={}); ignoring", lookup, rp, length);
    } else {
      if (s.loop_start && *s.loop_start <= rp && rp < *s.loop_end) {
        core::log::warn(kAttachTarget, "Release point {} for {} was inside loop [{}, {}); clamping to loop_end", rp,
                        lookup, *s.loop_start, *s.loop_end);
        rp = *s.loop_end;
      }
      if (std::uint64_t{rp} + stored_rate / 20 < length) {
        s.release_point = rp;
        s.release_fade = folder_meta->fade;
      }
    }
  }

  // 17. Gain and pan.
  if (meta_folder) {
    std::optional<std::uint8_t> layer = names::sample_dyn_layer(lookup);
    if (!layer) {
      if (auto rr = names::parse_round_robin_tag(lookup)) layer = rr->layer;
    }
    float layer_gain = 1.0f;
    if (layer && *layer < 4) {
      if (auto info = tone_info_for_folder(*meta_folder, context)) {
        if (auto g = info->layer_gain_db[*layer]) layer_gain = db_to_gain_clamped(*g);
        if (auto p = info->layer_pan[*layer]) s.pan = std::isfinite(*p) ? std::clamp(*p, -1.0f, 1.0f) : 0.0f;
      }
    }
    float correction = 1.0f;
    if (folder_meta) {
      if (const auto* edit = meta::find_sample_meta(*folder_meta, lookup); edit && edit->note_gain_correction) {
        correction = db_to_gain_clamped(*edit->note_gain_correction);
      }
    }
    s.gain = layer_gain * correction;
  }

  // 18. Storage.
  if constexpr (std::is_same_v<Frames, ScratchFrames>) {
    s.left = to_i16_samples(std::span<const float>(left));
    s.right = right.empty() ? SampleData{} : to_i16_samples(std::span<const float>(right));
  } else {
    s.left = SampleData::from_f32(std::move(left));
    s.right = SampleData::from_f32(std::move(right));
  }
  return s;
}

}  // namespace

DecodeResult<DecodedSample> decode_sample_file(const fs::path& path, std::uint8_t root_note,
                                               const std::optional<MetaOverride>& meta_override,
                                               const DecodeOptions& options, const DecodeContext& context) {
  if (!options.store_i16) {
    FrameBuffer left, right;
    return decode_into(path, root_note, meta_override, options, context, left, right);
  }
  // 16-bit storage decodes into scratch frames and keeps only the converted copy.
  ScratchFrames left = std::move(t_scratch_left), right = std::move(t_scratch_right);
  left.clear();
  right.clear();
  auto result = decode_into(path, root_note, meta_override, options, context, left, right);
  if (t_scratch_scopes > 0) {
    left.clear();
    right.clear();
    t_scratch_left = std::move(left);
    t_scratch_right = std::move(right);
  }
  return result;
}

DecodeScratchScope::DecodeScratchScope() { ++t_scratch_scopes; }

DecodeScratchScope::~DecodeScratchScope() {
  if (--t_scratch_scopes > 0) return;
  t_scratch_left = ScratchFrames{};
  t_scratch_right = ScratchFrames{};
}

std::size_t decode_scratch_bytes() {
  return (t_scratch_left.capacity() + t_scratch_right.capacity()) * sizeof(float);
}

const DecodeOptions& thread_decode_options() { return t_options; }

ScopedThreadDecodeOptions::ScopedThreadDecodeOptions(const DecodeOptions& options) : previous_(t_options) {
  t_options = options;
}
ScopedThreadDecodeOptions::~ScopedThreadDecodeOptions() { t_options = previous_; }

DecodeResult<DecodedSample> decode_sample_with_thread_options(const fs::path& path,
                                                              const std::optional<MetaOverride>& meta_override,
                                                              std::uint8_t root_note, const DecodeContext& context) {
  return decode_sample_file(path, root_note, meta_override, t_options, context);
}

}  // namespace velmora::sample_loader::loading
