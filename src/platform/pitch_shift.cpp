/*
 * Shifts the pitch of an interleaved float buffer and stretches it to the output's frame count
 * with Rubber Band's offline engine. The input goes through the engine twice in blocks, first to
 * be studied and then to be processed, and a drain step after each processing call interleaves
 * what is ready into the output. A running count of written frames places the next frame, stops at
 * the end of the output and marks where the closing silence begins.
 */
#include "platform/pitch_shift.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include <rubberband/RubberBandStretcher.h>

namespace velmora::platform::pitch_shift {
namespace {

constexpr std::size_t kBlockFrames = 4096;

class OfflineShifter final : public PitchShifter {
 public:
  std::string_view backend_name() const override { return "rubberband-r3"; }

  bool process(std::span<const float> input, std::span<float> output, std::uint32_t channels,
               std::uint32_t sample_rate, double semitones) override {
    // The channel test comes first because the remainders after it divide by that count. Samples
    // that form no whole number of frames are refused, such as 101 samples for 2 channels.
    if (channels == 0 || sample_rate == 0 || input.size() % channels != 0 || output.size() % channels != 0) {
      return false;
    }
    const std::size_t in_frames = input.size() / channels;
    const std::size_t out_frames = output.size() / channels;
    if (in_frames == 0 || out_frames == 0 || !std::isfinite(semitones)) return false;
    try {
      using RB = RubberBand::RubberBandStretcher;
      RB rb(sample_rate, channels, RB::OptionProcessOffline | RB::OptionEngineFiner);
      rb.setTimeRatio(static_cast<double>(out_frames) / static_cast<double>(in_frames));
      // Twelve semitones double the frequency: 12 gives 2.0, -12 gives 0.5 and 7 gives about
      // 1.498.
      rb.setPitchScale(std::pow(2.0, semitones / 12.0));
      rb.setExpectedInputDuration(in_frames);
      rb.setMaxProcessSize(kBlockFrames);

      std::vector<std::vector<float>> planes(channels, std::vector<float>(kBlockFrames));
      std::vector<const float*> in_ptrs(channels);
      auto feed = [&](bool study) {
        for (std::size_t pos = 0; pos < in_frames;) {
          const std::size_t n = std::min(kBlockFrames, in_frames - pos);
          for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < n; ++i) planes[c][i] = input[(pos + i) * channels + c];
            in_ptrs[c] = planes[c].data();
          }
          pos += n;
          // Only the block that reaches the end is marked final: 10000 frames go in as 4096, 4096
          // and 1808, and the third carries the flag.
          const bool last = pos >= in_frames;
          if (study) {
            rb.study(in_ptrs.data(), n, last);
          } else {
            rb.process(in_ptrs.data(), n, last);
            drain(rb, output, channels, out_frames);
          }
        }
      };
      written_ = 0;
      feed(true);
      feed(false);
      while (rb.available() > 0) drain(rb, output, channels, out_frames);
      // The engine's output length can differ from the request by a few frames: pad with silence.
      std::fill(output.begin() + static_cast<std::ptrdiff_t>(written_ * channels), output.end(), 0.0f);
      // No frame at all counts as failure, even though the output now holds silence.
      return written_ > 0;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  void drain(RubberBand::RubberBandStretcher& rb, std::span<float> output, std::uint32_t channels,
             std::size_t out_frames) {
    int avail = rb.available();
    std::vector<std::vector<float>> buf(channels);
    std::vector<float*> ptrs(channels);
    while (avail > 0) {
      const std::size_t n = static_cast<std::size_t>(avail);
      for (std::uint32_t c = 0; c < channels; ++c) {
        buf[c].resize(n);
        ptrs[c] = buf[c].data();
      }
      const std::size_t got = rb.retrieve(ptrs.data(), n);
      // Frames past the end of the output are retrieved but dropped, so the count never exceeds
      // out_frames.
      for (std::size_t i = 0; i < got && written_ < out_frames; ++i, ++written_) {
        for (std::uint32_t c = 0; c < channels; ++c) output[written_ * channels + c] = buf[c][i];
      }
      if (got == 0) break;
      avail = rb.available();
    }
  }

  std::size_t written_ = 0;
};

}  // namespace

std::unique_ptr<PitchShifter> make_offline_shifter() { return std::make_unique<OfflineShifter>(); }

}  // namespace velmora::platform::pitch_shift
