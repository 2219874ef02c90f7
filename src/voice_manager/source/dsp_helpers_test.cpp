/*
 * Checks sample choice, loop extension, filtering, name formatting and release-tail helpers
 * against small inputs whose results can be worked out by hand. Index results refer to positions
 * in the caller's original list, so the tests use unsorted input to show that order is kept. The
 * stateful helpers are run more than once on the same object, which shows what a second call
 * resets and what it carries over. Tail rendering is compared between separately built reverb
 * sets, because a render changes the set it runs on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tone/tone_info.hpp"
#include "voice_manager/source/release_tails.hpp"
#include "voice_manager/source/strum_realism.hpp"
#include "voice_manager/source/voice_helpers.hpp"

namespace velmora::voice_manager {
namespace {

namespace ld = sample_loader::loading;
using Positions = std::vector<std::size_t>;

TEST(StrumRealism, TuneClusters) {
  struct Case {
    std::vector<std::int32_t> cents;
    Positions expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{12}, {0}},
      {{0, 3, 9}, {0, 1, 2}},       // gaps 3 and 6: one cluster
      {{0, 7}, {0}},                // scores 0 and 7
      {{-8, 8}, {0}},               // tie: the lower group
      {{-20, 0, 15, 40}, {0, 1, 2}},  // widest gap 25 cuts off 40
      {{0, 10, 20}, {0}},           // equal widest gaps: the first cuts
      {{5, -12, 6}, {0, 2}},        // unsorted input
  };
  for (const auto& c : cases) EXPECT_EQ(choose_tune_cluster(c.cents, true, 0), c.expected);
}

// With the second argument false the seed picks the group, so equal tone, note and layer must
// repeat the same pick. The 20-cent gap splits the input into two groups of one, which makes the
// pick readable from the position.
TEST(StrumRealism, MelodyGroupIsStablePerToneNoteAndLayer) {
  const std::vector<std::int32_t> two{0, 20};
  EXPECT_EQ(choose_tune_cluster(two, false, strum_seed(0, 60, 1)), Positions{0});
  EXPECT_EQ(choose_tune_cluster(two, false, strum_seed(1, 60, 1)), Positions{0});
  EXPECT_EQ(choose_tune_cluster(two, false, strum_seed(0, 60, 2)), Positions{1});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(choose_tune_cluster(two, false, strum_seed(0, 60, 2)), Positions{1});
}

TEST(StrumRealism, SplitKeepsCandidateOrder) {
  std::vector<ld::SampleHandle> c;
  // Positions 0 to 4 hold notes 61, 60, 59, 60 and 62, so each group below must list its positions
  // in ascending order and the two 60s keep their own cents.
  for (auto [note, cents] : std::vector<std::pair<int, int>>{{61, 0}, {60, 4}, {59, 0}, {60, -3}, {62, 0}}) {
    auto s = std::make_shared<ld::DecodedSample>();
    s->root_note = static_cast<std::uint8_t>(note);
    s->tune_cents = cents;
    c.push_back(s);
  }
  const auto split = split_by_root_note(collect_root_notes(c), 60);
  EXPECT_EQ(split.same, (Positions{1, 3}));
  EXPECT_EQ(split.above, (Positions{0, 4}));
  EXPECT_EQ(split.below, Positions{2});
  EXPECT_EQ(collect_tune_cents(split.same, c), (std::vector<std::int32_t>{4, -3}));
  // No sample has root 70, so the group of equal notes is empty.
  EXPECT_TRUE(split_by_root_note(collect_root_notes(c), 70).same.empty());
}

TEST(LoopExtension, SetUp) {
  ld::ExtendSettings s;
  s.loop_decay_db = -1.0f;
  s.loop_lpf_hz = 1000.0f;
  s.loop_dips = {{{2.0f, 0.5f}, {0.0f, 1.0f}, {3.0f, 0.0f}, {4.0f, 0.25f}, {5.0f, 1.0f}, {6.0f, 1.0f}}};
  // Four dips are in use. The entries at rates 5 and 6 are valid in themselves and must still be
  // ignored because they lie past this count.
  s.dip_count = 4;

  LoopExtension e;
  init_loop_extension(e, s, 60, 60);
  ASSERT_TRUE(e.active);
  // A decay of -1 dB per pass is a factor of about 0.891, and its inverse is about 1.122.
  EXPECT_FLOAT_EQ(e.pass_gain, std::pow(10.0f, -1.0f / 20.0f));
  EXPECT_FLOAT_EQ(e.inverse_pass_gain, 1.0f / e.pass_gain);
  EXPECT_FLOAT_EQ(e.lowpass_hz, 1000.0f);
  EXPECT_TRUE(e.lowpass_valid);
  ASSERT_EQ(e.dip_count, 2);  // the zero-rate and zero-depth dips are dropped, later ones move up
  EXPECT_EQ(e.dips[0], (std::pair<float, float>{2.0f, 0.5f}));
  EXPECT_EQ(e.dips[1], (std::pair<float, float>{4.0f, 0.25f}));
  // Note 60 in equal temperament with A4 at 440 Hz is 440 * 2^(-9/12), about 261.63 Hz, which
  // makes the dip width about 87.2 Hz.
  EXPECT_NEAR(e.note_hz, 261.6256f, 1e-3f);
  EXPECT_FLOAT_EQ(e.dip_width_hz, e.note_hz / 3.0f);

  // The same object is set up again, so values from the earlier call must be replaced, not scaled
  // a second time.
  init_loop_extension(e, s, 72, 60);  // an octave up doubles rates and cut-off
  EXPECT_NEAR(e.lowpass_hz, 2000.0f, 1e-2f);
  EXPECT_NEAR(e.dips[0].first, 4.0f, 1e-4f);

  // A zero cut-off turns off the filter alone; the extension itself stays active.
  s.loop_lpf_hz = 0.0f;
  init_loop_extension(e, s, 60, 60);
  EXPECT_TRUE(e.active);
  EXPECT_FALSE(e.lowpass_valid);

  // A decay must be finite and below 0 dB. At -1.0e6 the value is finite, but its gain underflows
  // to 0 in a float, which leaves no usable inverse.
  for (float db : {0.0f, 3.0f, NAN, -INFINITY, -1.0e6f}) {
    s.loop_decay_db = db;
    init_loop_extension(e, s, 60, 60);
    EXPECT_FALSE(e.active) << db;
  }
}

TEST(VoiceLowpass, CascadeAndPassThrough) {
  VoiceLowpass lp;
  // A non-zero memory is planted so that a filter step running by mistake would change it visibly.
  lp.left[0] = 0.7f;
  EXPECT_EQ(voice_lowpass_tick(lp, 0.3f, -0.2f), (std::pair<float, float>{0.3f, -0.2f}));
  EXPECT_EQ(lp.left[0], 0.7f);  // no stage: memories untouched

  // Start from fresh memories, since the 0.7 left above would shift the expected values.
  lp = VoiceLowpass{};
  lp.stages = 2;
  lp.k = 0.5f;
  const auto [l, r] = voice_lowpass_tick(lp, 1.0f, -1.0f);
  EXPECT_FLOAT_EQ(l, 0.25f);  // 0.5, then 0.5 of the way to 0.5
  EXPECT_FLOAT_EQ(r, -0.25f);
  EXPECT_FLOAT_EQ(lp.left[0], 0.5f);
}

TEST(NoteTexts, NamesAndStems) {
  EXPECT_EQ(note_name_text(60), "C4");
  EXPECT_EQ(note_name_text(61), "Cs4");
  // The octave is the note divided by 12, minus 1: note 0 gives -1, and 255 is 21 * 12 + 3, which
  // gives Ds in octave 20.
  EXPECT_EQ(note_name_text(0), "C-1");
  EXPECT_EQ(note_name_text(255), "Ds20");
  EXPECT_EQ(audio_file_stem("048_C3.flac"), "048_C3");
  EXPECT_EQ(audio_file_stem("a.b.aiff"), "a.b");
  // Suffix matching is case-sensitive and exact, and a name without a recognised suffix comes back
  // whole.
  for (const char* kept : {"060_C4.WAV", "060_C4.wave", "060_C4", "x.txt"}) EXPECT_EQ(audio_file_stem(kept), kept);
}

TEST(ReleaseTails, CaptureRing) {
  // The ring covers 0.15 s: 48000 * 0.15 is 7200. At 1 Hz that would be 0.15 of a sample, so the
  // size is held at one or more.
  EXPECT_EQ(make_tail_capture(0, 48000.0f).samples.size(), 7200u);
  EXPECT_EQ(make_tail_capture(0, 1.0f).samples.size(), 1u);
  EXPECT_EQ(make_tail_capture(0, 6.0f).samples.size(), 1u);

  TailCapture c = make_tail_capture(1, 20.0f);  // 3 samples
  ASSERT_EQ(c.samples.size(), 3u);
  // Each push stores the mean of both channels: 2, 3, 4, then 5. The fourth overwrites the oldest,
  // so 3, 4, 5 remain, and reading them in time order has to start in the middle of the ring.
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f}) c.push(x, x + 2.0f);
  EXPECT_EQ(c.filled, 3u);
  EXPECT_EQ(c.ordered(), (std::vector<float>{3.0f, 4.0f, 5.0f}));

  tone::ToneInfoTable table;
  const auto on = tone::Tone::dynamic(300), off = tone::Tone::dynamic(301);
  tone::ToneInfoMap records;
  records[on].release_reverb_on = true;
  records[on].release_reverb_size = tone::ReleaseTailSize::Large;
  records[off].release_reverb_on = false;
  table.replace_all(records);
  const auto capture = new_tail_capture(on, 48000.0f, table);
  ASSERT_TRUE(capture);
  // The index selects the reverb and its decay time; Large is the last of the three.
  EXPECT_EQ(capture->size_index, 2);
  EXPECT_EQ(capture->samples.size(), 7200u);
  EXPECT_FALSE(new_tail_capture(off, 48000.0f, table));
  // Tone 302 has no record at all, which gives no capture, just like a record with the reverb
  // turned off.
  EXPECT_FALSE(new_tail_capture(tone::Tone::dynamic(302), 48000.0f, table));
}

TEST(ReleaseTails, ReverbsAndRender) {
  // The low rates shrink the comb buffers to a few samples, where rounding of the length matters
  // most. Feedback must stay below 1 for the tail to die out.
  for (float rate : {48000.0f, 8000.0f, 200.0f}) {
    const auto reverbs = build_release_tail_reverbs(rate);
    for (std::size_t i = 0; i < 3; ++i) {
      for (const auto& comb : reverbs[i].combs) {
        EXPECT_LE(comb.feedback, 0.98f);
        EXPECT_FLOAT_EQ(comb.feedback, synth::freeverb_comb_feedback(comb.buffer.size(), rate, kReleaseTailDecaySecs[i]));
        EXPECT_FLOAT_EQ(comb.damp1, 0.58f);
        EXPECT_FLOAT_EQ(comb.damp2, 0.42f);
      }
    }
  }
  auto reverbs = build_release_tail_reverbs(48000.0f);
  const std::vector<float> input(100, 0.0f);
  // The render adds 1.5 times the decay time after the input: 0.4 s gives 0.6 s, or 28800 samples,
  // and 2.0 s gives 144000.
  EXPECT_EQ(render_release_tail(reverbs[0], input, 0.4f, 48000.0f, false).size(), 100u + 28800u);
  EXPECT_EQ(render_release_tail(reverbs[2], input, 2.0f, 48000.0f, false).size(), 100u + 144000u);
  // Silence: the last of the equal maxima is kept, so one sample remains.
  EXPECT_EQ(render_release_tail(reverbs[1], input, 1.1f, 48000.0f, true).size(), 1u);

  // Trim cuts at the loudest sample and fades in over 144 samples at 48 kHz.
  std::vector<float> burst(200);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = std::sin(static_cast<float>(i) * 0.3f);
  // Two separate sets are needed because a render moves the buffer positions, so two renders on
  // one set could not be compared sample by sample.
  auto a = build_release_tail_reverbs(48000.0f);
  auto b = build_release_tail_reverbs(48000.0f);
  const auto full = render_release_tail(a[0], burst, 0.4f, 48000.0f, false);
  const auto trimmed = render_release_tail(b[0], burst, 0.4f, 48000.0f, true);
  std::size_t peak = 0;
  // The comparison accepts equality so that the last of several equal maxima wins, as in the trim
  // itself.
  for (std::size_t i = 0; i < full.size(); ++i)
    if (std::fabs(full[i]) >= std::fabs(full[peak])) peak = i;
  ASSERT_EQ(trimmed.size(), full.size() - peak);
  for (std::size_t j = 0; j < 300; ++j) {
    // The ramp lasts 3 ms. Its first sample has gain 1/144, not 0, and sample 143 reaches exactly
    // 1.
    const float gain = j < 144 ? static_cast<float>(j + 1) / 144.0f : 1.0f;
    EXPECT_FLOAT_EQ(trimmed[j], full[peak + j] * gain) << j;
  }
  // A render starts from cleared buffers: the same input twice gives the same tail on one unit
  // only up to buffer positions, but never bleeds the previous tail in.
  const auto again = render_release_tail(a[0], input, 0.4f, 48000.0f, false);
  for (float x : again) ASSERT_EQ(x, 0.0f);
}

}  // namespace
}  // namespace velmora::voice_manager
