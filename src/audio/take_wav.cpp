/*
 * Turns the messages of one stem channel into a 24-bit stereo WAV on a thread of its own, and
 * mends files whose writer never got to its end. The thread started for a stem runs the receive
 * loop, which passes header, frames and gaps through one buffered writer object and patches the
 * two size fields last. Its result lands in a slot shared with the handle, to be read after
 * joining. After a failed write, and in a later repair, the frame count comes from the file's
 * length, because counters may include audio that never reached the disk.
 */
#include "audio/take_wav.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "vfs/quoted.hpp"

namespace velmora::audio {
namespace {

constexpr std::string_view kSessionLog = "velmora::recording_session";
constexpr std::size_t kBufferBytes = 8192;
// About -60 dB of full scale; a sample must exceed it to count as audible.
constexpr float kAudible = 0.001f;
// Also bounds how long a raised stop flag goes unnoticed on a quiet channel.
constexpr auto kReceiveTimeout = std::chrono::milliseconds(200);

// Shifting bytes out gives the little-endian order WAV needs, whatever the host's own order.
void put_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* at, std::uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

// Writes at a fixed offset and leaves the file position alone, so patching the header does not
// disturb appending. Short writes continue where they stopped.
core::Result<void> pwrite_all(int fd, const void* data, std::size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::err(core::os_error_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return {};
}

// `error` receives the raw errno beside the text, so the caller can later tell a full disk from
// other failures; success leaves it untouched.
core::Result<void> write_all(int fd, const char* p, std::size_t size, int& error) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return core::err(core::os_error_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// `frames` must not exceed kMaxTakeFrames, or the sums wrap: the limit gives 715827876 * 6 + 36 =
// 4294967292, and one frame more would pass 32 bits. For 48000 frames the fields hold 288036 and
// 288000.
core::Result<void> write_sizes(int fd, std::uint32_t frames) {
  char v[4];
  put_u32(v, frames * 6u + 36u);
  if (auto r = pwrite_all(fd, v, 4, 4); !r) return r;
  put_u32(v, frames * 6u);
  return pwrite_all(fd, v, 4, 40);
}

// The writer's file with its output buffer and bookkeeping.
class TakeWavWriter {
 public:
  explicit TakeWavWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }
  ~TakeWavWriter() {
    (void)flush();  // whatever is still buffered, errors ignored
    ::close(fd_);
  }

  // Flushes by byte count, not by frame: 8192 bytes are 1365 frames plus 2 bytes of the next, so
  // the file can end inside a frame until the following flush.
  core::Result<void> append_raw(std::string_view bytes) {
    for (char c : bytes) {
      buffer_.push_back(c);
      if (buffer_.size() == kBufferBytes)
        if (auto r = flush(); !r) return r;
    }
    return {};
  }

  core::Result<void> frame(float l, float r) {
    // At the limit the frame is dropped but success is reported, so the thread goes on draining
    // its channel instead of ending as failed.
    if (out_.frames >= kMaxTakeFrames) {
      out_.truncated = true;
      return {};
    }
    // NaN counts as 0 here, matching the stored sample. The peak is taken before clamping, so it
    // can exceed 1.
    const float al = std::isnan(l) ? 0.0f : std::fabs(l), ar = std::isnan(r) ? 0.0f : std::fabs(r);
    out_.peak = std::max({out_.peak, al, ar});
    // The count is raised only after the append, so at this point it is the zero-based index of
    // this frame.
    if (al > kAudible || ar > kAudible) out_.last_audible_frame = out_.frames;
    char bytes[6];
    put24(bytes, take_sample_value(l));
    put24(bytes + 3, take_sample_value(r));
    if (auto res = append_raw(std::string_view(bytes, 6)); !res) return res;
    ++out_.frames;
    return {};
  }

  // Gaps advance the frame count, which keeps later audio in time, but leave the peak and last
  // audible frame alone.
  core::Result<void> silence(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (out_.frames >= kMaxTakeFrames) {
        out_.truncated = true;
        return {};
      }
      static constexpr char zero[6] = {};
      if (auto r = append_raw(std::string_view(zero, 6)); !r) return r;
      ++out_.frames;
    }
    return {};
  }

  core::Result<void> flush() {
    if (buffer_.empty()) return {};
    auto r = write_all(fd_, buffer_.data(), buffer_.size(), errno_);
    // Cleared even after a failure: otherwise the destructor's flush would write the old bytes
    // again, behind the point where the file has been cut.
    buffer_.clear();
    return r;
  }

  /// After a failed write: cuts the file to the whole frames it holds and writes their sizes (the
  /// header's blocks are already on disk, so this needs no new space). Answers the frames kept.
  std::uint32_t keep_whole_frames() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kTakeWavHeaderBytes) return 0;
    // A file of 1000 bytes holds (1000 - 44) / 6 = 159 whole frames and is cut to 998 bytes.
    const auto frames = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((static_cast<std::uint64_t>(st.st_size) - kTakeWavHeaderBytes) / 6, kMaxTakeFrames));
    if (::ftruncate(fd_, static_cast<off_t>(kTakeWavHeaderBytes + std::uint64_t{frames} * 6)) != 0) return 0;
    if (!write_sizes(fd_, frames)) return 0;
    return frames;
  }

  /// The system's error number of the last failed write (0: none).
  int write_errno() const { return errno_; }
  const StemWriterOutcome& outcome() const { return out_; }

  // The buffer goes out before the sizes, so the header never announces audio that is still in
  // memory.
  core::Result<StemWriterOutcome> finish() {
    if (auto r = flush(); !r) return core::err(r.error());
    if (auto r = write_sizes(fd_, std::min(out_.frames, kMaxTakeFrames)); !r) return core::err(r.error());
    return out_;
  }

 private:
  // Stores the low three bytes of the two's complement value, so -1 becomes FF FF FF; `v` must fit
  // in 24 bits.
  static void put24(char* at, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    at[0] = static_cast<char>(u & 0xFF);
    at[1] = static_cast<char>((u >> 8) & 0xFF);
    at[2] = static_cast<char>((u >> 16) & 0xFF);
  }

  int fd_;
  int errno_ = 0;
  std::string buffer_;
  StemWriterOutcome out_;
};

}  // namespace

int stem_sort_rank(std::string_view stem) {
  if (stem == "master") return 0;
  if (stem == "main") return 1;
  if (stem == "melody") return 2;
  if (stem == "bass") return 3;
  if (stem == "drums") return 4;
  return 99;
}

std::string take_wav_header(std::uint32_t rate) {
  std::string h(kTakeWavHeaderBytes, '\0');
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 0);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 2);
  put_u32(h.data() + 24, rate);
  // Bytes per second: 6 per frame, so 48000 Hz gives 288000.
  put_u32(h.data() + 28, rate * 6u);
  put_u16(h.data() + 32, 6);
  put_u16(h.data() + 34, 24);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, 0);
  return h;
}

std::int32_t take_sample_value(float x) {
  // Must come first: std::clamp lets NaN through, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  const double scaled = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 8388607.0;
  // 0.5 scales to 4194303.5 and becomes 4194304; -0.5 mirrors it to -4194304, so rounding adds no
  // offset.
  const double rounded = scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5);
  return static_cast<std::int32_t>(std::clamp(rounded, -8388608.0, 8388607.0));
}

StemWriterResult recording_writer_thread(const fs::path& path, StemReceiver receiver,
                                         std::shared_ptr<std::atomic<bool>> stop, std::uint32_t rate) {
  StemWriterResult result;
  result.kind = StemWriterResult::Kind::Error;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    result.error = core::os_error_text(errno);
    return result;
  }
  TakeWavWriter writer(fd);
  auto fail = [&](const std::string& e) {
    result.kind = StemWriterResult::Kind::Error;
    result.error = e;
    result.disk_full = writer.write_errno() == ENOSPC || writer.write_errno() == EDQUOT;
    result.outcome = writer.outcome();
    // Replaces the running count, which may include frames lost with the buffer, by what the file
    // really holds.
    result.outcome.frames = writer.keep_whole_frames();
    // Keeps the index inside the shortened file: with 500 frames kept and 620 last audible, it
    // becomes 499; with none kept it is cleared.
    if (result.outcome.last_audible_frame && *result.outcome.last_audible_frame >= result.outcome.frames)
      result.outcome.last_audible_frame = result.outcome.frames > 0 ? std::optional<std::uint32_t>(result.outcome.frames - 1)
                                                                     : std::nullopt;
    return result;
  };
  if (auto r = writer.append_raw(take_wav_header(rate)); !r) return fail(r.error());
  // The header reaches the file at once, so even a take killed in its first second leaves one.
  if (auto r = writer.flush(); !r) return fail(r.error());
  StemMessage m;
  for (;;) {
    const auto got = receiver.recv_timeout(m, kReceiveTimeout);
    if (got == StemReceiver::Recv::Message) {
      auto r = m.kind == StemMessage::Kind::Frame ? writer.frame(m.left, m.right) : writer.silence(m.frames);
      if (!r) return fail(r.error());
    } else if (got == StemReceiver::Recv::Timeout) {
      // The flag is looked at only after a timeout, so messages already queued are still written
      // before the writer stops.
      if (stop && stop->load()) break;
    } else {
      break;
    }
  }
  // Gap frames still counted on the channel, with no message having delivered them, are added as
  // silence so the stem keeps its full length.
  const std::uint32_t pending = receiver.channel() ? receiver.channel()->pending.load() : 0;
  if (auto r = writer.silence(pending); !r) return fail(r.error());
  auto outcome = writer.finish();
  if (!outcome) return fail(outcome.error());
  result.kind = StemWriterResult::Kind::Done;
  result.outcome = *outcome;
  return result;
}

StemWriterResult StemWriterHandle::join() {
  // The slot has no lock of its own; waiting for the thread first is what makes reading it sound.
  if (thread.joinable()) thread.join();
  return result ? *result : StemWriterResult{};
}

core::Result<StemWriterHandle> start_stem_writer(const std::string& stem, const fs::path& path, StemReceiver receiver,
                                                 std::shared_ptr<std::atomic<bool>> stop, std::uint32_t rate,
                                                 StemWriterFailed on_failed) {
  auto slot = std::make_shared<StemWriterResult>();  // Panicked until the body stores its result
  // Captures of a non-mutable lambda are const, so the receiver sits behind a pointer to let the
  // body move it out.
  auto shared_receiver = std::make_shared<StemReceiver>(std::move(receiver));
  auto t = core::spawn_thread({fmt::format("rec-{}", stem), 0}, [slot, shared_receiver, path, stop, rate,
                                                                 on_failed = std::move(on_failed)] {
    try {
      *slot = recording_writer_thread(path, std::move(*shared_receiver), stop, rate);
    } catch (...) {
      slot->kind = StemWriterResult::Kind::Panicked;
    }
    // Runs before the thread ends, so a joiner waits for it too: the callback must not need a lock
    // that is held across the join. A panicked writer does not trigger it.
    if (slot->kind == StemWriterResult::Kind::Error && on_failed) {
      try {
        on_failed(*slot);
      } catch (...) {
      }
    }
  });
  if (!t) return core::err(t.error());
  return StemWriterHandle{std::move(*t), slot};
}

core::Result<std::uint32_t> repair_wav_header(const fs::path& path) {
  // O_NONBLOCK: a FIFO in its place must not hold the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return core::err(core::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return core::err(core::os_error_text(e));
  }
  // Only a file of the take's own is changed: a hard link shares its data with a file elsewhere.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::err("not a regular file");
  }
  if (st.st_nlink != 1) {
    ::close(fd);
    return core::err(fmt::format("the file has {} links; left as it is", st.st_nlink));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < kTakeWavHeaderBytes) {
    ::close(fd);
    return core::err("no WAV header to repair");
  }
  // The old size fields are not consulted, only the length; exactly 44 bytes gives a valid file of
  // 0 frames.
  const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>((length - 44) / 6, kMaxTakeFrames));
  core::Result<void> r;
  if (::ftruncate(fd, static_cast<off_t>(44 + std::uint64_t{frames} * 6)) != 0) r = core::err(core::os_error_text(errno));
  if (r) r = write_sizes(fd, frames);
  ::close(fd);
  if (!r) return core::err(r.error());
  return frames;
}

void repair_partial_wav(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link still reaches the refusal and its warning, while
  // a missing file returns silently.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  auto r = repair_wav_header(path);
  if (r) core::log::warn(kSessionLog, "[rec] repaired partial {}: {} frames", vfs::quoted_form(path), *r);
  else core::log::warn(kSessionLog, "[rec] could not repair partial {}: {}", vfs::quoted_form(path), r.error());
}

}  // namespace velmora::audio
