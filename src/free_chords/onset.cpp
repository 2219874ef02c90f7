/*
 * Tells a slow attack from a sharp one: the three frames from the first at 5% of the peak must
 * stay below half the peak.
 */
#include <algorithm>
#include <cmath>

#include "free_chords/engine.hpp"

namespace velmora::free_chords {

bool frames_have_soft_onset(std::span<const float> frames) {
  if (frames.size() < 3) return false;
  float peak = 0.0f;
  for (float f : frames)
    if (!std::isnan(f)) peak = std::max(peak, f);
  if (peak <= 1e-9f) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i] >= 0.05f * peak) {
      start = i;
      break;
    }
  // For 0, 0.1, 0.2, 0.3, 1 the window holds 0.1 to 0.3, so the onset is soft.
  float v = 0.0f;
  for (std::size_t i = start; i < frames.size() && i < start + 3; ++i)
    if (!std::isnan(frames[i])) v = std::max(v, frames[i]);
  return v < 0.5f * peak;
}

}  // namespace velmora::free_chords
