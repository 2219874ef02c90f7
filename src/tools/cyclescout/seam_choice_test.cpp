#include "tools/cyclescout/seam_choice.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "tools/common/decode_audio.hpp"
#include "tools/common/fluid_fixtures.hpp"
#include "tools/common/test_support.hpp"
#include "tools/cyclescout/loop_folder.hpp"
#include "tools/cyclescout/loop_ladder.hpp"
#include "tools/cyclescout/seam_sound.hpp"

namespace velmora::tools::cyclescout {
namespace {

namespace fs = std::filesystem;
using Channels = std::vector<std::vector<float>>;

SampleChannels spans(const Channels& c) {
  SampleChannels out;
  for (const auto& ch : c) out.emplace_back(ch);
  return out;
}

// What the voice engine plays of a looped sample at its own rate: the sample up to the loop end,
// then the loop again and again; for `xf` frames after every jump the loop start fades in while
// the material past the loop end fades out (linear or equal-power weights; a loop without a
// crossfade gets a 1 ms linear one). `seams` receives the output frames of the jumps.
Channels played(const Channels& x, std::uint64_t s, std::uint64_t e, std::uint64_t xf, CrossfadeShape shape,
                std::uint64_t frames, std::vector<std::uint64_t>& seams) {
  Channels out(x.size());
  std::uint64_t pos = 0;
  bool wrapped = false;
  for (std::uint64_t i = 0; i < frames; ++i) {
    if (pos >= e) {
      pos = s + (pos - e);
      wrapped = true;
      seams.push_back(i);
    }
    const std::uint64_t d = pos - s;
    for (std::size_t c = 0; c < x.size(); ++c) {
      float v = x[c][pos];
      if (wrapped && pos >= s && d < xf && pos + (e - s) + 4 < x[c].size()) {
        const double t = static_cast<double>(d) / static_cast<double>(xf);
        const double wn = shape == CrossfadeShape::Linear ? t : std::sin(t * M_PI / 2.0);
        const double wt = shape == CrossfadeShape::Linear ? 1.0 - t : std::cos(t * M_PI / 2.0);
        v = static_cast<float>(x[c][pos] * wn + x[c][pos + (e - s)] * wt);
      }
      out[c].push_back(v);
    }
    ++pos;
  }
  return out;
}

// The seam measure on a played stream, straight from its frames: levels every 1 ms over windows
// of 20 ms in whole periods of the note (`hz`; 0: 20 ms), the 150 ms beside. At frame k with a crossfade of xf frames: the dip under the lower side, the bump
// over the higher, the step between the sides.
struct Measure {
  double dip, bump, step;
};
std::uint64_t window_of(int rate, double hz) {
  if (hz <= 0.0) return static_cast<std::uint64_t>(rate / 50);
  const double period = rate / hz;
  return static_cast<std::uint64_t>(std::lround(std::ceil(0.02 * rate / period) * period));
}

Measure measure_at(const Channels& y, int rate, std::uint64_t k, std::uint64_t xf, double hz = 0.0) {
  const std::uint64_t w = window_of(rate, hz), side = rate * 15 / 100, unit = rate / 1000;
  auto power = [&](std::uint64_t a, std::uint64_t len) {
    double p = 0.0;
    for (const auto& ch : y)
      for (std::uint64_t i = a; i < a + len; ++i) p += static_cast<double>(ch[i]) * ch[i];
    return 10.0 * std::log10(std::max(p / static_cast<double>(len), 1e-30));
  };
  const double before = power(k - side, side), after = power(k + xf, side);
  double lo = 1e9, hi = -1e9;
  for (std::uint64_t j = k + unit - w; j < k + xf; j += unit) {
    const double l = power(j, w);
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
  return {std::min(before, after) - lo, hi - std::max(before, after), std::fabs(after - before)};
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(0.9 * static_cast<double>(v.size() - 1) + 0.5)];
}

// Worst excess of the seams of a played loop over the stream's own movement away from them
// (90th percentile of the measure every 20 ms from `from` on, wherever no seam is near).
struct SeamReport {
  double dip = -1e9, step = -1e9, bump = -1e9;  // worst seam minus own movement
  std::size_t seams = 0;
};
SeamReport seam_report(const Channels& y, int rate, const std::vector<std::uint64_t>& seams, std::uint64_t xf,
                       std::uint64_t from, double hz) {
  const std::uint64_t side = rate * 15 / 100, w = window_of(rate, hz), n = y.front().size();
  std::vector<double> dips, bumps, steps;
  for (std::uint64_t t = from + side + w; t + xf + side < n; t += rate / 50) {
    bool near = false;
    for (const auto k : seams) near = near || (t + 2 * side + xf + w > k && k + 2 * side + xf + w > t);
    if (near) continue;
    const Measure m = measure_at(y, rate, t, xf, hz);
    dips.push_back(m.dip);
    bumps.push_back(m.bump);
    steps.push_back(m.step);
  }
  const double own_dip = p90(dips), own_bump = p90(bumps), own_step = p90(steps);
  SeamReport r;
  for (const auto k : seams) {
    if (k < side + w || k + xf + side >= n) continue;
    const Measure m = measure_at(y, rate, k, xf, hz);
    r.dip = std::max(r.dip, m.dip - own_dip);
    r.bump = std::max(r.bump, m.bump - own_bump);
    r.step = std::max(r.step, m.step - own_step);
    ++r.seams;
  }
  return r;
}

// An ensemble: three voices of eight partials, detuned by a few cents and with their own phases,
// and a slow drift of level: a waveform that never repeats, as chorus, strings and choirs.
Channels ensemble(int rate, double seconds, double hz, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
  const std::size_t n = static_cast<std::size_t>(seconds * rate);
  Channels out(2, std::vector<float>(n, 0.0f));
  for (int c = 0; c < 2; ++c) {
    for (const double cents : {-9.0, 0.0, 7.0}) {
      const double f = hz * std::pow(2.0, (cents + 2.0 * c) / 1200.0);
      for (int h = 1; h <= 8; ++h) {
        const double p = phase(rng), a = 0.08 / h;
        for (std::size_t i = 0; i < n; ++i)
          out[c][i] += static_cast<float>(a * std::sin(2.0 * M_PI * f * h * static_cast<double>(i) / rate + p));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / rate;
      out[c][i] *= static_cast<float>(std::min(1.0, t / 0.2) * (1.0 + 0.1 * std::sin(2.0 * M_PI * 0.37 * t + c)));
    }
  }
  return out;
}

std::vector<float> mono_of(const Channels& c) {
  std::vector<float> m(c.front().size());
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = 0.5f * (c[0][i] + c[1][i]);
  return m;
}

TEST(CyclescoutSeamJudge, MatchesThePlayedCrossfade) {
  // The judge's levels of a seam against the measure taken on the frames the engine plays, for
  // unlike material (whose linear crossfade dips about 3 dB and whose equal-power one does not)
  // and for a steady tone (whose equal-power crossfade bulges about 3 dB).
  constexpr int rate = 22050;
  const Channels unlike = ensemble(rate, 4.0, 220.0, 7);
  const auto sine = testing::tone(rate, 4.0, 220.5, 0.3, [](double) { return 1.0; });
  const Channels alike = {sine, sine};
  struct Case {
    const char* name;
    const Channels* x;
    std::uint64_t s, e;
    CrossfadeShape shape;
    double dip_lo, dip_hi, bump_lo, bump_hi;
  };
  const std::uint64_t xf = rate / 10;
  const Case cases[] = {
      {"unlike, linear", &unlike, 22050, 66150 + 77, CrossfadeShape::Linear, 1.0, 4.5, -5.0, 1.0},
      {"unlike, equal power", &unlike, 22050, 66150 + 77, CrossfadeShape::EqualPower, -2.0, 1.5, -3.0, 2.0},
      {"alike, linear", &alike, 22050, 66150, CrossfadeShape::Linear, -0.2, 0.2, -0.2, 0.2},
      {"alike, equal power", &alike, 22050, 66150, CrossfadeShape::EqualPower, -4.0, 0.2, 2.5, 3.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleChannels ch = spans(*c.x);
    const SeamJudge judge(ch, rate);
    ASSERT_TRUE(judge.fits(c.s, c.e, xf));
    const SeamLevels lv = judge.judge(c.s, c.e, xf, c.shape);
    std::vector<std::uint64_t> seams;
    const Channels y = played(*c.x, c.s, c.e, xf, c.shape, c.e + rate, seams);
    ASSERT_EQ(seams.size(), 1u);
    const Measure m = measure_at(y, rate, seams[0], xf);
    EXPECT_NEAR(lv.dip_db, m.dip, 0.15);
    EXPECT_NEAR(lv.bump_db, m.bump, 0.15);
    EXPECT_NEAR(lv.step_db, m.step, 0.05);
    EXPECT_GE(lv.dip_db, c.dip_lo);
    EXPECT_LE(lv.dip_db, c.dip_hi);
    EXPECT_GE(lv.bump_db, c.bump_lo);
    EXPECT_LE(lv.bump_db, c.bump_hi);
  }
  EXPECT_EQ(crossfade_shape_text(CrossfadeShape::EqualPower), "equal_power");
  EXPECT_EQ(crossfade_shape_text(CrossfadeShape::Linear), "linear");
}

TEST(CyclescoutSeamJudge, UnlikeMaterialLoopsWithoutDipOrStep) {
  // Ensembles across the range at two rates: no seam is seamless, so every loop is crossfaded,
  // and as played its seams dip and step no further than the sound does elsewhere (within the
  // listener's allowances), over three passes.
  for (const int rate : {44100, 48000}) {
    for (const int note : {40, 57, 69, 81}) {
      SCOPED_TRACE(fmt::format("{} Hz, note {}", rate, note));
      const Channels x = ensemble(rate, 6.0, testing::midi_hz(note), static_cast<unsigned>(note));
      const auto mono = mono_of(x);
      const auto r = find_sustain_loop(mono, rate, static_cast<std::uint8_t>(note), std::nullopt, std::nullopt, false, {},
                                       spans(x));
      ASSERT_TRUE(r.loop) << status_text(r.status);
      ASSERT_TRUE(r.crossfade);
      const auto [s, e] = *r.loop;
      std::vector<std::uint64_t> seams;
      const Channels y = played(x, s, e, *r.crossfade, r.crossfade_shape, e + 3 * (e - s) + rate / 2, seams);
      const SeamReport rep = seam_report(y, rate, seams, *r.crossfade, rate / 2, testing::midi_hz(note));
      EXPECT_GE(rep.seams, 3u);
      EXPECT_LE(rep.dip, kSeamDipAllowanceDb);
      EXPECT_LE(rep.step, kSeamStepAllowanceDb);
      // A linear crossfade of these would dip: the shape chosen is equal power.
      EXPECT_EQ(crossfade_shape_text(r.crossfade_shape), "equal_power");
    }
  }
}

TEST(CyclescoutSeamJudge, SteadyTonesKeepTheSearchsPointsWhereTheSeamIsInaudible) {
  // Sines and five-partial tones, notes 36 to 87, at 44.1 and 48 kHz: the ladder's loop joins the
  // same waveform at upward zero crossings (the jump below one sample's rise there, which the
  // steep crossings of a harmonic wave exceed on average), so its points stand, uncrossfaded.
  std::size_t inaudible = 0, cases = 0;
  for (const int rate : {44100, 48000}) {
    for (int note = 36; note <= 87; note += note == 86 ? 1 : 5) {
      for (const bool harmonic : {false, true}) {
        SCOPED_TRACE(fmt::format("{} Hz, note {}, {}", rate, note, harmonic ? "five partials" : "sine"));
        const std::vector<double> partials =
            harmonic ? std::vector<double>{1.0, 0.5, 0.33, 0.25, 0.2} : std::vector<double>{1.0};
        const auto x = testing::tone(rate, 2.5, testing::midi_hz(note), 0.3, [](double) { return 1.0; }, partials);
        const auto searched = search_loop(x, rate, static_cast<std::uint8_t>(note), std::nullopt, std::nullopt, false);
        ASSERT_TRUE(searched.loop);
        ++cases;
        const auto [s, e] = *searched.loop;
        const auto period = static_cast<std::uint64_t>(std::lround(rate / testing::midi_hz(note)));
        const SeamQuality q = seam_quality({x}, rate, s, e, seam_half_window(rate, period));
        // Inaudible: the waveform and the level continue across the jump.
        const auto found = find_sustain_loop(x, rate, static_cast<std::uint8_t>(note), std::nullopt, std::nullopt, false);
        ASSERT_TRUE(found.loop);
        if (!(q.mismatch <= kMaxSeamMismatch && q.level_step_db <= kMaxSeamLevelStepDb && q.envelope_db <= kMaxSeamEnvelopeDb)) {
          // A high tone whose crossings fall between samples may join unlike points of its
          // waveform: that seam moves to one that joins better.
          const SeamQuality moved = seam_quality({x}, rate, found.loop->first, found.loop->second, seam_half_window(rate, period));
          EXPECT_LT(moved.mismatch, q.mismatch);
          continue;
        }
        ++inaudible;
        EXPECT_LE(std::fabs(x[s] - x[e]), std::max(std::fabs(x[e] - x[e - 1]), std::fabs(x[s] - x[s - 1])));
        EXPECT_EQ(*found.loop, *searched.loop);
        EXPECT_FALSE(found.crossfade);
      }
    }
  }
  EXPECT_GE(inaudible + 2, cases);  // nearly every steady tone's seam is inaudible as the ladder finds it
}

TEST(CyclescoutSeamJudge, LoopLineOnlyForLadderLoops) {
  // A steady tone loops by the ladder: a loop line and a seam line. A glide without a pitch hint
  // gets the fixed cut: only its seam line.
  constexpr int rate = 22050;
  const auto steady = testing::tone(rate, 2.0, 441.0, 0.5, [](double) { return 1.0; }, {1.0, 0.3});
  std::vector<float> glide(2 * rate);
  double phase = 0.0;
  for (std::size_t i = 0; i < glide.size(); ++i) {
    phase += 2.0 * M_PI * (300.0 + 300.0 * static_cast<double>(i) / static_cast<double>(glide.size())) / rate;
    glide[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  ::setenv("DIDOD_DEBUG", "", 1);
  const auto a = testing::capture([&] { find_sustain_loop(steady, rate, 69, std::nullopt, std::nullopt, false, "069_a.wav"); });
  const auto b = testing::capture([&] {
    EXPECT_EQ(find_sustain_loop(glide, rate, 5, std::nullopt, std::nullopt, false, "005_b.wav").status, LoopStatus::HardCut);
  });
  ::unsetenv("DIDOD_DEBUG");
  EXPECT_EQ(a.err.rfind("    [loop] 069_a.wav midi=Some(69) status=primary", 0), 0u) << a.err;
  EXPECT_NE(a.err.find("\n    [seam] 069_a.wav midi=Some(69) kept ("), std::string::npos) << a.err;
  EXPECT_EQ(b.err.find("[loop]"), std::string::npos) << b.err;
  EXPECT_EQ(b.err.rfind("    [seam] 005_b.wav midi=Some(5) ", 0), 0u) << b.err;
}

// 16-bit noise: what a quiet note's release fades into.
void add_floor(std::vector<float>& x, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& v : x) v += (u(rng) + u(rng)) / 32768.0f;
}

TEST(CyclescoutSeamJudge, QuietNoteWhoseReleaseMeetsTheFloorLoopsBeforeItsNoteOff) {
  // Held 4 s at -45 dBFS, released at 30 dB/s into the 16-bit floor, 3 s more of floor: no
  // release point, and nothing falls 60 dB under the peak. The loop stays inside the held note,
  // and the folder pass writes it so.
  constexpr int rate = 44100;
  const double note_off = 4.0;
  for (const int note : {45, 62, 79}) {
    SCOPED_TRACE(note);
    auto x = testing::tone(rate, 7.0, testing::midi_hz(note), 0.005,
                           [&](double t) { return std::min(1.0, t / 0.05) * (t < note_off ? 1.0 : std::pow(10.0, -30.0 * (t - note_off) / 20.0)); },
                           {1.0, 0.4, 0.2});
    add_floor(x, static_cast<unsigned>(note));
    EXPECT_LE(sustain_region_end(x, std::nullopt, std::nullopt, rate), static_cast<std::uint64_t>((note_off + 0.3) * rate));
    const auto r = find_sustain_loop(x, rate, static_cast<std::uint8_t>(note), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(r.loop) << status_text(r.status);
    const std::uint64_t past = r.loop->second + r.crossfade.value_or(0);
    EXPECT_LT(past, static_cast<std::uint64_t>(note_off * rate)) << status_text(r.status);
    testing::TempFolder dir;
    ASSERT_TRUE(testing::write_mono(dir / fmt::format("{:03}_q.wav", note), x, rate));
    testing::capture([&] { process_loop_folder(dir.path(), "q", true, false, false, false); });
    const auto doc = testing::read_json(dir / "samples.json");
    const auto& entry = doc[fmt::format("{:03}_q", note)];
    ASSERT_TRUE(entry["loop_end"].is_number_unsigned()) << entry.dump();
    EXPECT_LT(entry["loop_end"].get<std::uint64_t>() + entry.value("loop_crossfade", 0), static_cast<std::uint64_t>(note_off * rate));
  }
}

TEST(CyclescoutSeamJudge, FluteWhoseAttackOvershootsAFlatSustainLoops) {
  // Ten flute-like notes whose attack peaks 3.3 to 4.2 dB over a flat sustain with a little
  // vibrato: each sustains, so the folder loops all ten and wipes none.
  constexpr int rate = 44100;
  testing::TempFolder dir;
  for (int i = 0; i < 10; ++i) {
    const int note = 60 + 2 * i;
    const double over = std::pow(10.0, (3.3 + 0.1 * i) / 20.0);
    auto env = [&](double t) {
      const double attack = t < 0.06 ? t / 0.06 * over : 1.0 + (over - 1.0) * std::exp(-(t - 0.06) / 0.12);
      return attack * (1.0 + 0.04 * std::sin(2.0 * M_PI * 5.0 * t)) * (t > 4.0 ? std::exp(-(t - 4.0) * 8.0) : 1.0);
    };
    const auto x = testing::tone(rate, 4.6, testing::midi_hz(note), 0.3, env, {1.0, 0.2, 0.08});
    EXPECT_TRUE(sample_sustains(x, rate)) << note;
    ASSERT_TRUE(testing::write_mono(dir / fmt::format("{:03}_f.wav", note), x, rate));
  }
  const auto c = testing::capture([&] { process_loop_folder(dir.path(), "flute", true, false, false, false); });
  EXPECT_NE(c.out.find(": 10/10 samples got loops"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("wiped"), std::string::npos) << c.out;
  // A piano-like decay from the same peak does not hold.
  const auto decay = testing::tone(rate, 4.6, 220.0, 0.3, [](double t) { return std::pow(10.0, -8.0 * t / 20.0); });
  EXPECT_FALSE(sample_sustains(decay, rate));
}

// --- A second General MIDI SoundFont -------------------------------------------------------------

constexpr const char* kSecondFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::optional<fs::path> second_font_note(int program, int note, double held, double total, int rate) {
  const fs::path cache = fs::path(TOOLS_FIXTURE_CACHE) / "timgm6mb";
  fs::create_directories(cache);
  const fs::path wav = cache / fmt::format("p{}_n{}_h{:.2f}_t{:.2f}_r{}.wav", program, note, held, total, rate);
  if (fs::exists(wav)) return wav;
  const fs::path mid = cache / (wav.stem().string() + ".mid"), part = cache / (wav.stem().string() + ".part.wav");
  {
    std::ofstream f(mid, std::ios::binary);
    f << testing::held_note_midi(program, note, held, total);
  }
  const std::string rate_text = std::to_string(rate);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/usr/bin/fluidsynth", "fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-r", rate_text.c_str(), "-T",
            "wav", "-F", part.c_str(), kSecondFont, mid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(part)) return std::nullopt;
  fs::rename(part, wav);
  return wav;
}

TEST(CyclescoutSeamJudge, SecondSoundFontSustainedNotesLoopWithoutDipOrStep) {
  // Sustained notes of another General MIDI SoundFont (organ, strings, choir, brass, flute, across
  // the range, at 44.1 and 48 kHz), held 7 s with the note-off as the release point: every one
  // loops before its note-off, and played for three passes its seams dip and step no further
  // than the note does elsewhere (within 3 and 1.5 dB).
  if (::access("/usr/bin/fluidsynth", X_OK) != 0 || !fs::exists(kSecondFont))
    GTEST_SKIP() << "fluidsynth or the second General MIDI SoundFont (timgm6mb-soundfont) is missing";
  double worst_dip = -1e9, worst_step = -1e9;
  for (const int rate : {44100, 48000}) {
    for (const int program : {19, 48, 52, 61, 73}) {
      for (const int note : {48, 60, 72, 84}) {
        SCOPED_TRACE(fmt::format("{} Hz, program {}, note {}", rate, program, note));
        constexpr double held = 7.0;
        const auto wav = second_font_note(program, note, held, held + 1.5, rate);
        ASSERT_TRUE(wav);
        auto audio = didod_decode_audio(*wav);
        ASSERT_TRUE(audio) << audio.error();
        const Channels x = {audio->left, audio->right};
        const auto mono = mono_of(x);
        const std::uint64_t note_off = static_cast<std::uint64_t>(held * rate);
        const auto r = find_sustain_loop(mono, rate, static_cast<std::uint8_t>(note), note_off, std::nullopt, false, {},
                                         spans(x));
        ASSERT_TRUE(r.loop) << status_text(r.status);
        const auto [s, e] = *r.loop;
        const std::uint64_t xf = r.crossfade.value_or(rate / 1000);
        EXPECT_LT(e + xf, note_off);
        std::vector<std::uint64_t> seams;
        const Channels y = played(x, s, e, xf, r.crossfade ? r.crossfade_shape : CrossfadeShape::Linear,
                                  e + 3 * (e - s) + rate / 2, seams);
        const SeamReport rep = seam_report(y, rate, seams, xf, rate / 2, testing::midi_hz(note));
        EXPECT_GE(rep.seams, 3u);
        EXPECT_LE(rep.dip, kSeamDipAllowanceDb);
        EXPECT_LE(rep.step, kSeamStepAllowanceDb);
        worst_dip = std::max(worst_dip, rep.dip);
        worst_step = std::max(worst_step, rep.step);
      }
    }
  }
  std::printf("second SoundFont: worst seam dip %+.2f dB, step %+.2f dB beyond the notes' own movement\n", worst_dip,
              worst_step);
}

}  // namespace
}  // namespace velmora::tools::cyclescout
