/*
 * Records the last moments of a voice's output in a mono ring buffer and renders a reverb tail
 * from such a recording. A capture is made only for a tone whose release reverb is on; push fills
 * it frame by frame, and ordered unrolls it, oldest frame first, into a form render_release_tail
 * accepts as input. The reverbs are built ahead, one per decay time, and reused from one rendering
 * to the next.
 */
#include "voice_manager/source/release_tails.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::voice_manager {

void TailCapture::push(float left, float right) noexcept {
  // A default-made record has no storage, and writing to it would index an empty vector.
  if (samples.empty()) return;
  samples[write_position] = (left + right) * 0.5f;
  if (++write_position >= samples.size()) write_position = 0;
  if (filled < samples.size()) ++filled;
}

std::vector<float> TailCapture::ordered() const {
  std::vector<float> out;
  const std::size_t n = samples.size();
  if (n == 0 || filled == 0) return out;
  out.reserve(filled);
  // Adding n before subtracting keeps the unsigned value from wrapping. With 4 slots and 6 frames
  // pushed, write_position is 2 and filled is 4, so start is 2 and the slots are read 2, 3, 0, 1.
  const std::size_t start = (write_position + n - filled % n) % n;
  if (filled > n) {
    // Only a record built by hand claims more frames than it stores: read it round and round.
    for (std::size_t i = 0; i < filled; ++i) out.push_back(samples[(start + i) % n]);
    return out;
  }
  // The oldest frames run from `start` to the end of the storage, the rest from its start.
  const std::size_t first = std::min(filled, n - start);
  out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(start),
             samples.begin() + static_cast<std::ptrdiff_t>(start + first));
  out.insert(out.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(filled - first));
  return out;
}

std::size_t tail_capture_frames(float output_rate) {
  const double raw = 0.15 * static_cast<double>(output_rate);
  // At 48000 Hz this gives 7200 frames. A NaN, infinite, negative or tiny rate gives 1, so a
  // capture made here never has an empty ring.
  return std::isfinite(raw) && raw >= 1.0 ? static_cast<std::size_t>(raw) : 1;
}

TailCapture make_tail_capture(std::uint8_t size_index, float output_rate, std::vector<float> storage) {
  TailCapture c;
  c.samples = std::move(storage);
  c.samples.assign(tail_capture_frames(output_rate), 0.0f);
  c.size_index = size_index > 2 ? 2 : size_index;
  return c;
}

namespace {
// Gives nothing both for a tone the table does not know and for one with release reverb off. The
// fields are copied out inside the read, so no reference to the record is kept.
std::optional<std::uint8_t> tail_size_index(tone::Tone tone, const tone::ToneInfoTable& table) {
  const auto entry = table.read(tone, [](const tone::ToneInfo& info) {
    return std::pair<bool, std::uint8_t>(info.release_reverb_on, static_cast<std::uint8_t>(info.release_reverb_size));
  });
  if (!entry || !entry->first) return std::nullopt;
  return entry->second;
}
}  // namespace

std::optional<TailCapture> new_tail_capture(tone::Tone tone, float output_rate, const tone::ToneInfoTable& table) {
  const auto size = tail_size_index(tone, table);
  if (!size) return std::nullopt;
  return make_tail_capture(*size, output_rate);
}

std::optional<TailCapture> new_tail_capture(tone::Tone tone, float output_rate, std::vector<std::vector<float>>& stock,
                                            const tone::ToneInfoTable& table) {
  // Checked before the stock is touched, so a tone without release reverb uses up no buffer.
  const auto size = tail_size_index(tone, table);
  if (!size) return std::nullopt;
  std::vector<float> storage;
  if (!stock.empty()) {
    storage = std::move(stock.back());
    stock.pop_back();
  }
  if (storage.size() == tail_capture_frames(output_rate)) {
    // A stock buffer is zeroed when it is made (off the voice-manager lock): taken as it is, so
    // note-on does not write its whole ring again under the lock.
    TailCapture c;
    c.samples = std::move(storage);
    c.size_index = *size > 2 ? 2 : *size;
    return c;
  }
  // A buffer of another length, or none, ends up here: it is resized and zeroed, which may
  // allocate.
  return make_tail_capture(*size, output_rate, std::move(storage));
}

ReleaseTailReverbs build_release_tail_reverbs(float sample_rate) {
  ReleaseTailReverbs out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    synth::Freeverb r = synth::freeverb_new(sample_rate, 0);
    r.damping = 0.58f;
    for (auto& c : r.combs) {
      c.damp1 = 0.58f;
      c.damp2 = 1.0f - 0.58f;
      // Feedback is worked out for each comb from its own buffer length, because a shorter loop
      // repeats more often within the same decay time.
      c.feedback = synth::freeverb_comb_feedback(c.buffer.size(), r.sample_rate, kReleaseTailDecaySecs[i]);
    }
    out[i] = std::move(r);
  }
  return out;
}

std::vector<float> render_release_tail(synth::Freeverb& reverb, const std::vector<float>& input, float decay_secs,
                                       float sample_rate, bool trim) {
  // Removes what the previous rendering left ringing. The reverb's state changes throughout, so
  // two renderings must not share one at the same time.
  reverb.clear();
  // A decay of 1 s rings for 1.5 s; from 2 s upwards the limit of 3 s applies.
  const double tail_secs = std::min(1.5 * static_cast<double>(decay_secs), 3.0);
  const double raw = tail_secs * static_cast<double>(sample_rate);
  const std::size_t k = std::isfinite(raw) && raw > 0.0 ? static_cast<std::size_t>(raw) : 0;
  const std::size_t total = input.size() + k;
  std::vector<float> out;
  out.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    out.push_back(synth::freeverb_tick(reverb, i < input.size() ? input[i] : 0.0f));
  }
  if (!trim || out.empty()) return out;

  std::size_t peak = 0;
  float best = -1.0f;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float m = std::fabs(out[i]);
    // Among equal peaks the last one wins. Starting from -1 lets silence count as well, so an
    // all-zero output is trimmed to its final frame and never to nothing.
    if (m >= best) {
      best = m;
      peak = i;
    }
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(peak));
  const double fade_raw = static_cast<double>(sample_rate) * 0.003;
  const std::size_t fade_len = std::isfinite(fade_raw) && fade_raw > 0.0 ? static_cast<std::size_t>(fade_raw) : 0;
  const std::size_t m = std::min(fade_len, out.size());
  // The fade-in starts on the peak itself, so the cut does not begin with a jump. At 48000 Hz it
  // spans 144 frames, rising from 1/144 to 1; a shorter output is faded over its whole length.
  for (std::size_t j = 0; j < m; ++j) out[j] *= static_cast<float>(j + 1) / static_cast<float>(m);
  return out;
}

}  // namespace velmora::voice_manager

