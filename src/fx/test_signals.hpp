#pragma once
// Deterministic signals shared by the effects tests (header only; not part of the library).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <numbers>
#include <vector>

namespace velmora::fx::testing {

/// Interleaved stereo sine, both channels equal unless `right_amp` is given.
inline std::vector<float> stereo_sine(double freq, double rate, std::size_t frames, double amp = 1.0,
                                      double right_amp = -1.0) {
  if (right_amp < 0) right_amp = amp;
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double s = std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate);
    v[2 * i] = static_cast<float>(amp * s);
    v[2 * i + 1] = static_cast<float>(right_amp * s);
  }
  return v;
}

/// Small xorshift generator: uniform values in [-1, 1).
struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  explicit Rng(std::uint64_t seed = 1) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  double next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
  }
};

/// Pink noise (Kellet's economy filter over white noise), interleaved stereo, independent channels.
inline std::vector<float> pink_noise(std::size_t frames, double amp, std::uint64_t seed = 7) {
  std::vector<float> v(frames * 2);
  for (int ch = 0; ch < 2; ++ch) {
    Rng rng(seed + ch);
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      double w = rng.next();
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      v[2 * i + ch] = static_cast<float>(amp * 0.2 * (b0 + b1 + b2 + w * 0.1848));
    }
  }
  return v;
}

/// Peak of |x| over an interleaved range of samples.
inline float peak_of(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  float p = 0;
  for (std::size_t i = from; i < v.size() && i < to; ++i) p = std::max(p, std::fabs(v[i]));
  return p;
}

/// RMS of the even (channel 0) or odd (channel 1) samples from frame `from` on.
inline double rms_channel(const std::vector<float>& v, int ch, std::size_t from_frame = 0) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = from_frame; 2 * i + ch < v.size(); ++i, ++n) s += double(v[2 * i + ch]) * v[2 * i + ch];
  return n ? std::sqrt(s / n) : 0.0;
}

inline double db(double lin) { return 20.0 * std::log10(lin); }

/// The input of the recorded-output tests: two tones and noise per channel in bursts that switch
/// between loud and quiet every 3000 frames, so the dynamics stages move (interleaved stereo).
inline std::vector<float> reference_stimulus(std::size_t frames) {
  std::vector<float> v(2 * frames);
  std::uint64_t s = 0x2545F4914F6CDD1DULL;
  auto noise = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
  };
  const double pi2 = 2.0 * 3.141592653589793;
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / 48000.0;
    const double gate = (f / 3000) % 2 == 0 ? 1.0 : 0.05;
    const double l = 0.3 * std::sin(pi2 * 220.0 * t) + 0.2 * std::sin(pi2 * 1375.0 * t) + 0.15 * noise();
    const double r = 0.3 * std::sin(pi2 * 330.0 * t) + 0.2 * std::sin(pi2 * 2750.0 * t) + 0.15 * noise();
    v[2 * f] = static_cast<float>(gate * l);
    v[2 * f + 1] = static_cast<float>(gate * r);
  }
  return v;
}

/// A file of raw little-endian 32-bit floats (empty when it cannot be read).
inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<float> v(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return in ? v : std::vector<float>{};
}

/// Interleaved frames [from, to) of a block, for comparing a recording's excerpts.
inline std::vector<float> frames_of(const std::vector<float>& v, std::size_t from, std::size_t to) {
  return std::vector<float>(v.begin() + 2 * from, v.begin() + 2 * to);
}

/// Largest |a[i] - b[i]| (infinite when the sizes differ or a sample is not finite).
inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(double(a[i]) - double(b[i]));
    if (!(d <= worst)) worst = std::isfinite(d) ? d : INFINITY;
  }
  return worst;
}

}  // namespace velmora::fx::testing
