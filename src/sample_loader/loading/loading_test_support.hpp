/*
 * Fixtures for tests that need real files and log output. TempDir gives a test its own folder, and
 * the writers put text or encoded audio into it, creating parent folders on the way. The tone and
 * interleaving helpers build the float samples that write_audio encodes. capture() hands out one
 * logger per process, so lines from an earlier test stay in it until take() is called.
 */
#pragma once
// Test helpers: a process-wide log capture, temporary folders and audio fixtures written with
// libsndfile.
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace velmora::sample_loader::loading::testing_support {

namespace fs = std::filesystem;

// Records may arrive from several threads, so appending and taking share one mutex, and take()
// swaps the list out in a single locked step without losing lines logged meanwhile.
class CaptureLogger final : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard g(mutex_);
    lines_.push_back(std::string(core::log::level_word(r.level)) + " " + std::string(r.target) + ": " +
                     std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard g(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// The capture logger, installed on first use; `take()` returns and clears the lines so far.
inline CaptureLogger& capture() {
  static CaptureLogger* logger = [] {
    auto l = std::make_unique<CaptureLogger>();
    // The raw pointer is read before the move, because ownership passes to the log module and l is
    // empty afterwards.
    auto* raw = l.get();
    core::log::set_max_level(core::log::Level::Trace);
    if (!core::log::set_logger(std::move(l))) return static_cast<CaptureLogger*>(nullptr);
    return raw;
  }();
  return *logger;
}

/// Lines that contain `needle`.
inline std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

/// A fresh folder under the temp dir, removed at destruction.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id separates test binaries running at once, and the counter separates several
    // folders within one test.
    path_ = fs::temp_directory_path() /
            ("h-load-" + std::string(info ? info->name() : "x") + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter++));
    // A folder left behind under the same name would otherwise leak old files into this test.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload is used because an exception leaving a destructor would end the
    // process.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(p, std::ios::binary) << text;
}

/// Writes interleaved float frames with the given container/sub-format; true on success.
inline bool write_audio(const fs::path& p, int format, int channels, int rate, const std::vector<float>& interleaved) {
  fs::create_directories(p.parent_path());
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // libsndfile counts frames here, not single values: 10 interleaved values in 2 channels are 5
  // frames.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
  const sf_count_t n = sf_writef_float(f, interleaved.data(), frames);
  sf_close(f);
  return n == frames;
}

inline std::vector<float> sine(std::size_t frames, double hz, int rate, float amp = 0.5f) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) v[i] = amp * static_cast<float>(std::sin(2.0 * M_PI * hz * i / rate));
  return v;
}

// The length follows l, so r must hold at least as many values: {1, 2} and {3, 4} become {1, 3, 2,
// 4}.
inline std::vector<float> interleave(const std::vector<float>& l, const std::vector<float>& r) {
  std::vector<float> out(l.size() * 2);
  for (std::size_t i = 0; i < l.size(); ++i) out[2 * i] = l[i], out[2 * i + 1] = r[i];
  return out;
}

/// A mono 16-bit WAV of `frames` frames of a 220 Hz tone.
inline fs::path write_wav(const fs::path& p, std::size_t frames, int rate = 48000) {
  EXPECT_TRUE(write_audio(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate, sine(frames, 220.0, rate)));
  return p;
}

}  // namespace velmora::sample_loader::loading::testing_support
