/*
 * Runs a long stereo reverb impulse without added latency by splitting it into three parts.
 * ir_reverb_from_impulse trims and fades the impulse into a build; IrReverb::install swaps its
 * parts in and hands the old ones back through retired. process_block adds a direct FIR of the
 * first 64 taps to stage1 (taps 64 to 2047) and stage2 (the rest), whose delays of 64 and 2048
 * frames match where their taps begin. Generations keep an older build from replacing a newer one.
 */
#include "fx/ir_reverb.hpp"

#include <algorithm>
#include <cmath>

#include "fx/kernels.hpp"

namespace velmora::fx {

IrStage::IrStage(std::size_t block, float rate)
    : sample_rate(rate), input(2 * block, 0.0f), ring(4 * block, 0.0f), a(block), write(block) {}

void IrStage::clear_buffers() {
  std::fill(input.begin(), input.end(), 0.0f);
  std::fill(ring.begin(), ring.end(), 0.0f);
  fill = 0;
  read = 0;
  write = a;
}

// Reads the output before storing the input, so a block finished in this call is first heard in
// the next. Input frame 0 therefore returns after exactly a frames, the offset of this stage's
// first tap.
void IrStage::process(float l, float r, float& ol, float& orr) {
  ol = ring[2 * read];
  orr = ring[2 * read + 1];
  if (++read == 2 * a) read = 0;
  input[2 * fill] = l;
  input[2 * fill + 1] = r;
  ++fill;
  // Sum the older partitions a little per frame, so the block's own work stays small; a few
  // partitions at a time, which share one pass over the sums.
  if (conv.partitions() > 1) {
    // Rounds up the share of older partitions due by now: with 9 partitions and a = 64, fill = 32
    // gives (8 x 32 + 63) / 64 = 4. Partition 0 is left out because it needs the block still being
    // filled.
    const std::size_t due = ((conv.partitions() - 1) * fill + a - 1) / a;
    conv.precompute_to(1 + due / FftConvolver::group() * FftConvolver::group());
  }
  if (fill == a) {
    // Without a convolver the block is zeroed; otherwise the dry input would reach the ring and be
    // heard as an echo.
    if (!conv.empty()) conv.process(input.data(), input.size());
    else std::fill(input.begin(), input.end(), 0.0f);
    for (std::size_t i = 0; i < a; ++i) {
      ring[2 * write] = input[2 * i];
      ring[2 * write + 1] = input[2 * i + 1];
      if (++write == 2 * a) write = 0;
    }
    fill = 0;
  }
}

// Fades the output still waiting in the ring, so an impulse swap does not end it with a step. With
// 4 frames pending the gains are 1, 0.75, 0.5 and 0.25.
void IrStage::fade_pending() {
  const std::size_t len = 2 * a;
  std::size_t c = (len + write - read) % len;
  if (c == 0) return;
  for (std::size_t i = 0; i < c; ++i) {
    std::size_t f = (read + i) % len;
    float g = 1.0f - static_cast<float>(i) / static_cast<float>(c);
    ring[2 * f] *= g;
    ring[2 * f + 1] *= g;
  }
}

IrReverbBuild ir_reverb_from_impulse(SharedSamples left, SharedSamples right, float length_factor, float rate,
                                     std::uint64_t generation) {
  IrReverbBuild b;
  float x = std::clamp(length_factor, 0.01f, 1.0f);
  // NaN passes through clamp because its comparisons are false, so it is turned into the full
  // length here.
  if (std::isnan(length_factor)) x = 1.0f;
  std::size_t len = left && right ? std::min(left->size(), right->size()) : 0;
  std::size_t count = 0;
  if (len > 0) {
    double nn = std::round(static_cast<double>(len) * x);
    std::size_t n = nn > 0 ? static_cast<std::size_t>(nn) : 0;
    // Keeps at least 32 samples but no more than exist: 1000 samples at factor 0.01 round to 10
    // and become 32.
    count = std::min(len, std::max<std::size_t>(32, n));
  }
  b.processed_l.resize(count);
  b.processed_r.resize(count);
  // Dividing by count - 1 brings the fade to zero on the last sample; a single sample uses 1 to
  // avoid 0 / 0.
  double f = count > 1 ? static_cast<double>(count - 1) : 1.0;
  for (std::size_t i = 0; i < count; ++i) {
    double g = x >= 0.999f ? 1.0 : 1.0 - static_cast<double>(i) / f;
    b.processed_l[i] = static_cast<float>((*left)[i] * g);
    b.processed_r[i] = static_cast<float>((*right)[i] * g);
  }
  std::span<const float> pl(b.processed_l), pr(b.processed_r);
  if (count > 64) {
    std::size_t to = std::min<std::size_t>(count, 2048);
    b.stage1.build(pl.subspan(64, to - 64), pr.subspan(64, to - 64), 64);
  }
  if (count > 2048) b.stage2.build(pl.subspan(2048), pr.subspan(2048), 2048);
  for (std::size_t k = 0; k < std::min<std::size_t>(count, 64); ++k) {
    b.head_l[63 - k] = b.processed_l[k];
    b.head_r[63 - k] = b.processed_r[k];
  }
  b.full_l = std::move(left);
  b.full_r = std::move(right);
  b.generation = generation;
  b.length_factor = x;
  (void)rate;
  return b;
}

IrReverb::IrReverb(float rate) : stage1(64, rate), stage2(2048, rate), sample_rate(rate) {
  full_l = std::make_shared<const std::vector<float>>();
  full_r = full_l;
}

void IrReverb::clear_signal() {
  hist_l.fill(0.0f);
  hist_r.fill(0.0f);
  head_index = 0;
  stage1.clear_buffers();
  stage2.clear_buffers();
}

// Pass retired in empty, since moving into it frees what it held. A build with a lower generation
// goes straight back there; an equal one is installed. The fade is skipped when there was no
// impulse, as the rings then hold silence.
void IrReverb::install(IrReverbBuild&& build, IrReverbBuild& retired) {
  if (build.generation < installed_generation) {
    retired = std::move(build);
    return;
  }
  bool was_empty = processed_l.empty();
  installed_generation = build.generation;
  // Swap rather than assign, so the old parts leave through `retired`.
  std::swap(head_l, build.head_l);
  std::swap(head_r, build.head_r);
  std::swap(stage1.conv, build.stage1);
  std::swap(stage2.conv, build.stage2);
  std::swap(processed_l, build.processed_l);
  std::swap(processed_r, build.processed_r);
  std::swap(full_l, build.full_l);
  std::swap(full_r, build.full_r);
  length_in_use = build.length_factor;
  retired = std::move(build);
  if (processed_l.empty()) {
    clear_signal();
  } else if (!was_empty) {
    stage1.fade_pending();
    stage2.fade_pending();
  }
}

void IrReverb::unload(IrReverbBuild& retired) {
  // Raising the counter makes install refuse builds begun before the unload: when it goes from 7
  // to 8, a build carrying 7 is dropped.
  installed_generation = ++generation_counter;
  std::swap(retired.processed_l, processed_l);
  std::swap(retired.processed_r, processed_r);
  std::swap(retired.stage1, stage1.conv);
  std::swap(retired.stage2, stage2.conv);
  std::swap(retired.full_l, full_l);
  std::swap(retired.full_r, full_r);
  // An empty impulse pointer instead of a new empty array: nothing is allocated under the lock.
  full_l.reset();
  full_r.reset();
  head_l.fill(0.0f);
  head_r.fill(0.0f);
  clear_signal();
}

// Clears the signal state and records the rate but keeps the impulse, whose taps are not resampled
// here.
void IrReverb::reset(float rate) {
  sample_rate = rate;
  stage1.sample_rate = stage2.sample_rate = rate;
  stage1.conv.reset_state();
  stage2.conv.reset_state();
  clear_signal();
}

void IrReverb::process_frame(float l, float r, float& ol, float& orr) {
  float b[2] = {l, r};
  process_block(b, 2);
  ol = b[0];
  orr = b[1];
}

void IrReverb::process_block(float* block, std::size_t n) {
  const std::size_t frames = n / 2;
  const kernels::Ops& k = kernels::ops();
  std::size_t f = 0;
  while (f < frames) {
    if (head_index == kHeadRun) {
      std::copy(hist_l.end() - 63, hist_l.end(), hist_l.begin());
      std::copy(hist_r.end() - 63, hist_r.end(), hist_r.begin());
      head_index = 0;
    }
    const std::size_t run = std::min(frames - f, kHeadRun - head_index);
    float* nl = hist_l.data() + 63 + head_index;
    float* nr = hist_r.data() + 63 + head_index;
    for (std::size_t i = 0; i < run; ++i) {
      nl[i] = block[2 * (f + i)];
      nr[i] = block[2 * (f + i) + 1];
    }
    // The 64-sample window of new sample i starts at hist[head_index + i] (oldest first).
    k.fir(head_l.data(), 64, hist_l.data() + head_index, head_out_l.data(), run);
    k.fir(head_r.data(), 64, hist_r.data() + head_index, head_out_r.data(), run);
    for (std::size_t i = 0; i < run; ++i) {
      float s1l, s1r, s2l, s2r;
      stage1.process(nl[i], nr[i], s1l, s1r);
      stage2.process(nl[i], nr[i], s2l, s2r);
      // The block can be overwritten because the FIR and both stages read from the history copies.
      block[2 * (f + i)] = head_out_l[i] + s1l + s2l;
      block[2 * (f + i) + 1] = head_out_r[i] + s1r + s2r;
    }
    head_index += run;
    f += run;
  }
}

}  // namespace velmora::fx
