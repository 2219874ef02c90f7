// The block renderer: reading, loops and their seam, fades, buses, tails, pre-passes, synth
// chains, the rate change, and no allocation in steady-state rendering.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "tone/tone_info.hpp"
#include "voice_manager/voice_manager.hpp"
#include "voice_manager/voice_test_support.hpp"

// A counting allocator for the whole test program: counts only while `g_counting` is set.
namespace {
// Atomic because the operators below serve the whole program, whatever thread calls them. Relaxed
// order is enough: the counts are read on the thread that rendered, after counting is switched
// off.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
}  // namespace

// The other allocating forms below forward here, so one request is counted once whichever form was
// used. malloc(0) may return null, which would look like a failure, so a zero size asks for one
// byte.
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Deleting null is legal and releases nothing, so it is not counted. Memory came from malloc
// above, so it has to go back through free.
void operator delete(void* p) noexcept {
  if (p && g_counting.load(std::memory_order_relaxed)) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// Turns the bad_alloc of the throwing form into the null that nothrow callers expect. Going
// through that form also keeps the count in one place.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace velmora::voice_manager {
namespace {

using testing::make_dc_sample;
using testing::make_sample;
using testing::Rig;
using tone::Tone;
using tone::ToneVariant;

const Tone kPiano{ToneVariant::Piano};

/// Puts a sample voice straight into slot `i` (no note-on randomness).
VoiceSlot& place(Rig& rig, std::size_t i, Sample s, std::uint8_t bus = 0) {
  VoiceSlot& v = rig.vm.voice_slots[i];
  // Start from a default slot so that fades, loop state or a stop point from an earlier use cannot
  // leak into the test. Tests that depend on the step per frame set `rate_ratio` on the returned
  // reference.
  v = VoiceSlot{};
  v.kind = kSampleVoice;
  v.sample = std::move(s);
  v.gain = 1.0f;
  v.bus = bus;
  // Gives each slot its own note. The cast holds for slots up to 195; the largest pool here, 129
  // slots, ends at note 188.
  v.note = static_cast<std::uint8_t>(60 + i);
  v.started_at = rig.clock.now();
  v.tone = static_cast<std::uint16_t>(ToneVariant::Piano);
  return v;
}

// A Catmull-Rom curve reproduces a straight line exactly, so on the ramp the value read must equal
// the position.
TEST(SampleRead, CatmullRomEdgesAndExactLine) {
  auto s = std::make_shared<sample_loader::loading::DecodedSample>();
  std::vector<float> line(32);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<float>(i);
  s->left = sample_loader::loading::SampleData::from_f32(line);
  EXPECT_FLOAT_EQ(read_sample_frame(*s, 10.5)[0], 10.5f);
  EXPECT_FLOAT_EQ(read_sample_frame(*s, 10.5)[1], 10.5f);  // mono: right = left
  EXPECT_FLOAT_EQ(read_sample_frame(*s, 0.0)[0], 0.0f);
  // Frame 31 holds the value 31, yet the read gives 0: the last frame has no successor to
  // interpolate towards and already counts as past the end.
  EXPECT_EQ(read_sample_frame(*s, 31.0)[0], 0.0f);
  EXPECT_EQ(read_sample_frame(*s, 40.0)[0], 0.0f);
  // 16-bit data: the formula on integers, then the scale.
  auto q = std::make_shared<sample_loader::loading::DecodedSample>();
  q->left.kind = sample_loader::loading::SampleData::Kind::I16;
  q->left.i16 = {0, 100, 200, 300, 400};
  q->left.scale = 0.001f;
  // Halfway between 100 and 200 the curve gives (-0 + 9*100 + 9*200 - 300) / 16 = 150, and the
  // scale 0.001 turns that into 0.15.
  EXPECT_NEAR(read_sample_frame(*q, 1.5)[0], 0.15f, 1e-6f);
}

TEST(SampleFrame, LoopWrapsAtTheEndAndCrossfadesTheSeam) {
  Rig rig;
  auto s = make_dc_sample(3000, 0.5f);
  s->loop_start = 1000;
  s->loop_end = 2000;
  VoiceSlot& v = place(rig, 0, s);
  // One step of 0.5 leads to 2000.25, past the loop end. Subtracting the loop length of 1000 gives
  // 1000.25: the fraction must survive the wrap, or the pitch would jitter at the seam.
  v.position = 1999.75;
  v.rate_ratio = 0.5f;
  render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_DOUBLE_EQ(v.position, 1000.25);
  EXPECT_TRUE(v.has_wrapped);
  // Within the 1 ms seam the loop start and the material after the loop end (read at
  // q = position + 1000) are mixed with weights that sum to one: a constant stays constant.
  for (int i = 0; i < 48; ++i) ASSERT_NEAR(render_sample_voice_frame(v, 48000.0f, nullptr)[0], 0.5f, 1e-6f) << i;
}

TEST(SampleFrame, DefaultSeamMixesStartAndTailLinearly) {
  Rig rig;
  // Before the loop end the sample is 1, after it 0: the seam's output is the new side's weight.
  auto s = make_dc_sample(3000, 1.0f);
  std::vector<float> d(3000, 1.0f);
  for (std::size_t i = 2000; i < 3000; ++i) d[i] = 0.0f;
  s->left = sample_loader::loading::SampleData::from_f32(std::move(d));
  s->loop_start = 1000;
  s->loop_end = 2000;
  VoiceSlot& v = place(rig, 0, s);
  // The seam is mixed only after a wrap; on the first pass through the loop start there is no
  // earlier material to fade from. Setting the flag by hand spares the test a full pass.
  v.has_wrapped = 1;
  // A zero rate holds the position still, so each value of `d` is measured at exactly one point of
  // the seam. At d = 12 the weight of the new side is 12 / 48 = 0.25.
  v.rate_ratio = 0.0f;
  for (const double d : {0.0, 12.0, 24.0, 36.0}) {
    v.position = 1000.0 + d;
    EXPECT_NEAR(render_sample_voice_frame(v, 48000.0f, nullptr)[0], d / 48.0, 1e-6) << d;
  }
}

TEST(SampleFrame, EqualPowerSeamAndNoSeamNearTheEnd) {
  Rig rig;
  auto s = make_dc_sample(3000, 1.0f);
  s->loop_start = 1000;
  s->loop_end = 2000;
  s->loop_crossfade = 256;
  s->loop_crossfade_shape = sample_loader::loading::CrossfadeShape::EqualPower;
  VoiceSlot& v = place(rig, 0, s);
  v.has_wrapped = 1;
  // 128 frames into a 256-frame crossfade is the midpoint, where both weights are about 0.707.
  // Both sides read 1, so the sum is about 1.414: equal-power weights do not keep a constant
  // level, unlike the linear seam.
  v.position = 1128.0;
  v.rate_ratio = 0.0f;
  const auto lr = render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_NEAR(lr[0], std::sin(0.25f * 3.14159265f) + std::cos(0.25f * 3.14159265f), 1e-5f);

  auto e = make_dc_sample(2003, 1.0f);
  e->loop_start = 1000;
  e->loop_end = 2000;  // 3 frames before the data end: xf = 0
  VoiceSlot& w = place(rig, 1, e);
  w.has_wrapped = 1;
  w.position = 1000.0;
  w.rate_ratio = 0.0f;
  // With the crossfade shrunk to nothing, the loop start is heard alone at its full level, even
  // though the voice has wrapped.
  EXPECT_FLOAT_EQ(render_sample_voice_frame(w, 48000.0f, nullptr)[0], 1.0f);
}

TEST(SampleFrame, LoopDecayEndsTheVoiceOnItsTenthWrap) {
  Rig rig;
  auto s = make_dc_sample(200, 0.5f);
  s->loop_start = 0;
  s->loop_end = 100;
  sample_loader::loading::ExtendSettings ext;
  // About -6.02 dB, which halves the level on each pass. After nine passes 1/512 is left, after
  // ten 1/1024, and the limit that ends the voice must lie between the two.
  ext.loop_decay_db = 20.0f * std::log10(0.5f);
  VoiceSlot& v = place(rig, 0, s);
  v.loop = new_loop_state(ext, 60, 60);
  ASSERT_TRUE(v.loop.present);
  v.rate_ratio = 1.0f;
  // At rate 1 a 100-frame loop wraps once per 100 calls, so this stops right after the ninth wrap,
  // when the voice must still play without a fade.
  for (int i = 0; i < 100 * 9; ++i) render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_EQ(v.loop.loop_passes, 9u);
  EXPECT_FALSE(v.fade_out.active);
  for (int i = 0; i < 100; ++i) render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_EQ(v.loop.loop_passes, 10u);
  EXPECT_TRUE(v.fade_out.active);
  // The voice is not cut at once but gets a short fade-out: 96 frames are 2 ms at 48000.
  EXPECT_FLOAT_EQ(v.fade_out.total, 96.0f);
}

TEST(SampleFrame, LoopLowPassAndDipsFollowThePasses) {
  Rig rig;
  auto s = make_dc_sample(200, 0.5f);
  s->loop_start = 0;
  s->loop_end = 10;
  sample_loader::loading::ExtendSettings ext;
  // A decay this small keeps loop processing present while taking only 0.032 dB off in 32 passes,
  // so the voice does not end before the filters have been checked.
  ext.loop_decay_db = -0.001f;
  ext.loop_lpf_hz = 4000.0f;
  ext.loop_dips[0] = {1000.0f, 20.0f};
  ext.dip_count = 1;
  VoiceSlot& v = place(rig, 0, s);
  v.loop = new_loop_state(ext, 60, 60);
  v.rate_ratio = 1.0f;
  for (int i = 0; i < 30; ++i) render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_EQ(v.loop.loop_passes, 3u);
  EXPECT_EQ(v.loop.lpf_record_stages, 3);
  EXPECT_NEAR(v.loop.lpf_record_hz, 4000.0f, 1e-2f);
  // The dip deepens with each pass: three passes of 20 dB make 60 dB, which is a factor of 0.001.
  EXPECT_NEAR(v.loop.dips.sections[0].mix, 0.001, 1e-9);
  // With the 30 frames before, this makes 320 frames, or 32 passes of the 10-frame loop. The stage
  // count matched the passes at three but stands at only eight here, while the cutoff has dropped
  // to half its setting.
  for (int i = 0; i < 290; ++i) render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_EQ(v.loop.loop_passes, 32u);
  EXPECT_EQ(v.loop.lpf_record_stages, 8);
  EXPECT_NEAR(v.loop.lpf_record_hz, 2000.0f, 1e-2f);
  // Without loop processing a loop keeps its level for ever.
  auto plain = make_dc_sample(200, 0.5f);
  plain->loop_start = 0;
  plain->loop_end = 10;
  plain->loop_crossfade = 0;  // no seam crossfade, so the level is exact
  VoiceSlot& p = place(rig, 1, plain);
  p.rate_ratio = 1.0f;
  float last = 0.0f;
  for (int i = 0; i < 1000; ++i) last = render_sample_voice_frame(p, 48000.0f, nullptr)[0];
  EXPECT_FLOAT_EQ(last, 0.5f);
}

TEST(SampleFrame, AbsurdLoopDecayAtNoteOnLeavesTheLoopPlainAndTheOutputFinite) {
  const Tone tone = Tone::dynamic(4100);
  tone::ToneInfoMap map;
  map[tone].extend_didod = true;  // the instrument extends its loops
  // The tone table is not part of the Rig, so it is set once before the cases, each of which
  // builds a fresh Rig.
  tone::TONE_INFO_TABLE.replace_all(std::move(map));
  struct Case {
    float decay_db;
    bool extended;
  };
  // -1e6 dB underflows the pass gain to 0 and -900 dB to a subnormal: either made the tail gain
  // 1/d infinite.
  for (const Case c : {Case{-1.0e6f, false}, Case{-900.0f, false}, Case{-0.5f, true}}) {
    Rig rig;
    auto s = make_dc_sample(48000, 0.5f);
    s->loop_start = 1000;
    s->loop_end = 2000;
    sample_loader::loading::ExtendSettings ext;
    ext.loop_decay_db = c.decay_db;
    ext.loop_lpf_hz = 3000.0f;
    ext.loop_dips[0] = {50.0f, 3.0f};
    ext.dip_count = 1;
    s->extend = ext;
    rig.source->notes[60] = s;
    // The voice is started through the real note-on instead of `place`, because that is where the
    // extend settings are checked and turned into loop state. A refused decay leaves
    // `loop.present` false and the loop plays plainly.
    note_on_internal(rig.vm, tone, 60, 100, 0);
    const VoiceSlot* v = rig.find(60);
    ASSERT_NE(v, nullptr) << c.decay_db;
    EXPECT_EQ(v->loop.present, c.extended) << c.decay_db;
    // `heard` is needed beside `finite`: a silent output would be finite too and would hide a
    // voice that failed to play.
    bool finite = true, heard = false;
    for (int block = 0; block < 20; ++block) {  // about nine loop passes
      render_block(rig.vm, 512);
      for (std::size_t k = 0; k < 1024; ++k) {
        finite = finite && std::isfinite(rig.vm.bus_buffers[0][k]);
        heard = heard || rig.vm.bus_buffers[0][k] != 0.0f;
      }
    }
    EXPECT_TRUE(finite) << c.decay_db;
    EXPECT_TRUE(heard) << c.decay_db;
  }
}

TEST(SampleFrame, FadesBoostAndPan) {
  Rig rig;
  VoiceSlot& v = place(rig, 0, make_dc_sample(1000, 1.0f));
  v.pan = -0.5f;
  // A Ramp holds its active flag, the frames left and the total. With 4 of 4 left the fade-in gain
  // is 0, and the fifth frame is the first that must be at full level.
  v.fade_in = Ramp{true, 4.0f, 4.0f};
  auto lr = render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_FLOAT_EQ(lr[0], 0.0f);
  for (int i = 0; i < 4; ++i) lr = render_sample_voice_frame(v, 48000.0f, nullptr);
  EXPECT_FLOAT_EQ(lr[0], 1.0f);
  // A pan to the left leaves the left side alone and lowers the right by the pan amount: 1 - 0.5 =
  // 0.5.
  EXPECT_FLOAT_EQ(lr[1], 0.5f);
  v.boost = Ramp{true, 10.0f, 10.0f};
  v.fade_out = Ramp{true, 5.0f, 10.0f};
  lr = render_sample_voice_frame(v, 48000.0f, nullptr);
  // The fade-out has 5 of 10 frames left, a gain of 0.5, while the boost at the start of its ramp
  // doubles the level. The two multiply to 1.
  EXPECT_FLOAT_EQ(lr[0], 0.5f * 2.0f);
}

TEST(SampleFrame, CutOffEndIsReportedOnlyWhenLoud) {
  struct Sink final : SampleEndSink {
    std::vector<SampleEndRecord> records;
    void try_send(const SampleEndRecord& r) noexcept override { records.push_back(r); }
  } sink;
  Rig rig;
  VoiceSlot& loud = place(rig, 0, make_dc_sample(4, 0.5f));
  loud.rate_ratio = 2.0f;  // the last frame read (at 2) is still loud when the end is passed
  loud.group = 2;
  // Reads fall at 0 and 2, and the next position, 4, is past the data. The calls after that must
  // not send a second record.
  for (int i = 0; i < 4; ++i) render_sample_voice_frame(loud, 48000.0f, &sink);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].group, 2);
  // The voice ran out of sample data rather than finishing a fade, and the record has to tell
  // these two endings apart.
  EXPECT_FALSE(sink.records[0].fade_done);
  VoiceSlot& quiet = place(rig, 1, make_dc_sample(4, 0.0005f));
  quiet.rate_ratio = 2.0f;
  for (int i = 0; i < 4; ++i) render_sample_voice_frame(quiet, 48000.0f, &sink);
  EXPECT_EQ(sink.records.size(), 1u);
}

TEST(RenderBlock, ZeroFramesIdleAndBusRouting) {
  Rig rig;
  render_block(rig.vm, 0);
  // A block of zero frames returns before the buffers are even sized.
  EXPECT_TRUE(rig.vm.bus_buffers[0].empty());
  render_block(rig.vm, 64);
  for (const auto& b : rig.vm.bus_buffers) {
    // Buffers may be larger than the block, so only the first 2 * 64 interleaved values are
    // checked.
    ASSERT_GE(b.size(), 128u);
    for (std::size_t k = 0; k < 128; ++k) EXPECT_EQ(b[k], 0.0f);
  }
  EXPECT_TRUE(rig.vm.synth_fx_chains[0]->is_reset);
  place(rig, 0, make_dc_sample(1000, 0.25f), 7).rate_ratio = 1.0f;
  place(rig, 1, make_dc_sample(1000, 0.5f), 1).rate_ratio = 1.0f;
  render_block(rig.vm, 16);
  // Bus numbers above 2 land on bus 2, so the voice on bus 7 is found there. Index 20 is the left
  // value of frame 10 and index 21 the right one.
  EXPECT_FLOAT_EQ(rig.vm.bus_buffers[2][20], 0.25f);
  EXPECT_FLOAT_EQ(rig.vm.bus_buffers[1][21], 0.5f);
  EXPECT_FLOAT_EQ(rig.vm.bus_buffers[0][20], 0.0f);
  EXPECT_EQ(rig.vm.voice_slots[0].rendered, 1);
}

TEST(RenderBlock, LargeBlockGrowsBuffersOnce) {
  Rig rig;
  place(rig, 0, make_dc_sample(20000, 0.25f)).rate_ratio = 1.0f;
  render_block(rig.vm, 5000);
  EXPECT_EQ(rig.vm.bus_buffers[0].size(), 10000u);
  const float* data = rig.vm.bus_buffers[0].data();
  render_block(rig.vm, 5000);
  // An unchanged data pointer shows that the second block of the same size reused the storage. The
  // sample has 20000 frames, so the voice sounds through both blocks.
  EXPECT_EQ(rig.vm.bus_buffers[0].data(), data);
}

TEST(RenderBlock, FinishedVoicesAreParkedNotFreed) {
  Rig rig;
  rig.vm.voice_slots.resize(129);
  auto s = make_dc_sample(4, 0.1f);
  for (std::size_t i = 0; i < 129; ++i) place(rig, i, s).rate_ratio = 1.0f;
  // Allocation paths keep the parking list as large as the pool.
  ASSERT_FALSE(find_free_voice_slot(rig.vm).has_value());
  // Eight frames run past the end of the 4-frame sample, so all 129 voices finish within this
  // single block.
  render_block(rig.vm, 8);
  EXPECT_EQ(rig.sounding(), 0u);
  EXPECT_EQ(rig.vm.retired_voices.size(), 129u);
  // The 129 parked voices still hold their references, plus the local `s`. A lower count would
  // mean that the renderer had dropped sample references itself, and dropping the last one frees
  // memory.
  EXPECT_EQ(s.use_count(), 130);
}

TEST(RenderBlock, BassSynthLevelSnapsToItsTarget) {
  Rig rig;
  // An all-zero tail gives the renderer something to play for all 5120 frames without adding
  // sound. The level can then move towards its target.
  rig.vm.release_tails.push_back(ReleaseTail{std::vector<float>(100000, 0.0f), 0, 1.0f, 0});
  rig.vm.bass_synth_level_target = 0.5f;
  float prev = 1.0f;
  for (int b = 0; b < 20; ++b) {
    render_block(rig.vm, 256);
    EXPECT_LE(rig.vm.bass_synth_level, prev);
    prev = rig.vm.bass_synth_level;
  }
  // Compared exactly on purpose: smoothing that only creeps closer would leave a tiny remainder,
  // so the level must be set to the target once it is near.
  EXPECT_EQ(rig.vm.bass_synth_level, 0.5f);
}

TEST(RenderBlock, ReleaseTailsMixIntoTheirBusAndRetire) {
  Rig rig;
  rig.vm.release_tails.push_back(ReleaseTail{{1.0f, 2.0f, 3.0f}, 0, 1.0f, 2});
  rig.vm.release_tails.push_back(ReleaseTail{{10.0f, 20.0f, 30.0f, 40.0f, 50.0f}, 0, 1.0f, 5});
  render_block(rig.vm, 6);
  const auto& b = rig.vm.bus_buffers[2];
  // Both tails reach bus 2, the second because bus 5 is clamped. Frame 0 sums 1 + 10 before the
  // common factor 0.075, and the mono result goes to both sides.
  EXPECT_FLOAT_EQ(b[0], 11.0f * 0.075f);
  EXPECT_FLOAT_EQ(b[1], 11.0f * 0.075f);
  // From frame 3 the shorter tail has run out and only the second contributes. By frame 5 both are
  // done and the bus is silent.
  EXPECT_FLOAT_EQ(b[2 * 3], 40.0f * 0.075f);
  EXPECT_FLOAT_EQ(b[2 * 5], 0.0f);
  EXPECT_TRUE(rig.vm.release_tails.empty());
  EXPECT_EQ(rig.vm.finished_tails.size(), 2u);
}

/// The release-tail mix done one frame at a time: every tail adds to its bus's sum in list
/// order, played-out tails are removed from the back by swapping in the last one, parked while
/// `park_room` lasts.
void mix_tails_frame_by_frame(std::vector<ReleaseTail>& tails, std::size_t& park_room, std::size_t frames,
                              std::array<std::vector<float>, 3>& buses) {
  for (auto& b : buses) b.assign(2 * frames, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    if (tails.empty()) continue;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (auto& t : tails) {
      // A played-out tail that could not be parked reads as silence, but its position keeps
      // advancing. The test compares positions, so the renderer has to advance them as well.
      const float x = t.position < t.samples.size() ? t.samples[t.position] : 0.0f;
      ++t.position;
      sum[t.bus > 2 ? 2 : t.bus] += x * t.gain;
    }
    // Going from the back makes the swap safe: the tail moved into slot `k` comes from an index
    // already checked, so none is skipped. The swap also changes the list order, and with it the
    // order of later additions.
    for (std::size_t k = tails.size(); k-- > 0;) {
      if (tails[k].position < tails[k].samples.size() || park_room == 0) continue;
      --park_room;
      if (k + 1 != tails.size()) tails[k] = std::move(tails.back());
      tails.pop_back();
    }
    for (std::size_t b = 0; b < 3; ++b) {
      // The factor is applied once to the finished sum. Scaling each tail first could round
      // differently and break the exact comparison.
      buses[b][2 * i] += sum[b] * 0.075f;
      buses[b][2 * i + 1] += sum[b] * 0.075f;
    }
  }
}

TEST(RenderBlock, ReleaseTailsMixExactlyAsFrameByFrame) {
  // Tails of many lengths (some ending on, before and after run and block edges), on every bus,
  // part-played ones, an empty one, one already played out; and parking room for only five,
  // so later played-out tails stay in the list, silent.
  const auto tail = [](std::size_t n, std::uint64_t pos, float gain, std::uint8_t bus, float seed) {
    ReleaseTail t{std::vector<float>(n), pos, gain, bus};
    for (std::size_t k = 0; k < n; ++k) t.samples[k] = std::sin(seed * static_cast<float>(k + 1)) * (1.0f + seed);
    return t;
  };
  std::vector<ReleaseTail> start{tail(1, 0, 0.9f, 0, 0.3f),      tail(3, 0, 1.0f, 2, 1.1f),
                                 tail(31, 0, 0.7f, 1, 0.7f),     tail(32, 0, 1.3f, 0, 2.1f),
                                 tail(33, 5, 0.5f, 7, 0.2f),     tail(0, 0, 1.0f, 1, 0.0f),
                                 tail(70, 70, 1.0f, 0, 0.9f),    tail(200, 13, 0.25f, 2, 1.7f),
                                 tail(129, 0, 1.0f, 1, 0.45f),   tail(5000, 100, 0.8f, 0, 0.05f),
                                 tail(257, 1, 1.0f / 3.0f, 2, 3.3f), tail(64, 0, 2.0f, 1, 0.6f)};
  Rig rig;
  const std::size_t cap = rig.vm.finished_tails.capacity();
  // Fills the parking list until just five places are free, and those five match the model's
  // `park_room`.
  for (std::size_t k = 0; k + 5 < cap; ++k) rig.vm.finished_tails.push_back(ReleaseTail{{1.0f}, 0, 1.0f, 0});
  rig.vm.release_tails = start;
  rig.vm.release_tails.reserve(cap);
  std::vector<ReleaseTail> model = start;
  std::size_t park_room = 5;
  std::array<std::vector<float>, 3> expected;
  // The blocks add up to 5530 frames, so even the longest tail, with 4900 frames to go, plays out.
  // Of the twelve tails five are parked and seven stay in the list.
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{30}, std::size_t{128},
                              std::size_t{300}, std::size_t{5000}}) {
    render_block(rig.vm, n);
    mix_tails_frame_by_frame(model, park_room, n, expected);
    for (std::size_t b = 0; b < 3; ++b) {
      for (std::size_t k = 0; k < 2 * n; ++k) {
        // Exact equality, because float sums depend on the order of additions: the renderer must
        // add the tails in the same order as the model, also after tails have been swapped.
        ASSERT_EQ(rig.vm.bus_buffers[b][k], expected[b][k]) << "block " << n << " bus " << b << " value " << k;
      }
    }
    ASSERT_EQ(rig.vm.release_tails.size(), model.size()) << n;
    for (std::size_t k = 0; k < model.size(); ++k) {
      EXPECT_EQ(rig.vm.release_tails[k].samples.size(), model[k].samples.size()) << k;
      EXPECT_EQ(rig.vm.release_tails[k].position, model[k].position) << k;
    }
  }
  EXPECT_EQ(rig.vm.finished_tails.size(), cap);
  EXPECT_EQ(park_room, 0u);
  EXPECT_FALSE(model.empty());  // the stuck tails are still listed
}

TEST(RenderBlock, ReverbOnBusOneKeepsTheRendererBusy) {
  Rig rig;
  rig.vm.melody_reverb_enabled = true;
  rig.vm.melody_reverb_wet = 1.0f;
  place(rig, 0, make_dc_sample(64, 0.5f), 1).rate_ratio = 1.0f;
  // The 64-frame sample ends inside this block. Energy is summed only over the blocks that follow,
  // so whatever is found there comes from the reverb.
  render_block(rig.vm, 128);
  float energy = 0.0f;
  for (int b = 0; b < 8; ++b) {
    render_block(rig.vm, 512);
    for (float x : rig.vm.bus_buffers[1]) energy += std::fabs(x);
  }
  EXPECT_GT(energy, 0.0f);  // the reverb tail rings on with no voice left
}

TEST(PrePasses, ChordOfOneShotsEndsWithItsShortestSample) {
  Rig rig;
  const std::size_t lengths[3] = {48000, 72000, 96000};
  for (std::size_t i = 0; i < 3; ++i) {
    VoiceSlot& v = place(rig, i, make_dc_sample(lengths[i], 0.1f));
    v.rate_ratio = 1.0f;
    v.end_sync = true;
    // Starts 10 ms apart keep the notes close enough to count as one chord.
    v.started_at = rig.clock.now() + std::chrono::milliseconds(10 * i);
  }
  render_block(rig.vm, 16);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.vm.voice_slots[i].kind, kScheduledStop);
    // All three take the length of the shortest sample, 48000 frames, although the others could
    // play for 72000 and 96000.
    EXPECT_DOUBLE_EQ(rig.vm.voice_slots[i].stop_at, 48000.0);
  }
  // Spread over 300 ms only the two notes within 100 ms of the latest are trimmed.
  Rig late;
  for (std::size_t i = 0; i < 3; ++i) {
    VoiceSlot& v = place(late, i, make_dc_sample(lengths[i], 0.1f));
    v.rate_ratio = 1.0f;
    v.end_sync = true;
    // Starts at 0, 300 and 350 ms. The last two form the group and share the shorter of their
    // lengths, 72000, while the first plays on untouched.
    v.started_at = late.clock.now() + std::chrono::milliseconds(i == 0 ? 0 : 250 + 50 * i);
  }
  render_block(late.vm, 16);
  EXPECT_EQ(late.vm.voice_slots[0].kind, kSampleVoice);
  EXPECT_DOUBLE_EQ(late.vm.voice_slots[1].stop_at, 72000.0);
}

TEST(PrePasses, PartnerVoiceEndsWithItsPartner) {
  Rig rig;
  VoiceSlot& y = place(rig, 0, make_dc_sample(96000, 0.1f));
  y.kind = kScheduledStop;
  // The partner is already due to stop after 48000 of its own frames, one second after it started.
  y.stop_at = 48000.0;
  y.rate_ratio = 1.0f;
  y.end_sync = true;
  y.rendered = 1;
  y.tone = static_cast<std::uint16_t>(ToneVariant::HornsHi);
  VoiceSlot& x = place(rig, 1, make_dc_sample(96000, 0.1f));
  x.rate_ratio = 1.0f;
  x.end_sync = true;
  // The partner is named by its tone, which must match the tone set on `y` above.
  x.pair_partner = Tone(ToneVariant::HornsHi);
  x.started_at = y.started_at + std::chrono::milliseconds(50);
  render_block(rig.vm, 1);
  EXPECT_EQ(rig.vm.voice_slots[1].kind, kScheduledStop);
  // `stop_at` counts from the voice's own start. `x` began 50 ms later, so to end together it has
  // 0.95 s left, or 45600 frames.
  EXPECT_NEAR(rig.vm.voice_slots[1].stop_at, 0.95 * 48000.0, 1e-6);
}

TEST(PrePasses, EnsembleChordsAreSpreadByPitch) {
  struct Case {
    std::vector<std::uint8_t> notes;
    std::vector<float> pans;
  };
  for (const Case& c : {Case{{48, 60}, {0.0f, -0.1f}}, Case{{48, 52}, {-0.1f, -0.5f}},
                        Case{{60, 64, 67, 71}, {-0.1f, -0.5f, 0.5f, 0.1f}},
                        Case{{48, 60, 64, 67, 71}, {0.0f, -0.1f, -0.5f, 0.5f, 0.1f}}}) {
    Rig rig;
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      // Slots are filled in reverse order of pitch, so the expected pans come out only if the
      // spread goes by note and not by slot. The pan also depends on the whole chord: note 48 is
      // centred below 60 but at -0.1 beside 52.
      VoiceSlot& v = place(rig, c.notes.size() - 1 - i, make_dc_sample(4800, 0.1f));
      v.tone = static_cast<std::uint16_t>(ToneVariant::HornsLo);
      v.note = c.notes[i];
    }
    render_block(rig.vm, 1);
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      EXPECT_FLOAT_EQ(rig.vm.voice_slots[c.notes.size() - 1 - i].pan, c.pans[i]) << "note " << int(c.notes[i]);
    }
  }
  Rig apart;
  for (std::size_t i = 0; i < 2; ++i) {
    VoiceSlot& v = place(apart, i, make_dc_sample(4800, 0.1f));
    v.tone = static_cast<std::uint16_t>(ToneVariant::HornsLo);
    // A 40 ms gap is too wide for one chord, so the pan keeps its default of 0.
    v.started_at = apart.clock.now() + std::chrono::milliseconds(40 * i);
  }
  render_block(apart.vm, 1);
  EXPECT_EQ(apart.vm.voice_slots[0].pan, 0.0f);
}

TEST(SynthChains, QuietChainCountsDownItsTailAndResets) {
  Rig rig;
  note_on_internal(rig.vm, Tone(ToneVariant::SynthEngine), 60, 100, 1);  // melody synth notes play on bus 0
  render_block(rig.vm, 256);
  // While a voice feeds the chain, the counter is held at its full length; the countdown needs
  // silence.
  EXPECT_EQ(rig.vm.synth_tail_frames[0], rig.vm.synth_tail_length);
  release_all_voices(rig.vm, false);
  std::uint32_t prev = rig.vm.synth_tail_frames[0];
  // The limit of 400 blocks, about two seconds at 48000, keeps a counter that never reaches zero
  // from hanging the test.
  for (int b = 0; b < 400 && rig.vm.synth_tail_frames[0] != 0; ++b) {
    render_block(rig.vm, 256);
    // The counter is compared only once no voice sounds, since a fading voice can still refill it.
    if (rig.sounding() == 0) {
      EXPECT_LE(rig.vm.synth_tail_frames[0], prev);
      prev = rig.vm.synth_tail_frames[0];
    }
  }
  EXPECT_EQ(rig.vm.synth_tail_frames[0], 0u);
  // The reset is checked after one more block, rendered with the counter already at zero.
  render_block(rig.vm, 256);
  EXPECT_TRUE(rig.vm.synth_fx_chains[0]->is_reset);
}

TEST(RateChange, SameRateKeepsVoicesNewRateReleasesThem) {
  Rig rig;
  rig.source->notes[60] = make_sample(96000);
  note_on_internal(rig.vm, kPiano, 60, 100, 0);
  rig.vm.finished_tails.push_back(ReleaseTail{{1.0f}, 0, 1.0f, 0});
  rig.vm.melody_reverb_enabled = true;
  // Kept for an address comparison only. After the rate call the chain it points to may be
  // destroyed, so it must not be dereferenced.
  auto* old_chain = rig.vm.synth_fx_chains[0].get();
  // Setting the rate already in use still rebuilds the chains, empties the parked tails and
  // switches the reverb off, but the sounding voice goes on without a fade.
  set_output_sample_rate(*rig.shared, 48000);
  EXPECT_NE(rig.vm.synth_fx_chains[0].get(), old_chain);
  EXPECT_TRUE(rig.vm.synth_fx_chains[0]->publish_meters);
  EXPECT_TRUE(rig.vm.finished_tails.empty());
  EXPECT_FALSE(rig.vm.melody_reverb_enabled);
  EXPECT_FALSE(rig.find(60)->fade_out.active);
  // Equals 1 - exp(-1/240), a time constant of 5 ms at 48000 frames per second.
  EXPECT_NEAR(rig.vm.level_smoothing_coef, 0.0041580f, 1e-6f);
  set_output_sample_rate(*rig.shared, 44100);
  EXPECT_TRUE(rig.find(60)->fade_out.active);
  EXPECT_EQ(rig.vm.synth_tail_length, 941u);
  // The lengths are kept in frames and so follow the rate: 352800 frames are 8 s at 44100.
  EXPECT_EQ(rig.vm.synth_hold_length, 352800u);
  EXPECT_EQ(current_output_rate(), 44100u);
  // The output rate is shared by the whole program, so it is put back for the tests that run
  // afterwards.
  set_output_sample_rate(*rig.shared, 48000);
}

TEST(RealTime, SteadyStateRenderingNeitherAllocatesNorFrees) {
  Rig rig;
  auto s = make_sample(48000 * 2, 60, 0.3f, 109.0, true);
  s->loop_start = 4800;
  s->loop_end = 90000;
  sample_loader::loading::ExtendSettings ext;
  ext.loop_decay_db = -0.5f;
  ext.loop_lpf_hz = 3000.0f;
  ext.loop_dips[0] = {800.0f, 3.0f};
  ext.dip_count = 1;
  s->extend = ext;
  for (std::uint8_t n = 40; n < 80; ++n) rig.source->notes[n] = s;
  for (std::uint8_t n = 40; n < 80; ++n) note_on_internal(rig.vm, kPiano, n, 100, n % 3);
  for (int i = 0; i < 8; ++i) note_on_internal(rig.vm, Tone(ToneVariant::SynthEngine), 50 + i, 100, i % 3);
  rig.vm.melody_reverb_enabled = true;
  // Long enough to sound through the 512 warm-up frames and the 25600 counted ones, so tail mixing
  // is part of the measurement.
  rig.vm.release_tails.push_back(ReleaseTail{std::vector<float>(48000, 0.01f), 0, 1.0f, 1});
  // Warm-up: the first blocks may size buffers, which is allowed once and must happen before
  // counting starts.
  for (int i = 0; i < 4; ++i) render_block(rig.vm, 128);
  // Twenty voices are released just before counting so that their fades end inside the measured
  // blocks, where a finished voice could tempt the renderer into freeing its sample.
  for (std::uint8_t n = 40; n < 60; ++n) note_off(rig.vm, n, false, false, n % 3, std::nullopt);
  g_allocs = 0;
  g_frees = 0;
  g_counting = true;
  for (int i = 0; i < 200; ++i) render_block(rig.vm, 128);
  // Counting stops before the checks, because the test framework may allocate on its own.
  g_counting = false;
  EXPECT_EQ(g_allocs.load(), 0);
  EXPECT_EQ(g_frees.load(), 0);
  EXPECT_GT(rig.vm.retired_voices.size(), 0u);  // the faded voices were parked meanwhile
}

}  // namespace
}  // namespace velmora::voice_manager
namespace velmora::voice_manager {
namespace {

// The level measurement renders its copies with the block renderer: it must give the frame
// renderer's samples exactly (and leave the voice where the frame renderer would), through fades,
// pan, another rate, a loop with its processing and the shelf.
TEST(SampleBlock, GivesTheFrameRenderersSamples) {
  struct Case {
    const char* name;
    bool loop;
    bool shelf;
  };
  for (const Case c : {Case{"plain", false, false}, Case{"looped with processing", true, false},
                       Case{"with the shelf", false, true}}) {
    SCOPED_TRACE(c.name);
    auto s = testing::make_sample(48000, 60, 0.5f, 97.3, true);
    VoiceSlot a;
    a.kind = kSampleVoice;
    // An uneven rate and a fractional start make nearly every read fall between frames, so
    // interpolation is compared too.
    a.rate_ratio = 1.0371f;
    a.gain = 0.7f;
    a.pan = 0.2f;
    a.position = 10.25;
    a.fade_in = Ramp{true, 100.0f, 100.0f};
    // At 30000 frames this fade outlasts the 9000 rendered, while the fade-in ends after 100. The
    // comparison thus covers both fades together and the fade-out alone.
    a.fade_out = Ramp{true, 30000.0f, 30000.0f};
    if (c.loop) {
      s->loop_start = 1000;
      s->loop_end = 2000;
      sample_loader::loading::ExtendSettings ext;
      ext.loop_decay_db = -0.5f;
      ext.loop_lpf_hz = 4000.0f;
      ext.loop_dips[0] = {1000.0f, 6.0f};
      ext.dip_count = 1;
      a.loop = new_loop_state(ext, 60, 60);
    }
    if (c.shelf) {
      a.shelf_enabled = true;
      a.shelf_coefs = {0.9, -0.5, 0.2, -0.4, 0.1};
    }
    a.sample = s;
    // Copied once the setup is complete, so both renderers start from the same state. Position,
    // fades and filter state then advance separately, while the sample itself is shared.
    VoiceSlot b = a;
    constexpr std::size_t kFrames = 9000;
    std::vector<float> out(2 * kFrames);
    render_sample_voice_block(b, 48000.0f, kFrames, out.data());
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto f = render_sample_voice_frame(a, 48000.0f, nullptr);
      // No tolerance: the block renderer has to do the same float operations in the same order as
      // the frame renderer.
      ASSERT_EQ(f[0], out[2 * i]) << "frame " << i;
      ASSERT_EQ(f[1], out[2 * i + 1]) << "frame " << i;
    }
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.loop.loop_passes, b.loop.loop_passes);
    // Guards the case itself: 9000 steps of 1.0371 reach about 9344 unwrapped, which is eight
    // wraps of the 1000-frame loop.
    if (c.loop) EXPECT_GT(b.loop.loop_passes, 3u);
  }
}

}  // namespace
}  // namespace velmora::voice_manager
