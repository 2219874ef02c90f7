/*
 * Measures K-weighted loudness for two purposes. ModuleMeter compares the level entering and
 * leaving a module: arm it, then call measure_input and capture_step for each block until the
 * result is no longer Pending. LufsMeter keeps the weighted power of the last 3 seconds in a ring
 * split into chunks with their own sums, so a reading adds up chunk sums instead of the whole
 * ring. Both take their coefficients from KWeightFilter::design and convert mean power as 10
 * log10(mean) - 0.691.
 */
#include "fx/lufs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::fx {

void KWeightFilter::design(float rate) {
  sample_rate = rate;
  // The floor of 1 keeps a zero or negative rate from dividing by zero.
  double fs = std::max(static_cast<double>(rate), 1.0);
  {
    double K = std::tan(std::numbers::pi * 1681.974450955533 / fs);
    const double Vh = 1.5848647011308556, Vb = 1.2587209302325617, Q = 0.7071752369554196;
    double a0 = 1.0 + K / Q + K * K;
    KSection s;
    // These terms give a gain of 1 at DC and Vh, about +4 dB, at the top of the band.
    s.b0 = (Vh + Vb * K / Q + K * K) / a0;
    s.b1 = 2.0 * (K * K - Vh) / a0;
    s.b2 = (Vh - Vb * K / Q + K * K) / a0;
    s.a1 = 2.0 * (K * K - 1.0) / a0;
    s.a2 = (1.0 - K / Q + K * K) / a0;
    shelf_l = shelf_r = s;
  }
  {
    double K = std::tan(std::numbers::pi * 38.13547087602444 / fs);
    const double Q = 0.5003270373238773;
    double a0 = 1.0 + K / Q + K * K;
    KSection s;
    // The numerator is left undivided by a0, so the passband gain is a0 itself, about 1.005 at 48
    // kHz. Normalizing it would shift every reading slightly.
    s.b0 = 1.0;
    s.b1 = -2.0;
    s.b2 = 1.0;
    s.a1 = 2.0 * (K * K - 1.0) / a0;
    s.a2 = (1.0 - K / Q + K * K) / a0;
    hp_l = hp_r = s;
  }
  clear_state();
}

void KWeightFilter::clear_state() {
  shelf_l.clear_state();
  shelf_r.clear_state();
  hp_l.clear_state();
  hp_r.clear_state();
}

// Advances the filter histories, so each block must pass through exactly once and in order.
double KWeightFilter::block_power(const float* block, std::size_t n) {
  std::size_t frames = n / 2;
  double sum = 0.0;
  for (std::size_t f = 0; f < frames; ++f) sum += frame_power(block[2 * f], block[2 * f + 1]);
  return sum;
}

// Also abandons a capture in progress, since its sums belong to the old rate.
void ModuleMeter::set_sample_rate(float rate) {
  sample_rate = rate;
  in_filter.design(rate);
  out_filter.design(rate);
  armed = 0;
  gate = 2;
}

void ModuleMeter::arm() {
  armed = 1;
  gate = 2;
  in_filter.clear_state();
  out_filter.clear_state();
  frames_seen = frames_counted = 0;
  in_sum = out_sum = 0.0;
}

void ModuleMeter::measure_input(const float* block, std::size_t n) {
  std::size_t frames = n / 2;
  if (armed == 0 || frames == 0) return;
  in_power = in_filter.block_power(block, n);
  in_frames = frames;
  double mean = in_power / static_cast<double>(frames);
  // The first test keeps log10 away from zero; the second admits blocks above roughly -70 LUFS.
  // The verdict holds for one block only.
  gate = (mean > 1e-12 && 10.0 * std::log10(mean) - 0.691 > -69.99999618530273) ? 1 : 0;
}

CaptureStep ModuleMeter::capture_step(const float* block, std::size_t n) {
  CaptureStep r;
  if (armed != 1) return r;
  // Runs even during the skip and for gated blocks, so the filter has settled by the time its
  // power counts.
  double out = out_filter.block_power(block, n);
  std::uint64_t frames = n / 2;
  auto frames_of = [](float v) -> std::uint64_t { return v > 0.0f ? static_cast<std::uint64_t>(v) : 0; };
  std::uint64_t skip = frames_of(30.0f * sample_rate * 0.001f);
  std::uint64_t window = frames_of(400.0f * sample_rate * 0.001f);
  // A block that starts inside the skip is left out whole. Input and output are summed over the
  // same blocks, so their difference reflects the module's gain and not the gating.
  if (frames_seen >= skip && gate == 1) {
    in_sum += in_power;
    out_sum += out;
    frames_counted += frames;
  }
  // Spends the verdict: without a new measure_input the next block is not counted.
  gate = 2;
  frames_seen += frames;
  if (frames_seen < skip + window) return r;
  // The capture ends here whether it fails or succeeds; another one needs arm.
  armed = 0;
  r.kind = CaptureStep::Kind::Failed;
  // At least half the window must have passed the gate, which is 9600 of 19200 frames at 48 kHz.
  if (static_cast<double>(window) * 0.5 > static_cast<double>(frames_counted)) return r;
  if (out_sum <= 1e-12) return r;
  auto level = [&](double s) -> float {
    double m = s / static_cast<double>(frames_counted);
    return m <= 1e-12 ? -120.0f : static_cast<float>(10.0 * std::log10(m) - 0.691);
  };
  float d = std::clamp(level(in_sum) - level(out_sum), -24.0f, 24.0f);
  // The clamp already bounds infinities, so this catches NaN.
  if (!std::isfinite(d)) return r;
  r.kind = CaptureStep::Kind::Done;
  r.db = d;
  return r;
}

LufsMeter::LufsMeter(float rate) : rate_(rate) {
  double len = std::round(3.0 * static_cast<double>(rate));
  // Falls back to a single slot when the rate gives no usable length, so the ring is never empty.
  ring_.assign(len >= 1.0 && std::isfinite(len) ? static_cast<std::size_t>(len) : 1, 0.0);
  // Rounded up so that 64 chunks cover the ring: 144000 frames give chunks of 2250, while 132300
  // give 2068 with a shorter last one.
  chunk_len_ = (ring_.size() + kChunks - 1) / kChunks;
  chunk_sums_.assign(kChunks, 0.0);
  chunk_ = 0;
  chunk_end_ = std::min(chunk_len_, ring_.size());
  KWeightFilter k;
  k.design(rate);
  auto to_biquad = [](const KSection& s) {
    Biquad b;
    b.b0 = s.b0;
    b.b1 = s.b1;
    b.b2 = s.b2;
    b.a1 = s.a1;
    b.a2 = s.a2;
    return b;
  };
  shelf_l_ = shelf_r_ = to_biquad(k.shelf_l);
  hp_l_ = hp_r_ = to_biquad(k.hp_l);
}

void LufsMeter::push(const float* block, std::size_t n) {
  const std::size_t len = ring_.size();
  if (len == 0) return;
  std::size_t frames = n / 2;
  for (std::size_t f = 0; f < frames; ++f) {
    double yl = hp_l_.tick(shelf_l_.tick(block[2 * f]));
    double yr = hp_r_.tick(shelf_r_.tick(block[2 * f + 1]));
    double p = yl * yl + yr * yr;
    double& cs = chunk_sums_[chunk_];
    // The slot still holds the power from one window ago, or zero on the first pass, so it must be
    // subtracted before it is overwritten.
    cs += p - ring_[write_index_];
    // Rounding in the running sum can dip below zero, which a power sum cannot.
    if (cs <= 0.0) cs = 0.0;
    ring_[write_index_] = p;
    if (++write_index_ == chunk_end_) {
      // Leaving the chunk: its sum is taken afresh, which drops the running sum's drift.
      double s = 0.0;
      for (std::size_t i = chunk_ * chunk_len_; i < chunk_end_; ++i) s += ring_[i];
      cs = s;
      if (write_index_ == len) write_index_ = 0;
      chunk_ = write_index_ / chunk_len_;
      chunk_end_ = std::min(write_index_ + chunk_len_, len);
    }
    if (filled_ < len) ++filled_;
  }
}

void LufsMeter::reset() {
  // push subtracts old slot values, so the ring has to be zeroed together with the chunk sums.
  std::fill(ring_.begin(), ring_.end(), 0.0);
  std::fill(chunk_sums_.begin(), chunk_sums_.end(), 0.0);
  for (Biquad* b : {&shelf_l_, &shelf_r_, &hp_l_, &hp_r_}) b->clear_state();
  filled_ = 0;
  write_index_ = 0;
  chunk_ = 0;
  chunk_end_ = std::min(chunk_len_, ring_.size());
}

std::optional<float> LufsMeter::short_term() const {
  const std::size_t len = ring_.size();
  // A partly filled window would average in empty slots and read too low.
  if (len == 0 || filled_ < len) return std::nullopt;
  double sum = 0.0;
  for (double cs : chunk_sums_) sum += cs;
  double mean = sum / static_cast<double>(len);
  if (mean <= 0.0) return -120.0f;
  return static_cast<float>(10.0 * std::log10(mean) - 0.691);
}

}  // namespace velmora::fx
