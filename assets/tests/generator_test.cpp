// The generators' own pieces: sample names, the MIDI batches, the cuts and the level matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "factory/instruments.hpp"
#include "factory/midi_file.hpp"
#include "factory/note_names.hpp"
#include "factory/process_pool.hpp"
#include "factory/render.hpp"
#include "soundfont_zones.hpp"
#include "sample_names/sample_names.hpp"
#include "voice_manager/source/sample_source.hpp"

namespace factory {
namespace {

TEST(FactoryGenerator, NoteNamesFollowTheSampleGrammar) {
  struct Case {
    int note;
    const char* stem;
  };
  for (const Case& c : {Case{0, "000_C-1"}, Case{21, "021_A0"}, Case{60, "060_C4"}, Case{61, "061_Cs4"},
                        Case{70, "070_As4"}, Case{108, "108_C8"}, Case{127, "127_G9"}}) {
    EXPECT_EQ(sample_stem(c.note), c.stem);
    EXPECT_TRUE(velmora::sample_names::is_valid_sample_name(std::string(c.stem) + "_dyn1")) << c.stem;
    EXPECT_EQ(velmora::sample_names::leading_note_field(c.stem), c.note);
  }
}

// Each rendered layer is played at a velocity the engine reads as that layer, at the middle of the
// velocities the layer answers (from 20 for the softest), and the sample grammar reads the same
// layer from its tag. A string's one middle layer stands for both middle layers: it is rendered
// between their velocities, so that it is as far in level from either (the source's level follows
// the square of the velocity).
TEST(FactoryGenerator, LayersAreRenderedInsideTheSpansTheEngineReads) {
  namespace vm = velmora::voice_manager;
  for (const InstrumentSpec& spec : factory_instruments()) {
    SCOPED_TRACE(spec.id);
    for (const VelocityLayer& layer : velocity_layers(spec)) {
      const auto named = velmora::sample_names::sample_dyn_layer("060_C4_" + std::string(layer.tag));
      ASSERT_TRUE(named.has_value()) << layer.tag;
      EXPECT_EQ(vm::velocity_layer(static_cast<std::uint8_t>(layer.velocity)), *named) << layer.tag;
      if (!spec.open_strings.empty() && *named == 1) {
        EXPECT_EQ(layer.velocity, std::lround(std::sqrt(kLayers[1].velocity * kLayers[2].velocity)));
        continue;
      }
      const auto [lo, hi] = vm::velocity_layer_span(*named);
      EXPECT_LE(std::abs(2 * layer.velocity - (std::max<int>(lo, 20) + hi)), 1) << layer.tag << " is off its span's middle";
    }
    // Each release is rendered at a velocity the engine's release split plays it for.
    for (const VelocityLayer& layer : release_layers(spec)) {
      const auto named = velmora::sample_names::sample_dyn_layer("060_C4_" + std::string(layer.tag));
      ASSERT_TRUE(named.has_value()) << layer.tag;
      EXPECT_EQ(vm::release_layer(static_cast<std::uint8_t>(layer.velocity)), *named) << layer.tag << "_rel";
    }
  }
}

TEST(FactoryGenerator, NotesEveryMinorThirdAndStringsUpTheNeck) {
  InstrumentSpec flat;
  flat.low = 21;
  flat.high = 30;
  EXPECT_EQ(instrument_notes(flat), (std::vector<int>{21, 24, 27, 30}));
  EXPECT_EQ(sample_folders(flat), (std::vector<std::string>{""}));

  InstrumentSpec guitar;
  guitar.open_strings = {40, 45};
  guitar.top_fret = 12;
  EXPECT_EQ(instrument_notes(guitar, 1), (std::vector<int>{45, 48, 51, 54, 57}));
  EXPECT_TRUE(instrument_notes(guitar, 2).empty());
  // An extra note is rendered on each string that reaches it: up to three over the top fret.
  guitar.extra_notes = {44, 54, 56};
  EXPECT_EQ(instrument_notes(guitar, 0), (std::vector<int>{40, 43, 44, 46, 49, 52, 54}));
  EXPECT_EQ(instrument_notes(guitar, 1), (std::vector<int>{45, 48, 51, 54, 56, 57}));
  EXPECT_EQ(sample_folders(guitar), (std::vector<std::string>{"1", "2"}));
}

// A note the library does not hold plays its nearest rendered note (lower on a tie) transposed.
// The SoundFont plays a key from the recording of its key zone, so that note must lie in the same
// zone as the note it stands for: a neighbour from another zone brings another recording, with
// its own tremolo and colour. Checked on every unrendered note of every flat instrument at every
// layer's velocity, and the count of those that cross is printed.
TEST(FactoryGenerator, NotesBetweenRenderedOnesLieInTheZoneOfTheirNeighbour) {
  for (const InstrumentSpec& spec : factory_instruments()) {
    if (!spec.open_strings.empty()) continue;
    SCOPED_TRACE(spec.id);
    const auto zones = soundfont::PresetZones::read(FACTORY_SOUNDFONT, spec.program);
    ASSERT_TRUE(zones) << "the SoundFont or its programme " << spec.program << " cannot be read";
    const std::vector<int> rendered = instrument_notes(spec);
    std::size_t crossing = 0;
    for (const VelocityLayer& layer : velocity_layers(spec)) {
      for (int key = spec.low; key <= spec.high; ++key) {
        if (std::binary_search(rendered.begin(), rendered.end(), key)) continue;
        int from = rendered.front();
        for (int r : rendered)
          if (std::abs(r - key) < std::abs(from - key)) from = r;
        const bool same = zones->samples(key, layer.velocity) == zones->samples(from, layer.velocity);
        if (!same) ++crossing;
        EXPECT_TRUE(same) << key << " at velocity " << layer.velocity << " from " << from;
      }
    }
    std::printf("%s: %zu unrendered note(s) and layer(s) play a neighbour from another zone\n", spec.id.c_str(), crossing);
  }
}

TEST(FactoryGenerator, MidiFileHasOneTrackInTickOrder) {
  MidiTrack t;
  t.note_off(960, 0, 60);
  t.note_on(0, 0, 60, 100);
  t.end_at(1920);
  const std::string b = t.file_bytes();
  ASSERT_GE(b.size(), 22u);
  EXPECT_EQ(b.substr(0, 4), "MThd");
  EXPECT_EQ(b.substr(14, 4), "MTrk");
  const std::size_t length = (static_cast<unsigned char>(b[18]) << 24) | (static_cast<unsigned char>(b[19]) << 16) |
                             (static_cast<unsigned char>(b[20]) << 8) | static_cast<unsigned char>(b[21]);
  EXPECT_EQ(length, b.size() - 22);
  // Tempo, then the note-on at delta 0 before the note-off at delta 960 (0x87 0x40).
  EXPECT_EQ(b.substr(22 + 7, 4), std::string("\x00\x90\x3C\x64", 4));
  EXPECT_EQ(b.substr(22 + 11, 5), std::string("\x87\x40\x80\x3C\x40", 5));
  EXPECT_EQ(b.substr(b.size() - 3), std::string("\xFF\x2F\x00", 3));
  EXPECT_EQ(seconds_to_ticks(1.5), 1440u);
}

TEST(FactoryGenerator, BatchesCoverEveryNoteOfEveryLayerOnce) {
  const auto& set = factory_instruments();
  const auto batches = plan_batches(set);
  std::set<std::string> files;
  std::size_t releases = 0;
  for (const Batch& b : batches) {
    double last_end = -1.0;
    for (const Slice& s : b.slices) {
      EXPECT_TRUE(files.insert(s.file.string()).second) << s.file;
      EXPECT_GT(s.start, last_end) << "notes of a batch overlap in " << b.name;
      last_end = s.start + s.length;
      releases += s.release ? 1 : 0;
    }
  }
  std::size_t expected = 0;
  for (const InstrumentSpec& spec : set) {
    std::size_t notes = 0;
    for (std::size_t s = 0; s < sample_folders(spec).size(); ++s) {
      notes += instrument_notes(spec, spec.open_strings.empty() ? -1 : static_cast<int>(s)).size();
    }
    expected += notes * (velocity_layers(spec).size() + release_layers(spec).size());  // every layer and release layer
  }
  EXPECT_EQ(files.size(), expected);
  EXPECT_GT(releases, 0u);
}

// The probes hold every release note of the sustained instruments once, and a chosen key-up moves
// that release's note-off (the slice starts there) while the other releases keep the fixed hold.
TEST(FactoryGenerator, ReleaseKeyUpsComeFromTheProbes) {
  const auto& set = factory_instruments();
  const auto probes = plan_release_probes(set);
  std::set<std::string> probed;
  for (const Batch& b : probes) {
    EXPECT_TRUE(set[b.instrument].sustained) << b.name;
    for (const Slice& s : b.slices) {
      EXPECT_TRUE(probed.insert(s.file.string()).second) << s.file;
      EXPECT_FALSE(s.release);
    }
  }
  std::map<std::filesystem::path, double> key_ups;
  for (const std::string& f : probed) key_ups[f] = 0.6;
  std::size_t moved = 0, fixed = 0;
  const auto plain = plan_batches(set);
  const auto chosen = plan_batches(set, key_ups);
  ASSERT_EQ(plain.size(), chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    ASSERT_EQ(plain[i].slices.size(), chosen[i].slices.size());
    for (std::size_t k = 0; k < chosen[i].slices.size(); ++k) {
      const Slice& a = plain[i].slices[k];
      const Slice& b = chosen[i].slices[k];
      if (!b.release) continue;
      const bool is_probed = probed.count(b.file.string()) != 0;
      EXPECT_NEAR(b.start - a.start, is_probed ? 0.6 - kReleaseHoldSeconds : 0.0, 1.5 / kTicksPerSecond) << b.file;
      (is_probed ? moved : fixed) += 1;
    }
  }
  EXPECT_EQ(moved, probed.size());
  EXPECT_GT(fixed, 0u);
}

// A held sound that swells and ebbs: the key-up lands where the sound stands at least as loud as
// it gets over the next 300 ms, not in an ebb before a swell; a probe too short to search gives the
// fixed hold.
TEST(FactoryGenerator, ReleaseKeyUpsAvoidTheEbbsOfASwellingSound) {
  const auto probe = [](double swell_hz) {
    AudioBuffer b;
    b.channels = 2;
    b.rate = 48000;
    const std::size_t n = static_cast<std::size_t>((kReleaseHoldSeconds + kKeyUpSearchSeconds + kSwellHorizonSeconds) * 48000);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      const double a = 0.3 * (1.0 + 0.6 * std::sin(2.0 * M_PI * swell_hz * t)) * std::sin(2.0 * M_PI * 440.0 * t);
      b.samples.push_back(static_cast<float>(a));
      b.samples.push_back(static_cast<float>(a));
    }
    return b;
  };
  const AudioBuffer swelling = probe(3.0);
  const double t = release_key_up(swelling, 69);
  EXPECT_GE(t, kReleaseHoldSeconds);
  EXPECT_LE(t, kReleaseHoldSeconds + kKeyUpSearchSeconds);
  // The envelope 1 + 0.6 sin(6 pi t) peaks at t = 1/12 + k/3 s; the key-up lies within 20 ms of a
  // peak (its 10 ms window begins a little before it).
  const double phase = std::fmod(t - 1.0 / 12.0 + 1.0, 1.0 / 3.0);
  EXPECT_LT(std::min(phase, 1.0 / 3.0 - phase), 0.02) << t;
  AudioBuffer short_probe = swelling;
  short_probe.samples.resize(static_cast<std::size_t>(0.6 * 48000) * 2);
  EXPECT_DOUBLE_EQ(release_key_up(short_probe, 69), kReleaseHoldSeconds);
}

TEST(FactoryGenerator, CutsKeepBothChannelsWithFadedEnds) {
  AudioBuffer render;
  render.channels = 2;
  render.rate = 1000;
  render.samples.assign(2000 * 2, 0.0f);
  for (std::size_t i = 0; i < 2000; ++i) {
    render.samples[i * 2] = 1.0f;
    render.samples[i * 2 + 1] = -0.5f;  // out of phase: a mono fold-down would lose level
  }
  const AudioBuffer held = cut_slice(render, Slice{"a.flac", 0.5, 0.5, false, 60});
  ASSERT_EQ(held.channels, 2);
  ASSERT_EQ(held.frames(), 500u);
  EXPECT_FLOAT_EQ(held.samples[0], 1.0f);  // no fade-in on a held note: the attack stays
  EXPECT_FLOAT_EQ(held.samples[1], -0.5f);
  EXPECT_FLOAT_EQ(held.samples[479 * 2 + 1], -0.5f);
  EXPECT_LT(std::fabs(held.samples[499 * 2]), 0.05f);
  const AudioBuffer rel = cut_slice(render, Slice{"r.flac", 1.8, 0.5, true, 60});
  EXPECT_EQ(rel.samples[0], 0.0f);
  EXPECT_GT(rel.samples[100 * 2], 0.7f);
  EXPECT_LT(rel.samples[100 * 2 + 1], -0.35f);
  // Past the render's end there is only silence, so the cut ends after the sounding part and its
  // fade instead of carrying 300 frames of nothing.
  EXPECT_EQ(rel.frames(), 200u + 150u);
}

// A decaying note is cut where it has fallen 60 dB under its peak (10 ms blocks), never later
// than its slice allows; silence has no sounding frames.
TEST(FactoryGenerator, CutsEndWhereTheNoteFallsUnderTheFloor) {
  AudioBuffer render;
  render.channels = 1;
  render.rate = 1000;
  // Loud for 3005 frames, then 80 dB down: the block holding frame 3004 is the last that sounds.
  for (int i = 0; i < 5000; ++i) render.samples.push_back(i < 3005 ? (i % 2 ? -0.5f : 0.5f) : 0.00005f);
  EXPECT_EQ(sounding_frames(render, 60.0), 3010u);
  const AudioBuffer cut = cut_slice(render, Slice{"d.flac", 0.0, 4.5, false, 60});
  EXPECT_EQ(cut.frames(), 3010u + 20u);
  const AudioBuffer capped = cut_slice(render, Slice{"c.flac", 0.0, 2.0, false, 60});
  EXPECT_EQ(capped.frames(), 2000u);
  AudioBuffer silent;
  silent.channels = 2;
  silent.rate = 1000;
  silent.samples.assign(400, 0.0f);
  EXPECT_EQ(sounding_frames(silent, 60.0), 0u);
}

// One gain for the whole set: the loudest instrument peaks at the target and the others keep
// their distance to it.
TEST(FactoryGenerator, InstrumentsShareOneGain) {
  EXPECT_EQ(instrument_gains({0.2f, 0.5f, 0.0f}, 0.9f), (std::vector<float>{1.8f, 1.8f, 1.8f}));
  EXPECT_EQ(instrument_gains({0.0f, 0.0f}, 0.9f), (std::vector<float>{1.0f, 1.0f}));
}

TEST(FactoryGenerator, ChildProcessesReportTheirStatusInOrder) {
  const std::filesystem::path log = std::filesystem::temp_directory_path() / "factory-process-pool-test.log";
  std::vector<Command> commands = {{{"false"}, log},
                                   {{"true"}, log},
                                   {{"/nonexistent/program"}, log},
                                   {{"echo", "drained"}, log}};
  std::vector<std::pair<std::size_t, int>> reported;
  EXPECT_EQ(run_commands(commands, 2, [&](std::size_t i, int status) { reported.emplace_back(i, status); }),
            (std::vector<int>{1, 0, -1, 0}));
  // Each command is reported once as it ends, the one that never started included.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::pair<std::size_t, int>>{{0, 1}, {1, 0}, {2, -1}, {3, 0}}));
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace factory
