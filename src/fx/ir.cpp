/*
 * Convolves interleaved stereo audio with a cabinet impulse. cab_build_engine prepares an engine
 * for one rate, CabIr::install swaps it in and returns the old one, and CabIr::process runs it in
 * place. Up to 48000 Hz the frames go through a direct FIR, with a tail convolver for longer
 * impulses; above that they collect into blocks and come back through a ring. With no engine or an
 * empty impulse the audio passes unchanged.
 */
#include "fx/ir.hpp"

#include <algorithm>

#include "fx/kernels.hpp"

namespace velmora::fx {
void CabEngine::clear_signal() {
  std::fill(hist_l.begin(), hist_l.end(), 0.0f);
  std::fill(hist_r.begin(), hist_r.end(), 0.0f);
  pos = 0;
  tail.reset_state();
  tail_buf.fill(0.0f);
  tail_fill = 0;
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
    const std::size_t h = std::min(n, CabEngine::kHead);
    // Counting back from rend() selects the first h samples in reverse: with h = 128, rev_l[0] is
    // sample 127 and rev_l[127] is sample 0, so the newest input meets the first tap.
    e->rev_l.assign(e->stored_l.rend() - static_cast<std::ptrdiff_t>(h), e->stored_l.rend());
    e->rev_r.assign(e->stored_r.rend() - static_cast<std::ptrdiff_t>(h), e->stored_r.rend());
    e->hist_l.assign(h - 1 + CabEngine::kChunk, 0.0f);
    e->hist_r.assign(h - 1 + CabEngine::kChunk, 0.0f);
    if (n > h)
      e->tail.build(std::span<const float>(e->stored_l).subspan(h), std::span<const float>(e->stored_r).subspan(h),
                    CabEngine::kHead);
  }
  return e;
}

// A newly built engine has zeroed histories, so just the block and ring are cleared here. write
// starts 256 frames ahead of read, and that gap is the block path's latency.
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
      // Input frame 0 leaves at frame 256: the block filled by frames 0 to 255 lands in slots 256
      // to 511, and read gets to slot 256 one frame later.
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
  const kernels::Ops& k = kernels::ops();
  std::size_t f = 0;
  while (f < frames) {
    if (e.pos == CabEngine::kChunk) {
      // The newest taps - 1 samples become the older part of the next run.
      std::copy(e.hist_l.end() - static_cast<std::ptrdiff_t>(taps - 1), e.hist_l.end(), e.hist_l.begin());
      std::copy(e.hist_r.end() - static_cast<std::ptrdiff_t>(taps - 1), e.hist_r.end(), e.hist_r.begin());
      e.pos = 0;
    }
    const bool tail = !e.tail.empty();
    // A run stops at the end of the history and, with a tail, at the end of the tail block. Calls
    // of 100 frames then give runs of 100, then 28 and 72.
    std::size_t run = std::min(frames - f, CabEngine::kChunk - e.pos);
    if (tail) run = std::min(run, CabEngine::kHead - e.tail_fill);
    float* nl = e.hist_l.data() + taps - 1 + e.pos;
    float* nr = e.hist_r.data() + taps - 1 + e.pos;
    for (std::size_t i = 0; i < run; ++i) {
      nl[i] = data[2 * (f + i)];
      nr[i] = data[2 * (f + i) + 1];
    }
    // The window of new sample i runs from hist[pos + i] (oldest) to hist[pos + i + taps - 1].
    k.fir(e.rev_l.data(), taps, e.hist_l.data() + e.pos, e.out_l.data(), run);
    k.fir(e.rev_r.data(), taps, e.hist_r.data() + e.pos, e.out_r.data(), run);
    if (tail) {
      // Taps kHead.. reach frame t only through input up to t - kHead: the previous block's
      // convolution, which waits in the slots this block's input takes over.
      float* tb = e.tail_buf.data() + 2 * e.tail_fill;
      for (std::size_t i = 0; i < run; ++i) {
        data[2 * (f + i)] = e.out_l[i] + tb[2 * i];
        data[2 * (f + i) + 1] = e.out_r[i] + tb[2 * i + 1];
        // The slot's tail output has just been added, so it can now take this frame's input; the
        // other order would lose that output.
        tb[2 * i] = nl[i];
        tb[2 * i + 1] = nr[i];
      }
      e.tail_fill += run;
      if (e.tail_fill == CabEngine::kHead) {
        e.tail.process(e.tail_buf.data(), e.tail_buf.size());
        e.tail_fill = 0;
      }
    } else {
      for (std::size_t i = 0; i < run; ++i) {
        data[2 * (f + i)] = e.out_l[i];
        data[2 * (f + i) + 1] = e.out_r[i];
      }
    }
    e.pos += run;
    f += run;
  }
}

}  // namespace velmora::fx
