#pragma once
// The 24-bit stereo WAV files of takes and the stem writer threads that fill them from the stem
// channels. The header is always 44 bytes; its sizes stay 0 while recording and are patched when
// the writer ends, or repaired from the file's length after a crash.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/stem.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"

namespace velmora::audio {

namespace fs = std::filesystem;

inline constexpr std::size_t kTakeWavHeaderBytes = 44;
/// The most frames a take WAV holds: data size + 36 must fit in 32 bits.
inline constexpr std::uint32_t kMaxTakeFrames = 715827876;

/// 0 master, 1 main, 2 melody, 3 bass, 4 drums, 99 anything else.
int stem_sort_rank(std::string_view stem);

/// The 44-byte header a recording starts with: rate filled in, both sizes 0.
std::string take_wav_header(std::uint32_t rate);

/// One sample as the file stores it: clamp to ±1, scale by 8388607, round half away from zero;
/// NaN is 0.
std::int32_t take_sample_value(float x);

/// What a writer produced.
struct StemWriterOutcome {
  std::optional<std::uint32_t> last_audible_frame;
  float peak = 0.0f;
  std::uint32_t frames = 0;
  bool truncated = false;
};

/// How a writer thread ended: its outcome, an I/O error, or a failure that escaped it.
struct StemWriterResult {
  enum class Kind { Done, Error, Panicked } kind = Kind::Panicked;
  /// For an Error, what the file keeps: its frames (the file cut to whole frames, its header
  /// sizes written) and the peak and last audible frame of the frames received.
  StemWriterOutcome outcome;
  std::string error;
  /// The Error is the file system running out of space (or of the user's quota).
  bool disk_full = false;
};

/// The body of one stem writer: creates `path`, writes every frame and gap it receives (silence
/// for gaps and for the frames still `pending` at the end), ends on disconnect or on the stop
/// flag after a 200 ms silence, and patches the header sizes. A write that fails ends the writer
/// at once with the file cut to the whole frames it holds and its sizes written, so the audio
/// already on disk stays a playable WAV.
StemWriterResult recording_writer_thread(const fs::path& path, StemReceiver receiver,
                                         std::shared_ptr<std::atomic<bool>> stop, std::uint32_t rate);

/// A running writer thread and the slot its result lands in.
struct StemWriterHandle {
  core::Thread thread;
  std::shared_ptr<StemWriterResult> result;
  /// Waits for the thread; the result is Panicked when it ended without one.
  StemWriterResult join();
};

/// Called on a writer's own thread when it ended with an Error (its result already stored).
using StemWriterFailed = std::function<void(const StemWriterResult&)>;

/// Starts a writer thread ("rec-<stem>"); an error when the thread cannot be created.
core::Result<StemWriterHandle> start_stem_writer(const std::string& stem, const fs::path& path, StemReceiver receiver,
                                                 std::shared_ptr<std::atomic<bool>> stop, std::uint32_t rate,
                                                 StemWriterFailed on_failed = {});

/// Cuts an interrupted take WAV to whole frames (at most the limit) and writes its sizes; answers
/// the frame count. Files under 44 bytes fail with "no WAV header to repair"; a link, a file that
/// is not a regular file or one with more than one (hard) link is refused and left unchanged.
core::Result<std::uint32_t> repair_wav_header(const fs::path& path);

/// `repair_wav_header` of an existing file, with a warning line either way.
void repair_partial_wav(const fs::path& path);

}  // namespace velmora::audio
