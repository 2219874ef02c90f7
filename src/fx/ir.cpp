#include "fx/ir.hpp"

#include <algorithm>

namespace velmora::fx {
namespace {

// Dot product with eight running sums: the float rounding order differs from a strictly
// sequential sum by far less than the signal's own precision, and it is several times faster.
float dot(const float* a, const float* b, std::size_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  float r = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

}  // namespace

void CabEngine::clear_signal() {
  std::fill(hist_l.begin(), hist_l.end(), 0.0f);
  std::fill(hist_r.begin(), hist_r.end(), 0.0f);
  pos = 0;
  conv.reset_state();
}

std::unique_ptr<CabEngine> cab_build_engine(std::span<const float> left, std::span<const float> right, float rate) {
  auto e = std::make_unique<CabEngine>();
  std::size_t n = std::min(left.size(), right.size());
  e->stored_l.assign(left.begin(), left.begin() + n);
  e->stored_r.assign(right.begin(), right.begin() + n);
  e->rate = rate;
  if (n == 0) return e;
  if (rate > 48000.0f) {
    e->conv.build(e->stored_l, e->stored_r, 256);
  } else {
    e->rev_l.assign(e->stored_l.rbegin(), e->stored_l.rend());
    e->rev_r.assign(e->stored_r.rbegin(), e->stored_r.rend());
    e->hist_l.assign(2 * n, 0.0f);
    e->hist_r.assign(2 * n, 0.0f);
  }
  return e;
}

std::unique_ptr<CabEngine> CabIr::install(std::unique_ptr<CabEngine> next) {
  std::swap(engine, next);
  if (engine) sample_rate = engine->rate;
  block.fill(0.0f);
  ring.fill(0.0f);
  fill = 0;
  read = 0;
  write = 256;
  return next;
}

void CabIr::reset() {
  if (engine) engine->clear_signal();
  block.fill(0.0f);
  ring.fill(0.0f);
  fill = 0;
  read = 0;
  write = 256;
}

void CabIr::process(float* data, std::size_t n) {
  if (!engine) return;
  CabEngine& e = *engine;
  const std::size_t frames = n / 2;
  if (e.block_path()) {
    for (std::size_t f = 0; f < frames; ++f) {
      block[2 * fill] = data[2 * f];
      block[2 * fill + 1] = data[2 * f + 1];
      if (++fill == 256) {
        e.conv.process(block.data(), block.size());
        for (std::size_t i = 0; i < 256; ++i) {
          std::size_t w = (write + i) % 512;
          ring[2 * w] = block[2 * i];
          ring[2 * w + 1] = block[2 * i + 1];
        }
        write = (write + 256) % 512;
        fill = 0;
      }
      data[2 * f] = ring[2 * read];
      data[2 * f + 1] = ring[2 * read + 1];
      read = (read + 1) % 512;
    }
    return;
  }
  const std::size_t taps = e.taps();
  if (taps == 0) return;
  for (std::size_t f = 0; f < frames; ++f) {
    std::size_t p = e.pos;
    e.hist_l[p] = e.hist_l[p + taps] = data[2 * f];
    e.hist_r[p] = e.hist_r[p + taps] = data[2 * f + 1];
    // hist[p + 1 .. p + taps] runs from the oldest sample to the newest.
    data[2 * f] = dot(e.rev_l.data(), e.hist_l.data() + p + 1, taps);
    data[2 * f + 1] = dot(e.rev_r.data(), e.hist_r.data() + p + 1, taps);
    e.pos = p + 1 == taps ? 0 : p + 1;
  }
}

}  // namespace velmora::fx
