#pragma once
// Module 3: the amp model slot. Runs the loaded model on the mono sum, with an input trim chosen
// at load time, a ramped drive, a ramped output gain set by loading, a 100 ms crossfade from the
// previous model and an 8 Hz DC blocker. Without a model the block passes unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fx/gain_ramp.hpp"
#include "nam_inference/nam_model.hpp"

namespace velmora::fx {

using nam_inference::NamModel;
using nam_inference::NamModelPtr;

struct NamSlot {
  std::vector<float> cur_in, cur_out, prev_out, prev_in;
  GainRamp input_ramp{1.0f};
  GainRamp output_ramp{1.0f};
  NamModelPtr current;
  NamModelPtr previous;
  std::uint64_t xfade_pos = 4800;
  std::uint64_t xfade_len = 4800;
  float sample_rate = 48000.0f;
  float prev_output_gain = 0.0f;
  float input_trim = 1.0f;
  float prev_input_trim = 1.0f;
  float input_gain = 1.0f;
  float output_gain = 1.0f;
  float dc_x1 = 0.0f, dc_y1 = 0.0f;
  float dc_coeff = 1.0f - 50.265484f / 48000.0f;
  bool clip = false;

  /// Sizes the work buffers for `max_frames` (allocates; off the audio thread).
  void prepare(std::size_t max_frames);
  /// Blocks longer than the prepared size are processed in prepared-size pieces.
  void process(float* block, std::size_t n);
  /// Installs a model (built and prewarmed beforehand); the model that falls out of the slot is
  /// returned so the caller frees it after the lock.
  NamModelPtr set_model(NamModelPtr model, float trim_db, std::optional<float> calibrated_gain);
  /// Releases both models into the returned pair (freed by the caller after the lock).
  std::pair<NamModelPtr, NamModelPtr> unload();
  void reset();
  void set_sample_rate(float rate);
  float output_gain_db() const;

 private:
  void process_piece(float* block, std::size_t frames);
};

/// The output gain of a built-in model by exact file name (dB), if it is one.
std::optional<float> nam_builtin_output_gain_db(std::string_view file_name);
/// 0 dB for names containing "clean" or "bass" (any letter case), else -24 dB.
float nam_default_input_trim_db(std::string_view file_name);
/// Ungated K-weighted loudness of an interleaved stereo block at 48 kHz (first 50 ms skipped).
double nam_loudness_48k(std::span<const float> stereo);
/// The built-in 4.4 s test phrase at 48 kHz (211,200 mono samples).
const std::vector<float>& nam_test_signal();
/// Offline loudness calibration: the gain in dB that makes the model (and the optional cabinet)
/// as loud as the test signal, or no value when the model's output is too quiet or non-finite.
std::optional<float> nam_calibrate(NamModel& model, std::span<const float> signal, float trim_db,
                                   std::span<const float> cabinet);

/// The process-wide cache of calibrated gains, by path text (own lock).
std::optional<float> nam_cache_lookup(const std::string& path);
void nam_cache_store(const std::string& path, float db);

}  // namespace velmora::fx
