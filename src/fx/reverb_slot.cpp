/*
 * Runs a block through predelay, the active engine and the tail equaliser, then mixes it with a
 * saved dry copy. The buffers are sized ahead, so changing the predelay or processing a block does
 * not resize them. Engines are swapped by moving pointers, which leaves the old ones for the
 * caller to free.
 */
#include "fx/reverb_slot.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {

ReverbSlot::ReverbSlot(float rate)
    : predelay_ring(2 * kPredelayFrames, 0.0f), ir(std::make_unique<IrReverb>(rate)), sample_rate(rate) {
  wet.length = ramp_length_for(rate);
  tail.set_sample_rate(rate);
  predelay_len = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::llround(0.02 * rate)), kPredelayFrames);
}

// Must run before process, which leaves the block untouched while the dry buffer is empty. The
// buffer only grows.
void ReverbSlot::prepare(std::size_t max_samples) {
  if (dry.size() < max_samples) dry.resize(max_samples, 0.0f);
}

float ReverbSlot::engine_rate() const {
  if (mode == ReverbMode::Ir && ir) return ir->sample_rate;
  if (mode == ReverbMode::Algo && algo) return algo->sample_rate;
  return sample_rate;
}

void ReverbSlot::reset(float rate) {
  if (mode == ReverbMode::Ir && ir) ir->reset(rate);
  if (mode == ReverbMode::Algo && algo) algo->reset(rate);
  tail.set_sample_rate(rate);
  wet.length = ramp_length_for(rate);
  wet.retarget(wetness);
  wet.rest();
  // Recovers milliseconds using the old rate, which is why sample_rate is assigned last: 960
  // frames at 48 kHz are 20 ms, hence 1920 at 96 kHz.
  double ms = static_cast<double>(predelay_len) / std::max(static_cast<double>(sample_rate), 1.0) * 1000.0;
  double len = std::round(std::min(ms, 150.0) / 1000.0 * rate);
  predelay_len = len > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(len), kPredelayFrames) : 0;
  std::fill(predelay_ring.begin(), predelay_ring.end(), 0.0f);
  predelay_pos = 0;
  sample_rate = rate;
}

bool ReverbSlot::set_mode(ReverbMode m, ReverbEngines&& fresh, ReverbEngines& retired) {
  // Read before the moves below, because an emptied slot would report its own rate instead of the
  // engine's.
  float rate = engine_rate();
  // Both engines leave, so at most one is ever installed. Anything `retired` already held is
  // destroyed here.
  retired.ir = std::move(ir);
  retired.algo = std::move(algo);
  if (m == ReverbMode::Ir) {
    ir = std::move(fresh.ir);
    if (ir) ir->reset(rate);
  } else {
    algo = std::move(fresh.algo);
    if (algo) {
      algo->regen = 0;
      algo->reset(rate);
    }
  }
  mode = m;
  return true;
}

void ReverbSlot::set_predelay(float ms) {
  // NaN would pass through the clamp and make the integer conversion undefined.
  if (std::isnan(ms)) return;
  double v = std::clamp(static_cast<double>(ms), 0.0, 150.0);
  double len = std::round(v / 1000.0 * sample_rate);
  std::uint64_t l = len > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(len), kPredelayFrames) : 0;
  // An unchanged length must not wipe the audio still in the ring.
  if (l == predelay_len) return;
  std::fill(predelay_ring.begin(), predelay_ring.end(), 0.0f);
  predelay_pos = 0;
  predelay_len = l;
}

void ReverbSlot::process(float* block, std::size_t n) {
  // Rounded down to even so that each piece starts on a left sample.
  std::size_t cap = dry.size() & ~std::size_t{1};
  if (cap == 0) return;
  while (n > 0) {
    std::size_t piece = std::min(n, cap);
    process_piece(block, piece);
    block += piece;
    n -= piece;
  }
}

void ReverbSlot::process_piece(float* block, std::size_t n) {
  std::copy(block, block + n, dry.begin());
  const std::size_t frames = n / 2;
  // Swapping returns what was stored predelay_len frames ago. Zero needs the bypass, since the
  // loop would still delay by one frame.
  if (predelay_len != 0) {
    for (std::size_t f = 0; f < frames; ++f) {
      std::swap(block[2 * f], predelay_ring[predelay_pos]);
      std::swap(block[2 * f + 1], predelay_ring[predelay_pos + 1]);
      predelay_pos += 2;
      if (predelay_pos >= 2 * predelay_len) predelay_pos = 0;
    }
  }
  if (mode == ReverbMode::Ir) {
    if (!ir || !ir->has_impulse()) {
      std::fill(block, block + n, 0.0f);
    } else {
      ir->process_block(block, n);
    }
  } else if (algo) {
    algo->process(block, n);
  } else {
    std::fill(block, block + n, 0.0f);
  }
  tail.process(block, n);
  wet.retarget(wetness);
  for (std::size_t f = 0; f < frames; ++f) {
    float cur = wet.advance();
    if (f == 0) wet.snap = 0;
    // Wet rises to 0.178 (-15 dB) at the midpoint and then holds, while dry falls only beyond it:
    // 0.25 gives wet 0.089 and dry 1, 0.75 gives wet 0.178 and dry 0.5.
    float wg = std::min(2.0f * cur, 1.0f) * 0.17782794f;
    float dg = 1.0f - std::max(0.0f, 2.0f * (cur - 0.5f));
    block[2 * f] = block[2 * f] * wg + dry[2 * f] * dg;
    block[2 * f + 1] = block[2 * f + 1] * wg + dry[2 * f + 1] * dg;
  }
}

}  // namespace velmora::fx
