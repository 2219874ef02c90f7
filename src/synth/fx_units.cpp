/*
 * Builds the reverb's delay lines for a sample rate and runs audio through them, one sample at a
 * time or in runs. Each line is a ring whose position marks its oldest sample; that sample is read
 * before it is overwritten, so the delay equals the buffer's length. Both ways of running leave
 * the same state behind, so either can follow the other on one reverb. A change to the arithmetic,
 * or to its order, in one of them must be made in the other too.
 */
#include "synth/fx_units.hpp"

#include <algorithm>
#include <cmath>

#include "synth/smoothing.hpp"

namespace velmora::synth {
namespace {

// Truncates to whole samples: 556 with no spread at 48000 Hz gives 605.17, so 605. The minimum of
// 1, which a NaN also gets, means there is a sample to read at position 0.
std::size_t scaled_length(int base, int spread, float rate) {
  const float v = static_cast<float>(base + spread) * (rate / 44100.0f);
  if (!(v > 0.0f)) return 1;
  return std::max<std::size_t>(1, static_cast<std::size_t>(v));
}

}  // namespace

// The exponent grows with the length, so longer lines get less feedback and the combs fade at the
// same pace. For 1116 samples at 44100 Hz and 2 s it is 10^(-0.038), about 0.916.
float freeverb_comb_feedback(std::size_t length, float rate, float seconds) {
  const float v = std::pow(10.0f, -3.0f * static_cast<float>(length) / (rate * seconds));
  return std::clamp(v, 0.0f, 0.98f);
}

Freeverb freeverb_new(float rate, int spread) {
  Freeverb r;
  r.sample_rate = rate;
  for (int base : kFreeverbCombLengths) {
    FreeverbComb c;
    c.buffer.assign(scaled_length(base, spread, rate), 0.0f);
    c.feedback = freeverb_comb_feedback(c.buffer.size(), rate, 2.0f);
    r.combs.push_back(std::move(c));
  }
  for (int base : kFreeverbAllPassLengths) {
    FreeverbAllPass a;
    a.buffer.assign(scaled_length(base, spread, rate), 0.0f);
    r.allpasses.push_back(std::move(a));
  }
  return r;
}

void Freeverb::set_decay(float seconds) {
  for (auto& c : combs) c.feedback = freeverb_comb_feedback(c.buffer.size(), sample_rate, seconds);
}

void Freeverb::clear() {
  for (auto& c : combs) {
    std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
    c.filter_store = 0.0f;
  }
  for (auto& a : allpasses) std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
}

float freeverb_tick(Freeverb& r, float x) {
  float sum = 0.0f;
  for (auto& c : r.combs) {
    const float out = c.buffer[c.position];
    // The damping low-pass sits in the feedback path only; the undamped `out` is what goes into
    // the sum.
    c.filter_store = flush_tiny(c.filter_store * c.damp1 + out * c.damp2);
    c.buffer[c.position] = flush_tiny(x + c.filter_store * c.feedback);
    if (++c.position >= c.buffer.size()) c.position = 0;
    sum += out;
  }
  float y = sum / 8.0f;
  for (auto& a : r.allpasses) {
    const float b = a.buffer[a.position];
    a.buffer[a.position] = flush_tiny(y + b * a.feedback);
    if (++a.position >= a.buffer.size()) a.position = 0;
    // Uses the stage's input still held in y, so it has to come after the buffer write above.
    y = b - y;
  }
  return y;
}

namespace {

// Longest run handled at once; a run is also never longer than the shortest line, so every read
// of a run sees the line as it was before the run.
constexpr std::size_t kRun = 128;

// Copies `count` samples of a ring starting at `pos` (wrapping at the ring's end) into `dst`.
void ring_read(const std::vector<float>& ring, std::size_t pos, float* dst, std::size_t count) {
  // Copies up to the ring's end, then the rest from its start: size 225, position 200 and count
  // 100 give 25 and 75. The count must not exceed the ring's size.
  const std::size_t first = std::min(count, ring.size() - pos);
  std::copy(ring.data() + pos, ring.data() + pos + first, dst);
  std::copy(ring.data(), ring.data() + (count - first), dst + first);
}

void ring_write(std::vector<float>& ring, std::size_t pos, const float* src, std::size_t count) {
  const std::size_t first = std::min(count, ring.size() - pos);
  std::copy(src, src + first, ring.data() + pos);
  std::copy(src + first, src + count, ring.data());
}

// One subtraction is enough because pos is below size and count is at most size.
std::size_t ring_advance(std::size_t pos, std::size_t count, std::size_t size) {
  pos += count;
  return pos >= size ? pos - size : pos;
}

}  // namespace

void freeverb_process(Freeverb& r, const float* in, float* out, std::size_t n) {
  // The arrays below have eight fixed lanes, so a reverb of another shape goes through the tick.
  if (r.combs.size() != 8 || r.allpasses.size() != 4) {
    for (std::size_t i = 0; i < n; ++i) out[i] = freeverb_tick(r, in[i]);
    return;
  }
  std::size_t shortest = kRun;
  for (const auto& c : r.combs) shortest = std::min(shortest, c.buffer.size());
  // At 8000 Hz with no spread the shortest all-pass holds 40 samples, so runs shrink from 128 to
  // 40.
  for (const auto& a : r.allpasses) shortest = std::min(shortest, a.buffer.size());
  // Comb outputs and writes as [frame][comb], so the eight filter memories advance in one vector step.
  alignas(32) float taps[kRun][8];
  alignas(32) float writes[kRun][8];
  alignas(32) float x[kRun], y[kRun], b[kRun];
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min(shortest, n - done);
    std::copy(in + done, in + done + m, x);
    alignas(32) float line[kRun];
    for (std::size_t c = 0; c < 8; ++c) {
      ring_read(r.combs[c].buffer, r.combs[c].position, line, m);
      for (std::size_t i = 0; i < m; ++i) taps[i][c] = line[i];
    }
    alignas(16) float store[8], d1[8], d2[8], fb[8];
    for (std::size_t c = 0; c < 8; ++c) {
      store[c] = r.combs[c].filter_store;
      d1[c] = r.combs[c].damp1;
      d2[c] = r.combs[c].damp2;
      fb[c] = r.combs[c].feedback;
    }
    // A filter memory depends on the frame before it, so frames go in order and only the combs run
    // side by side.
    for (std::size_t i = 0; i < m; ++i) {
      const float xi = x[i];
      for (std::size_t c = 0; c < 8; ++c) {
        store[c] = flush_tiny(store[c] * d1[c] + taps[i][c] * d2[c]);
        writes[i][c] = flush_tiny(xi + store[c] * fb[c]);
      }
    }
    for (std::size_t c = 0; c < 8; ++c) {
      FreeverbComb& comb = r.combs[c];
      comb.filter_store = store[c];
      for (std::size_t i = 0; i < m; ++i) line[i] = writes[i][c];
      ring_write(comb.buffer, comb.position, line, m);
      comb.position = ring_advance(comb.position, m, comb.buffer.size());
    }
    // The comb outputs summed in comb order, as one tick sums them.
    for (std::size_t i = 0; i < m; ++i) {
      // Float addition rounds differently in another order, which would break the exact match with
      // the tick.
      float sum = 0.0f;
      for (std::size_t c = 0; c < 8; ++c) sum += taps[i][c];
      y[i] = sum / 8.0f;
    }
    for (auto& a : r.allpasses) {
      ring_read(a.buffer, a.position, b, m);
      const float g = a.feedback;
      for (std::size_t i = 0; i < m; ++i) {
        const float bi = b[i];
        const float yi = y[i];
        b[i] = flush_tiny(yi + bi * g);
        y[i] = bi - yi;
      }
      ring_write(a.buffer, a.position, b, m);
      a.position = ring_advance(a.position, m, a.buffer.size());
    }
    std::copy(y, y + m, out + done);
    done += m;
  }
}

}  // namespace velmora::synth
