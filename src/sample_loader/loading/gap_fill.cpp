/*
 * Makes samples for notes a tone lacks by pitch-shifting a source sample named in the tone's gap
 * plan. A worker thread takes requests from a channel one at a time. For each it looks up the
 * source under a shared lock, renders with no lock held, then takes the exclusive lock to insert
 * the result. The tone can be unloaded or reloaded during the render, so the second step checks
 * that the source is still the same object and otherwise drops the work.
 */
#include "sample_loader/loading/gap_fill.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "sample_loader/sample_metadata.hpp"

namespace velmora::sample_loader::loading {
namespace {

constexpr std::string_view kNotesTarget = "velmora::notes";

std::vector<float> from_trim(const SampleData& d, std::uint32_t trim) {
  std::vector<float> all = d.to_f32();
  // A trim beyond the end is cut to the length, which gives an empty result instead of an invalid
  // range.
  const std::size_t start = std::min<std::size_t>(trim, all.size());
  return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
}

}  // namespace

// Picks the length factor for a shifted note. If at least half of the blocks lie within 10 dB of
// the peak (peak / sqrt(10)), the sound is taken as sustained and keeps its length: levels 1.0,
// 0.5, 0.4, 0.1 have three such blocks and give 1.0. Otherwise, or with fewer than four blocks or
// pure silence, higher notes get shorter: +12 semitones give 2^-0.25, about 0.84, and -12 about
// 1.19.
double gap_time_ratio(const std::vector<float>& rms, int shift) {
  if (rms.size() >= 4) {
    const float peak = *std::max_element(rms.begin(), rms.end());
    if (peak > 0.0f) {
      const float floor = peak / 3.1622777f;
      const auto loud = std::count_if(rms.begin(), rms.end(), [&](float v) { return v >= floor; });
      if (static_cast<std::size_t>(loud) * 2 >= rms.size()) return 1.0;
    }
  }
  return std::clamp(std::pow(2.0, -static_cast<double>(shift) / 48.0), 0.5, 2.0);
}

// Resamples by stepping through the input at the pitch factor, so length changes with pitch: +12
// semitones read each second sample and halve it. At -12 the step is 0.5, and output 3 lies at
// position 1.5, halfway between x[1] and x[2].
std::vector<float> linear_pitch_shift(const std::vector<float>& x, int shift) {
  const double f = std::pow(2.0, static_cast<double>(shift) / 12.0);
  const std::size_t n = x.size();
  const std::size_t out_len = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(static_cast<double>(n) / f)));
  std::vector<float> out(out_len);
  for (std::size_t j = 0; j < out_len; ++j) {
    const double p = static_cast<double>(j) * f;
    const auto i = static_cast<std::size_t>(std::floor(p));
    const float a = i < n ? x[i] : 0.0f;
    // The last sample serves as its own right neighbour, so interpolation does not read past the
    // end.
    const float b = i + 1 < n ? x[i + 1] : a;
    out[j] = a + static_cast<float>(p - std::floor(p)) * (b - a);
  }
  return out;
}

void handle_gap_request(SampleLibrary& lib, const GapFillRequest& req, platform::pitch_shift::PitchShifter& shifter) {
  SampleHandle source;
  std::uint8_t source_note = 0;
  std::vector<std::uint64_t> extra_layers;
  {
    std::shared_lock g(lib.lock);
    const auto plan_it = lib.gap_plans.find(req.tone);
    if (plan_it == lib.gap_plans.end() || req.layer >= 4) return;
    const auto& plan = plan_it->second;
    const auto entry = plan.layers[req.layer].find(req.target);
    if (entry == plan.layers[req.layer].end()) return;
    source_note = entry->second.source;
    const auto table_it = lib.tone_tables.find(req.tone);
    if (table_it == lib.tone_tables.end()) return;
    const auto& row = table_it->second.layers[req.layer];
    if (row.count(req.target)) return;
    const auto src = row.find(source_note);
    if (src == row.end()) return;
    // Keeping the handle keeps the sample alive after the lock is released, even if the tone is
    // unloaded during the render.
    source = src->second;
    // Another layer can share this render if it also lacks the target and its planned source is
    // the very same sample object.
    for (std::uint64_t l = 0; l < 4; ++l) {
      if (l == req.layer) continue;
      const auto& other = table_it->second.layers[l];
      if (other.count(req.target)) continue;
      const auto e = plan.layers[l].find(req.target);
      if (e == plan.layers[l].end()) continue;
      const auto s = other.find(e->second.source);
      if (s != other.end() && s->second == source) extra_layers.push_back(l);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const int shift = static_cast<int>(req.target) - static_cast<int>(source->root_note);
  const double ratio = gap_time_ratio(source->rms_blocks, shift);

  std::vector<float> left = from_trim(source->left, source->start_trim);
  std::vector<float> right;
  // A right channel of a different length is ignored and the sample is treated as mono; the
  // interleaving below indexes both channels up to the same frame count.
  const bool stereo = !source->right.empty() && source->right.size() == source->left.size();
  if (stereo) right = from_trim(source->right, source->start_trim);
  const std::size_t n = left.size();
  std::string_view backend = shifter.backend_name();
  // For a shift of 0 the ratio is 1.0 on either path of `gap_time_ratio`, so the trimmed source
  // passes through unchanged.
  if ((std::abs(shift) >= 0.01 || std::abs(ratio - 1.0) >= 0.01) && n > 0) {
    const std::size_t out_len =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(std::clamp(ratio, 0.25, 4.0) * static_cast<double>(n))));
    const std::uint32_t channels = stereo ? 2 : 1;
    std::vector<float> in(n * channels);
    for (std::size_t i = 0; i < n; ++i) {
      in[i * channels] = left[i];
      if (stereo) in[i * channels + 1] = right[i];
    }
    std::vector<float> out(out_len * channels, 0.0f);
    if (shifter.process(in, out, channels, source->sample_rate, shift)) {
      left.assign(out_len, 0.0f);
      if (stereo) right.assign(out_len, 0.0f);
      for (std::size_t i = 0; i < out_len; ++i) {
        left[i] = out[i * channels];
        if (stereo) right[i] = out[i * channels + 1];
      }
    } else if (shift != 0) {
      backend = kLinearBackend;
      left = linear_pitch_shift(left, shift);
      if (stereo) right = linear_pitch_shift(right, shift);
    }
  }
  // The envelope and the zero crossing are taken from the float data first, because the conversion
  // to 16-bit moves the buffers away.
  auto env = sample_metadata::rms_envelope(left, right, source->sample_rate);
  auto made = std::make_shared<DecodedSample>();
  const std::uint64_t window = static_cast<std::uint64_t>(0.2 * source->sample_rate);
  made->hammer_start = zero_crossing_near(left, window, window);
  made->name = fmt::format("{}_gen{:+}", source->name, shift);
  made->left = to_i16_samples(std::move(left));
  made->right = right.empty() ? SampleData{} : to_i16_samples(std::move(right));
  made->rms_blocks = std::move(env.blocks);
  made->first_block_rms = made->rms_blocks.empty() ? 0.0f : made->rms_blocks.front();
  made->sample_rate = source->sample_rate;
  made->gain = source->gain;
  made->pan = source->pan;
  // The target becomes the root note. The source's `start_trim` is not carried over, since those
  // samples were already cut off.
  made->root_note = req.target;
  SampleHandle handle = std::move(made);

  std::vector<std::uint64_t> served{req.layer};
  {
    std::unique_lock g(lib.lock);
    // The tables are looked up again because iterators from the first lock may no longer be valid.
    // Comparing handles also catches a reload that put a new sample under the same note.
    const auto plan_it = lib.gap_plans.find(req.tone);
    const auto table_it = lib.tone_tables.find(req.tone);
    bool valid = plan_it != lib.gap_plans.end() && table_it != lib.tone_tables.end();
    if (valid) {
      const auto s = table_it->second.layers[req.layer].find(source_note);
      valid = s != table_it->second.layers[req.layer].end() && s->second == source;
    }
    if (!valid) {
      g.unlock();
      core::log::debug(kNotesTarget, "gap-fill render DISCARDED tone={} target={} (tone unloaded/reloaded meanwhile)",
                       tone::tone_debug_name(req.tone), req.target);
      return;
    }
    // `try_emplace` leaves a sample that reached this note during the render in place. The extra
    // layers are also entered in `requested`, as this render has served them.
    table_it->second.layers[req.layer].try_emplace(req.target, handle);
    for (std::uint64_t l : extra_layers) {
      table_it->second.layers[l].try_emplace(req.target, handle);
      plan_it->second.requested.insert({l, req.target});
      served.push_back(l);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  core::log::debug(kNotesTarget, "gap-fill render inserted tone={} target={} layers={} (no voice started)",
                   tone::tone_debug_name(req.tone), req.target, fmt::format("[{}]", fmt::join(served, ", ")));
  core::log::info(kLoadingTarget, "[gap-fill] {}: generated note {} ({:+} st from {}) for {} layer(s) via {} in {} ms",
                  tone::tone_debug_name(req.tone), req.target,
                  static_cast<int>(req.target) - static_cast<int>(source_note), source_note, served.size(), backend, ms);
}

void gap_fill_thread(core::Receiver<GapFillRequest> requests, std::shared_ptr<SampleLibrary> library,
                     std::unique_ptr<platform::pitch_shift::PitchShifter> shifter) {
  core::log::info(kLoadingTarget, "[gap-fill] worker thread started (backend: {}, lazy)", shifter->backend_name());
  while (auto req = requests.recv()) handle_gap_request(*library, *req, *shifter);
  core::log::info(kLoadingTarget, "[gap-fill] worker thread shutting down");
}

core::Result<GapFillSystem> start_gap_fill(std::shared_ptr<SampleLibrary> library,
                                           std::unique_ptr<platform::pitch_shift::PitchShifter> shifter) {
  auto [tx, rx] = core::unbounded<GapFillRequest>();
  auto rx_box = std::make_shared<core::Receiver<GapFillRequest>>(std::move(rx));
  // A `unique_ptr` cannot be copied, so it is boxed in a `shared_ptr`, which keeps the lambda
  // copyable as `std::function` requires. The body moves the contents out, so it must run only
  // once.
  auto shifter_box = std::make_shared<std::unique_ptr<platform::pitch_shift::PitchShifter>>(std::move(shifter));
  auto thread = core::spawn_thread({"gap-fill", 0}, [rx_box, library, shifter_box] {
    gap_fill_thread(std::move(*rx_box), library, std::move(*shifter_box));
  });
  if (!thread) return core::err("Failed to spawn gap-fill thread");
  return GapFillSystem{std::move(tx), std::move(*thread)};
}

}  // namespace velmora::sample_loader::loading
