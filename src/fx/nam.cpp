/*
 * Runs a loaded amp model over interleaved stereo blocks and works out the gains that go with it.
 * Each frame is folded to mono, scaled and run through the current model, and through the previous
 * one while a crossfade lasts; the blend then loses its DC and goes to both channels. set_model
 * restarts that crossfade, and prepare has to size the work buffers before process has any effect.
 * The free functions supply trims and gains by file name or by measuring loudness, and a
 * mutex-guarded map keeps measured gains.
 */
#include "fx/nam.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include "platform/fft.hpp"

namespace velmora::fx {

// Buffers grow but do not shrink, and all four get the same minimum, because process takes the
// size of cur_in as the capacity of every one.
void NamSlot::prepare(std::size_t max_frames) {
  for (auto* v : {&cur_in, &cur_out, &prev_out, &prev_in})
    if (v->size() < max_frames) v->resize(max_frames, 0.0f);
}

void NamSlot::process(float* block, std::size_t n) {
  // n counts floats, not frames, so an odd last float is left untouched.
  if (!current || n < 2) return;
  std::size_t frames = n / 2;
  std::size_t cap = cur_in.size();
  // With no capacity each piece would be zero frames long and the loop below would not end.
  if (cap == 0) return;
  while (frames > 0) {
    std::size_t piece = std::min(frames, cap);
    process_piece(block, piece);
    block += 2 * piece;
    frames -= piece;
  }
}

void NamSlot::process_piece(float* block, std::size_t n) {
  input_ramp.retarget(input_gain);
  // Decided once per piece: a fade that ends inside a piece still runs both models to its end.
  // With 512-frame pieces and a length of 4800, the tenth piece starts at 4608, and its last 320
  // frames have weight 1.
  const bool xfading = xfade_pos < xfade_len;
  for (std::size_t j = 0; j < n; ++j) {
    float g = input_ramp.advance();
    input_ramp.snap = 0;
    // Both models share the drive, but each gets its own trim, so the outgoing model keeps the
    // input level it was loaded with.
    float m = (block[2 * j] + block[2 * j + 1]) * 0.5f * g;
    cur_in[j] = m * input_trim;
    if (xfading) prev_in[j] = m * prev_input_trim;
    // The flag is only raised here, so it stays set across blocks until a caller clears it.
    if (std::fabs(cur_in[j]) > 1.0f) clip = true;
  }
  current->process(std::span<const float>(cur_in.data(), n), std::span<float>(cur_out.data(), n));
  if (xfading) {
    // With no previous model the old side is silence, so a first model fades in from zero.
    if (previous) previous->process(std::span<const float>(prev_in.data(), n), std::span<float>(prev_out.data(), n));
    else std::fill(prev_out.begin(), prev_out.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  }
  output_ramp.retarget(output_gain);
  const float len = static_cast<float>(std::max<std::uint64_t>(xfade_len, 1));
  for (std::size_t j = 0; j < n; ++j) {
    float y = cur_out[j] * output_ramp.advance();
    output_ramp.snap = 0;
    if (xfading) {
      // Linear weight of the new model: position 2400 of 4800 gives 0.5.
      float h = std::min(static_cast<float>(xfade_pos + j) / len, 1.0f);
      y = y * h + prev_out[j] * prev_output_gain * (1.0f - h);
    }
    // The DC blocker follows the blend, so an offset that differs between the two models is
    // removed too. A constant 0.5 comes out as 0.5, then shrinks by dc_coeff each frame.
    float z = dc_coeff * dc_y1 + (y - dc_x1);
    dc_x1 = y;
    dc_y1 = z;
    block[2 * j] = z;
    block[2 * j + 1] = z;
  }
  // Stops the feedback from decaying into denormal numbers, which can be slow to compute, during
  // silence.
  if (std::fabs(dc_y1) < 1e-15f) dc_y1 = 0.0f;
  if (xfading) xfade_pos = std::min<std::uint64_t>(xfade_pos + n, xfade_len);
}

// The current model becomes the previous one, and the older previous one is handed back. Loading
// during a fade therefore drops the model that was fading out at once and starts a new fade from
// the other.
NamModelPtr NamSlot::set_model(NamModelPtr model, float trim_db, std::optional<float> gain) {
  // Limits the trim to -60..0 dB, so -80 gives 0.001; NaN or infinity means no trim.
  float trim = std::isfinite(trim_db) ? std::pow(10.0f, std::min(std::max(trim_db, -60.0f), 0.0f) / 20.0f) : 1.0f;
  float out = 1.0f;
  if (gain && std::isfinite(*gain) && *gain > 0.0f) out = std::clamp(*gain, 0.001f, 1000.0f);
  // Must be read before output_gain is overwritten below, since the outgoing model fades out at
  // its own gain.
  prev_output_gain = current ? output_gain : 0.0f;
  prev_input_trim = input_trim;
  input_trim = trim;
  NamModelPtr dropped = std::move(previous);
  previous = std::move(current);
  current = std::move(model);
  output_gain = out;
  // The ramp jumps to the new gain because the crossfade already smooths the change; ramping would
  // play the new model at the old one's gain.
  output_ramp.current = output_ramp.target = out;
  output_ramp.step = 0.0f;
  output_ramp.remaining = 0;
  float l = sample_rate * 100.0f * 0.001f;
  xfade_len = l >= 1.0f ? static_cast<std::uint64_t>(l) : 1;
  xfade_pos = 0;
  return dropped;
}

// Marks the fade as finished and empties both pointers, after which process leaves blocks
// unchanged.
std::pair<NamModelPtr, NamModelPtr> NamSlot::unload() {
  xfade_pos = xfade_len;
  return {std::move(current), std::move(previous)};
}

// Clears signal history only; gains, trims and the crossfade position stay, so a running fade
// carries on.
void NamSlot::reset() {
  if (current) current->reset();
  if (previous) previous->reset();
  std::fill(cur_out.begin(), cur_out.end(), 0.0f);
  std::fill(prev_out.begin(), prev_out.end(), 0.0f);
  dc_x1 = dc_y1 = 0.0f;
}

void NamSlot::set_sample_rate(float rate) {
  sample_rate = rate;
  // Gives about 0.99895 at 48 kHz. The upper limit keeps the feedback below 1, so it always
  // decays.
  dc_coeff = std::clamp(1.0f - 50.265484f / rate, 0.9f, 0.99999f);
  for (GainRamp* r : {&input_ramp, &output_ramp}) {
    r->length = ramp_length_for(rate);
    r->rest();
  }
  dc_x1 = dc_y1 = 0.0f;
  // Only the current model is prewarmed, because the fade is marked finished below and the
  // previous one is no longer heard.
  if (current) current->prewarm(2048);
  double l = std::trunc(0.1 * static_cast<double>(rate));
  xfade_len = l >= 1.0 ? static_cast<std::uint64_t>(l) : 1;
  xfade_pos = xfade_len;
}

float NamSlot::output_gain_db() const {
  return output_gain <= 0.00001f ? -80.0f : 20.0f * std::log10(output_gain);
}

std::optional<float> nam_builtin_output_gain_db(std::string_view name) {
  struct Entry {
    std::string_view name;
    float db;
  };
  static constexpr Entry kTable[] = {
      {"01_Clean.nam", 8.57f},          {"02_Clean_Vintage.nam", 25.96f}, {"03_Crunch_Vintage.nam", -5.59f},
      {"04_Crunch_Brit.nam", -5.47f},   {"05_Crunch_US.nam", -5.24f},     {"06_Rock_70s.nam", -5.04f},
      {"07_Rock_80s.nam", -7.95f},      {"08_Rock_90s.nam", -4.59f},      {"09_Metal_80s.nam", -7.49f},
      {"10_Metal_90s.nam", -5.80f},     {"11_Bass_Stack.nam", -2.30f},    {"12_Bass_Clean.nam", -7.38f},
      {"13_Bass_Crunch.nam", -10.0f},
  };
  for (const auto& e : kTable) {
    if (e.name != name) continue;
    // These two entries are lowered by a further 2 dB, so -7.49 is returned as -9.49.
    bool metal = name == "09_Metal_80s.nam" || name == "10_Metal_90s.nam";
    return metal ? e.db - 2.0f : e.db;
  }
  return std::nullopt;
}

float nam_default_input_trim_db(std::string_view name) {
  std::string lower(name);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("clean") != std::string::npos || lower.find("bass") != std::string::npos ? 0.0f : -24.0f;
}

double nam_loudness_48k(std::span<const float> stereo) {
  struct Df1 {
    double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double tick(double x) {
      double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      if (std::fabs(y) < 1e-30) y = 0;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  const Df1 s1{1.5351248595869702, -2.6916961894063807, 1.19839281085285, -1.6906592931824103, 0.7324807742158501};
  const Df1 s2{1.0, -2.0, 1.0, -1.99004745483395, 0.9900722503661801};
  // Each channel has its own filter pair, so their histories do not mix.
  Df1 f[2][2] = {{s1, s2}, {s1, s2}};
  std::size_t frames = stereo.size() / 2;
  double sum = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double p = 0;
    for (int c = 0; c < 2; ++c) {
      double y = f[c][1].tick(f[c][0].tick(stereo[2 * i + c]));
      p += y * y;
    }
    // The filters still run during the first 2400 frames, so their start-up transient stays out of
    // the mean.
    if (i >= 2400) {
      sum += p;
      ++k;
    }
  }
  // Covers signals too short to measure as well as near silence; nam_calibrate rejects this value
  // through its -110 limit.
  if (k == 0 || sum / static_cast<double>(k) <= 1e-12) return -120.0;
  return 10.0 * std::log10(sum / static_cast<double>(k)) - 0.691;
}

const std::vector<float>& nam_test_signal() {
  // Four plucked notes one second apart (the last rings 1.4 s), built from decaying harmonics and
  // quantised to 16 bits: a stand-in guitar phrase of the agreed length, rate and level (peak
  // 0.456, RMS -22.4 dBFS).
  static const std::vector<float> signal = [] {
    constexpr std::size_t kLen = 211200;
    constexpr double kRate = 48000.0;
    const double notes[4] = {82.41, 110.0, 146.83, 196.0};
    std::vector<double> v(kLen, 0.0);
    for (int nidx = 0; nidx < 4; ++nidx) {
      std::size_t start = static_cast<std::size_t>(nidx) * 48000;
      // Each note runs to the end of the buffer, so earlier notes ring on under later ones.
      for (std::size_t i = start; i < kLen; ++i) {
        double t = static_cast<double>(i - start) / kRate;
        double env = std::exp(-t * 3.37) * std::min(1.0, t * 400.0);  // decay sets the RMS level
        double s = 0;
        for (int h = 1; h <= 8; ++h)
          s += std::sin(2 * std::numbers::pi * notes[nidx] * h * t) * std::exp(-t * 0.8 * h) / h;
        v[i] += s * env;
      }
    }
    double peak = 0;
    for (double x : v) peak = std::max(peak, std::fabs(x));
    std::vector<float> out(kLen);
    for (std::size_t i = 0; i < kLen; ++i) {
      auto q = static_cast<std::int16_t>(std::lround(v[i] / peak * 0.456 * 32767.0));
      out[i] = static_cast<float>(q) / 32767.0f;
    }
    return out;
  }();
  return signal;
}

// Returns the loudness of the untrimmed signal minus that of the output, so the gain also makes up
// for the trim. A model that halves the signal gives about 6.02 dB. The signal must be at 48 kHz,
// the rate of the loudness filters.
std::optional<float> nam_calibrate(NamModel& model, std::span<const float> signal, float trim_db,
                                   std::span<const float> cab) {
  const std::size_t n = signal.size();
  const float trim = std::pow(10.0f, trim_db / 20.0f);
  std::vector<float> in(n), out(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) in[i] = signal[i] * trim;
  // Resetting before and after keeps old state out of the measurement and the test phrase out of
  // later use.
  model.reset();
  model.process(in, out);
  model.reset();
  if (!cab.empty()) {
    // The transform must hold the full linear convolution, or its tail would wrap onto the start.
    // 211200 samples plus a one-sample cabinet need 262144.
    std::size_t N = 1;
    while (N < cab.size() + n) N <<= 1;
    auto fft = platform::fft::RealFft::create(N);
    if (fft) {
      std::vector<std::complex<float>> a(N / 2 + 1), b(N / 2 + 1);
      std::vector<float> t(N, 0.0f);
      std::copy(out.begin(), out.end(), t.begin());
      fft->forward(t.data(), a.data());
      std::fill(t.begin(), t.end(), 0.0f);
      std::copy(cab.begin(), cab.end(), t.begin());
      fft->forward(t.data(), b.data());
      for (std::size_t j = 0; j < a.size(); ++j) a[j] *= b[j];
      a.front().imag(0.0f);
      a.back().imag(0.0f);
      fft->inverse(a.data(), t.data());
      const float inv = 1.0f / static_cast<float>(N);
      // Undoes the transform's scaling by N and lowers the cabinet result by 10 dB.
      for (std::size_t i = 0; i < n; ++i) out[i] = t[i] * inv * 0.31622776f;
    }
  }
  std::vector<float> st(2 * n);
  for (std::size_t i = 0; i < n; ++i) st[2 * i] = st[2 * i + 1] = signal[i];
  double lin = nam_loudness_48k(st);
  for (std::size_t i = 0; i < n; ++i) st[2 * i] = st[2 * i + 1] = out[i];
  double lout = nam_loudness_48k(st);
  double d = lin - lout;
  // Written as a negated comparison so that a NaN loudness is rejected as well.
  if (!std::isfinite(d) || !(lout > -110.0)) return std::nullopt;
  return static_cast<float>(std::clamp(d, -60.0, 60.0));
}

namespace {
// Function-local statics are built on first use, so callers do not depend on static initialisation
// order.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, float>& cache_map() {
  static std::map<std::string, float> m;
  return m;
}
}  // namespace

std::optional<float> nam_cache_lookup(const std::string& path) {
  std::lock_guard lock(cache_mutex());
  auto it = cache_map().find(path);
  if (it == cache_map().end()) return std::nullopt;
  return it->second;
}

void nam_cache_store(const std::string& path, float db) {
  std::lock_guard lock(cache_mutex());
  cache_map()[path] = db;
}

}  // namespace velmora::fx
