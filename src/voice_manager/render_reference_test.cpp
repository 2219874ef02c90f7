// Pins what the block renderer produces for a fixed scene of sample voices: loops with every
// seam shape, per-pass loop processing, the brightness shelf, fades, boost, pan, a scheduled stop,
// a released loop playing to its end, 16-bit and mono data, tail capture and odd block sizes.
// The reference in testdata/ was rendered before the renderer was reorganised for speed; every
// faster form must match it within a tight tolerance. Set VELMORA_WRITE_RENDER_REFERENCE=1 to write it anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "voice_manager/voice_internal.hpp"
#include "voice_manager/voice_manager.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace velmora::voice_manager {
namespace {

using sample_loader::loading::CrossfadeShape;
using sample_loader::loading::DecodedSample;
using sample_loader::loading::SampleData;
using testing::Rig;

constexpr float kFs = 48000.0f;

/// A stereo (or mono) sample whose channels differ: two detuned partials plus a slow ramp, so
/// interpolation, the shelf and the seam all leave a mark.
std::shared_ptr<DecodedSample> rich_sample(std::size_t frames, bool stereo, double seed) {
  auto s = std::make_shared<DecodedSample>();
  s->name = "test/rich.wav";
  std::vector<float> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = static_cast<double>(i);
    l[i] = static_cast<float>(0.4 * std::sin(x * 0.031 * seed) + 0.2 * std::sin(x * 0.47 + seed) +
                              0.05 * std::fmod(x * 0.013, 1.0));
    r[i] = static_cast<float>(0.3 * std::cos(x * 0.027 * seed) + 0.25 * std::sin(x * 0.61 - seed));
  }
  s->left = SampleData::from_f32(std::move(l));
  if (stereo) s->right = SampleData::from_f32(std::move(r));
  s->sample_rate = 48000;
  return s;
}

/// The high shelf at 2000 Hz the way note-on designs it.
void set_shelf(VoiceSlot& v, double eq_db) {
  const double w0 = 2.0 * std::numbers::pi * 2000.0 / kFs;
  const double A = std::pow(10.0, eq_db / 40.0);
  const double alpha = std::sin(w0) / 1.414;
  const double c = std::cos(w0), sa = 2.0 * std::sqrt(A) * alpha;
  const double b0 = A * ((A + 1) + (A - 1) * c + sa);
  const double b1 = -2 * A * ((A - 1) + (A + 1) * c);
  const double b2 = A * ((A + 1) + (A - 1) * c - sa);
  const double a0 = (A + 1) - (A - 1) * c + sa;
  const double a1 = 2 * ((A - 1) - (A + 1) * c);
  const double a2 = (A + 1) - (A - 1) * c - sa;
  v.shelf_enabled = true;
  v.shelf_coefs = {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  v.shelf_state = {0, 0, 0, 0};
}

VoiceSlot& place(Rig& rig, std::size_t i, std::shared_ptr<DecodedSample> s, std::uint8_t bus, float rate) {
  VoiceSlot& v = rig.vm.voice_slots[i];
  v = VoiceSlot{};
  v.kind = kSampleVoice;
  v.sample = std::move(s);
  v.gain = 0.8f;
  v.bus = bus;
  v.rate_ratio = rate;
  v.note = static_cast<std::uint8_t>(40 + i);
  v.started_at = rig.clock.now();
  v.tone = static_cast<std::uint16_t>(tone::ToneVariant::Piano);
  return v;
}

struct Rendered {
  std::vector<float> values;  ///< the three buses block by block, then every tail ring
  std::size_t sink_records = 0;
};

class CountingSink final : public SampleEndSink {
 public:
  std::size_t count = 0;
  void try_send(const SampleEndRecord&) noexcept override { ++count; }
};

Rendered render_scene() {
  Rig rig;
  CountingSink sink;
  rig.vm.sample_end_sink = &sink;
  auto& vm = rig.vm;
  // 0: stereo loop with the default 1 ms square-root seam, brightening shelf, onset ramp, tail ring.
  {
    auto s = rich_sample(9000, true, 1.0);
    s->loop_start = 2000;
    s->loop_end = 2600;
    VoiceSlot& v = place(rig, 0, s, 0, 1.2345f);
    set_shelf(v, 6.0);
    v.fade_in = Ramp{true, 96.0f, 96.0f};
    v.pan = -0.3f;
    v.tail_ring = make_tail_capture(0, kFs);
  }
  // 1: mono loop with an equal-power seam of 256 frames, darkening shelf, boost, pan right.
  {
    auto s = rich_sample(7000, false, 1.7);
    s->loop_start = 1000;
    s->loop_end = 1900;
    s->loop_crossfade = 256;
    s->loop_crossfade_shape = CrossfadeShape::EqualPower;
    VoiceSlot& v = place(rig, 1, s, 1, 0.777f);
    set_shelf(v, -9.0);
    v.boost = Ramp{true, 480.0f, 480.0f};
    v.pan = 0.4f;
  }
  // 2: short loop with loop processing (decay, low-pass, two dips) and a shelf.
  {
    auto s = rich_sample(3000, true, 2.3);
    s->loop_start = 500;
    s->loop_end = 900;
    s->loop_crossfade = 64;
    sample_loader::loading::ExtendSettings ext;
    ext.loop_decay_db = -1.5f;
    ext.loop_lpf_hz = 3000.0f;
    ext.loop_dips[0] = {700.0f, 4.0f};
    ext.loop_dips[1] = {2500.0f, 2.0f};
    ext.dip_count = 2;
    VoiceSlot& v = place(rig, 2, s, 0, 1.5f);
    v.loop = new_loop_state(ext, 62, 60);
    set_shelf(v, 3.5);
  }
  // 3: 16-bit stereo one-shot that ends inside the scene, on bus 2.
  {
    auto s = rich_sample(1500, true, 0.9);
    std::vector<float> l(1500), r(1500);
    for (std::size_t i = 0; i < 1500; ++i) {
      l[i] = s->left.at(i);
      r[i] = s->right.at(i);
    }
    s->left = sample_loader::loading::to_i16_samples(std::move(l));
    s->right = sample_loader::loading::to_i16_samples(std::move(r));
    VoiceSlot& v = place(rig, 3, s, 2, 1.01f);
    set_shelf(v, 12.0);
  }
  // 4: scheduled stop inside a loop, no shelf.
  {
    auto s = rich_sample(6000, true, 1.3);
    s->loop_start = 1500;
    s->loop_end = 3500;
    VoiceSlot& v = place(rig, 4, s, 0, 0.93f);
    v.kind = kScheduledStop;
    v.stop_at = 2900.0;
  }
  // 5: a released loop that plays on to the end of its data, with a shelf and a tail ring.
  {
    auto s = rich_sample(3500, true, 3.1);
    s->loop_start = 1000;
    s->loop_end = 2000;
    VoiceSlot& v = place(rig, 5, s, 1, 1.75f);
    v.loop_released = 1;
    v.position = 250.5;
    set_shelf(v, -4.0);
    v.tail_ring = make_tail_capture(1, kFs);
  }
  // 6: an end fade under way on bus 2, mono, no shelf.
  {
    auto s = rich_sample(8000, false, 0.6);
    VoiceSlot& v = place(rig, 6, s, 2, 0.5f);
    v.fade_out = Ramp{true, 700.0f, 900.0f};
  }
  // 7: linear seam at an exact rate of 2 from a fractional start, shelf on.
  {
    auto s = rich_sample(12000, true, 1.9);
    s->loop_start = 3000;
    s->loop_end = 5000;
    s->loop_crossfade = 300;
    s->loop_crossfade_shape = CrossfadeShape::Linear;
    VoiceSlot& v = place(rig, 7, s, 0, 2.0f);
    v.position = 10.25;
    set_shelf(v, 9.0);
  }
  // 8 and 9: more shelf voices so groups of voices are not all full.
  {
    auto s = rich_sample(10000, true, 0.45);
    s->loop_start = 4000;
    s->loop_end = 9000;
    set_shelf(place(rig, 8, s, 1, 0.5f), 1.0);
    set_shelf(place(rig, 9, s, 0, 1.0f), -12.0);
  }
  Rendered out;
  const std::size_t blocks[] = {128, 128, 100, 37, 256, 1, 128, 500, 64, 3, 128, 300, 128};
  for (const std::size_t n : blocks) {
    render_block(vm, n);
    for (std::size_t b = 0; b < 3; ++b) out.values.insert(out.values.end(), vm.bus_buffers[b].begin(), vm.bus_buffers[b].begin() + 2 * n);
  }
  // Voice 0 still sounds; voice 5 has ended and been parked.
  std::vector<const VoiceSlot*> rings{&vm.voice_slots[0]};
  for (const auto& v : vm.retired_voices) {
    if (v.note == 45) rings.push_back(&v);
  }
  EXPECT_EQ(rings.size(), 2u);
  for (const VoiceSlot* v : rings) {
    if (!v->tail_ring) continue;
    const auto& ring = v->tail_ring->samples;
    out.values.insert(out.values.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ring.size(), 1800)));
  }
  out.sink_records = sink.count;
  return out;
}

std::string reference_path() { return std::string(VELMORA_TESTDATA_DIR) + "/render_reference.f32"; }

/// Renders the scene on the baseline path only while alive.
struct BaselineOnly {
  BaselineOnly() { render_baseline_only(true); }
  ~BaselineOnly() { render_baseline_only(false); }
};

void expect_matches_reference(const Rendered& got);

TEST(RenderReference, FixedSceneMatchesTheStoredRendering) {
  const Rendered got = render_scene();
  expect_matches_reference(got);
}

TEST(RenderReference, BaselineAndWidePathsGiveIdenticalSamples) {
  const Rendered wide = render_scene();
  Rendered base;
  {
    BaselineOnly scope;
    base = render_scene();
  }
  expect_matches_reference(base);
  ASSERT_EQ(base.values.size(), wide.values.size());
  std::size_t differing = 0;
  for (std::size_t k = 0; k < base.values.size(); ++k) differing += base.values[k] != wide.values[k] ? 1 : 0;
  EXPECT_EQ(differing, 0u) << (render_wide_vectors_available() ? "AVX2 path" : "no AVX2 here: both baseline");
  EXPECT_EQ(base.sink_records, wide.sink_records);
}

void expect_matches_reference(const Rendered& got) {
  ASSERT_GT(got.values.size(), 10000u);
  if (std::getenv("VELMORA_WRITE_RENDER_REFERENCE")) {
    std::ofstream f(reference_path(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(got.values.data()), static_cast<std::streamsize>(got.values.size() * 4));
    ASSERT_TRUE(f.good());
    GTEST_SKIP() << "reference written";
  }
  std::ifstream f(reference_path(), std::ios::binary);
  ASSERT_TRUE(f.good()) << reference_path();
  std::vector<float> ref(got.values.size());
  f.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * 4));
  ASSERT_EQ(static_cast<std::size_t>(f.gcount()), ref.size() * 4);
  ASSERT_EQ(f.peek(), std::char_traits<char>::eof()) << "reference is longer than the rendering";
  // The shelf and dip filters are 64-bit; reordering their additions moves a 32-bit output by
  // about one unit in the last place at most. Anything audible is orders of magnitude larger.
  double worst = 0.0, energy = 0.0;
  std::size_t first_bad = ref.size();
  for (std::size_t k = 0; k < ref.size(); ++k) {
    const double d = std::fabs(static_cast<double>(got.values[k]) - ref[k]);
    energy += static_cast<double>(ref[k]) * ref[k];
    if (d > 1e-6 + 1e-6 * std::fabs(ref[k]) && first_bad == ref.size()) first_bad = k;
    worst = std::max(worst, d);
  }
  EXPECT_GT(energy, 100.0);  // the scene is far from silent
  EXPECT_EQ(first_bad, ref.size()) << "first mismatch at value " << first_bad << ", worst difference " << worst;
  // Cut-off ends of the two voices that reach their data end while their shelves still ring.
  EXPECT_EQ(got.sink_records, 50u);
}

}  // namespace
}  // namespace velmora::voice_manager
