/*
 * Cuts each impulse into partitions of B samples, keeps their spectra, and convolves by
 * multiplying them with the spectra of recent input blocks. A block passes through a transform of
 * 2B points: the first half plus the stored tail becomes output, the second half becomes the next
 * tail. Until build has succeeded, process gives silence. Between two blocks precompute_to may sum
 * older partitions early; run_channel adds the remaining ones and the newest block. Both channels
 * share pos_ and next_k_, so these move on only after both have run.
 */
#include "fx/fft_convolver.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "fx/kernels.hpp"

namespace velmora::fx {

void FftConvolver::clear() {
  fft_.reset();
  for (int c = 0; c < 2; ++c) {
    imp_re_[c] = {};
    imp_im_[c] = {};
    hist_re_[c] = {};
    hist_im_[c] = {};
    tail_[c] = {};
  }
  acc_re_ = {};
  acc_im_ = {};
  block_ = parts_ = pos_ = 0;
  next_k_ = 1;
}

void FftConvolver::build(std::span<const float> left, std::span<const float> right, std::size_t block) {
  clear();
  const std::size_t L = std::min(left.size(), right.size());
  if (right.empty() || L == 0 || block == 0) return;
  auto fft = platform::fft::RealFft::create(2 * block);
  if (!fft) {
    core::log::error("velmora::fx", "[fx] FFT plan failed: {}", fft.error());
    return;
  }
  fft_ = std::make_unique<platform::fft::RealFft>(std::move(*fft));
  const std::size_t N = 2 * block, K = block + 1;
  // Rounds up, so a short last partition is kept and padded with zeros: L = 203 and B = 64 give
  // 266 / 64 = 4 partitions, the last holding 11 samples.
  const std::size_t P = (block + L - 1) / block;
  // run_channel applies no scaling after its inverse transform, so the whole 1/N factor is folded
  // into the impulse spectra here.
  const float scale = 1.0f / static_cast<float>(N);
  std::span<const float> src[2] = {left.first(L), right.first(L)};
  for (int c = 0; c < 2; ++c) {
    imp_re_[c].assign(P * K, 0.0f);
    imp_im_[c].assign(P * K, 0.0f);
    hist_re_[c].assign(P * K, 0.0f);
    hist_im_[c].assign(P * K, 0.0f);
    tail_[c].assign(block, 0.0f);
    for (std::size_t k = 0; k < P; ++k) {
      float* t = fft_->time_buffer();
      // The transform works in place, so the buffer still holds the previous result. The upper
      // half must be zero, or the circular convolution over 2B points would wrap into the output.
      std::fill(t, t + N, 0.0f);
      std::size_t from = k * block, to = std::min(from + block, L);
      std::copy(src[c].begin() + from, src[c].begin() + to, t);
      fft_->forward_in_place();
      const Cplx* s = fft_->spectrum_buffer();
      for (std::size_t j = 0; j < K; ++j) {
        imp_re_[c][k * K + j] = s[j].real() * scale;
        imp_im_[c][k * K + j] = s[j].imag() * scale;
      }
    }
  }
  // One vector holds the sums of both channels; channel 1 starts at offset K.
  acc_re_.assign(2 * K, 0.0f);
  acc_im_.assign(2 * K, 0.0f);
  ops_ = &kernels::ops();
  block_ = block;
  parts_ = P;
  pos_ = 0;
  next_k_ = 1;
}

void FftConvolver::reset_state() {
  for (int c = 0; c < 2; ++c) {
    std::fill(hist_re_[c].begin(), hist_re_[c].end(), 0.0f);
    std::fill(hist_im_[c].begin(), hist_im_[c].end(), 0.0f);
  }
  std::fill(acc_re_.begin(), acc_re_.end(), 0.0f);
  std::fill(acc_im_.begin(), acc_im_.end(), 0.0f);
  // The sums were just zeroed, so partitions added ahead of time have to be added again from 1.
  next_k_ = 1;
  for (int c = 0; c < 2; ++c) {
    std::fill(tail_[c].begin(), tail_[c].end(), 0.0f);
  }
  pos_ = 0;
}

void FftConvolver::accumulate(int ch, const std::size_t* ks, std::size_t count) {
  const std::size_t K = block_ + 1, P = parts_;
  const float* hr[kGroup];
  const float* hi[kGroup];
  const float* xr[kGroup];
  const float* xi[kGroup];
  float* ar = acc_re_.data() + ch * K;
  float* ai = acc_im_.data() + ch * K;
  while (count > 0) {
    const std::size_t n = std::min(count, kGroup);
    for (std::size_t i = 0; i < n; ++i) {
      // The block k steps back lies k slots before pos_. Adding P first keeps the unsigned
      // subtraction from wrapping: P = 4, pos_ = 1, k = 3 gives slot 2.
      const std::size_t k = ks[i], slot = (P + pos_ - k) % P;
      xr[i] = hist_re_[ch].data() + slot * K;
      xi[i] = hist_im_[ch].data() + slot * K;
      hr[i] = imp_re_[ch].data() + k * K;
      hi[i] = imp_im_[ch].data() + k * K;
    }
    ops_->cmac_parts(hr, hi, xr, xi, n, ar, ai, K);
    ks += n;
    count -= n;
  }
}

void FftConvolver::accumulate_range(int ch, std::size_t k_begin, std::size_t k_end) {
  std::size_t ks[kGroup];
  while (k_begin < k_end) {
    const std::size_t n = std::min(k_end - k_begin, kGroup);
    for (std::size_t i = 0; i < n; ++i) ks[i] = k_begin + i;
    accumulate(ch, ks, n);
    k_begin += n;
  }
}

void FftConvolver::precompute_to(std::size_t k_end) {
  if (parts_ == 0) return;
  k_end = std::min(k_end, parts_);
  // Partitions below next_k_ are already in the sums; adding them twice would corrupt the output.
  if (next_k_ >= k_end) return;
  accumulate_range(0, next_k_, k_end);
  accumulate_range(1, next_k_, k_end);
  next_k_ = k_end;
}

void FftConvolver::run_channel(float* block, int ch) {
  const std::size_t B = block_, N = 2 * B, K = B + 1, P = parts_;
  float* t = fft_->time_buffer();
  for (std::size_t i = 0; i < B; ++i) t[i] = block[2 * i + ch];
  std::fill(t + B, t + N, 0.0f);
  fft_->forward_in_place();
  const Cplx* spec = fft_->spectrum_buffer();
  // This slot held the block P steps back, which no partition needs any more.
  float* xr_slot = hist_re_[ch].data() + pos_ * K;
  float* xi_slot = hist_im_[ch].data() + pos_ * K;
  for (std::size_t j = 0; j < K; ++j) {
    xr_slot[j] = spec[j].real();
    xi_slot[j] = spec[j].imag();
  }
  // Partitions not summed ahead yet, then the newest block against the first partition.
  accumulate_range(ch, next_k_, P);
  const std::size_t first = 0;
  accumulate(ch, &first, 1);
  float* ar = acc_re_.data() + ch * K;
  float* ai = acc_im_.data() + ch * K;
  // The input spectrum has been copied to the ring, so its buffer is free to take the sums.
  Cplx* out = fft_->spectrum_buffer();
  for (std::size_t j = 0; j < K; ++j) out[j] = Cplx(ar[j], ai[j]);
  // The next block's sums, early or not, must start from zero.
  std::fill(ar, ar + K, 0.0f);
  std::fill(ai, ai + K, 0.0f);
  fft_->inverse_in_place();
  t = fft_->time_buffer();
  float* tail = tail_[ch].data();
  // B input samples and a partition of at most B taps give at most 2B - 1 output samples, so one
  // tail of B samples per channel holds all that spills over.
  for (std::size_t i = 0; i < B; ++i) {
    block[2 * i + ch] = t[i] + tail[i];
    tail[i] = t[B + i];
  }
}

void FftConvolver::process(float* block, std::size_t n) {
  if (parts_ == 0 || !fft_ || n / 2 != block_) {
    std::fill(block, block + n, 0.0f);
    return;
  }
  run_channel(block, 0);
  run_channel(block, 1);
  pos_ = (pos_ + 1) % parts_;
  next_k_ = 1;
}

}  // namespace velmora::fx
