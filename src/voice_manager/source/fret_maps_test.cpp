/*
 * Runs fret-layer warming on small instrument folders written to a temporary directory, then reads
 * the library's tables and plays notes through the sample source. The Library fixture ties one
 * tone to a folder and marks it loaded. A test writes its files first and then calls
 * prepare_fret_layers, which works in the calling thread, so the tables can be read once it
 * returns. Other tests call the name classifier and the table builders directly, without a source.
 * The last one holds warms at a gate, so that overlapping FretWarmer requests are checked without
 * relying on timing.
 */
#include <gtest/gtest.h>

#include <future>

#include "sample_loader/loading/loading_test_support.hpp"
#include "voice_manager/source/fret_maps.hpp"
#include "voice_manager/source/sample_source.hpp"

namespace velmora::voice_manager {
namespace {

namespace ld = sample_loader::loading;
namespace fs = std::filesystem;
using ld::testing_support::TempDir;
using ld::testing_support::write_text;
using ld::testing_support::write_wav;
using Kind = StringFileKind::Kind;

// Tags dyn1 to dyn4 give layers 0 to 3, and a round robin counts only after such a tag: dyn4_rr+7
// is a take of layer 3, while rr2 without a tag, or a tagged stem ending in a bare rr or rr-,
// becomes the untagged sample on layer 1. 64_E4 has neither a third digit nor a plus sign, and 256
// does not fit the note range, so both are ignored.
TEST(StringFolderGrammar, Classification) {
  struct Case {
    const char* stem;
    Kind kind;
    int note;
    int layer;
  };
  const Case cases[] = {
      {"064_E4_dyn2", Kind::LayerSample, 64, 1},   {"064_E4_dyn2_b", Kind::RoundRobin, 64, 1},
      {"064_E4_dyn1_rr3", Kind::RoundRobin, 64, 0}, {"064_E4_dyn4_rr+7", Kind::RoundRobin, 64, 3},
      {"064_E4_rr2", Kind::Untagged, 64, 1},        {"064_E4", Kind::Untagged, 64, 1},
      {"064_E4_dyn3_rr", Kind::Untagged, 64, 1}, {"064_E4_dyn3_rr-", Kind::Untagged, 64, 1},
      {"+12_C0_dyn1", Kind::LayerSample, 12, 0},   {"064_E4_pm", Kind::Ignored, 0, 1},
      {"064_E4_pm_a", Kind::Ignored, 0, 1},        {"064_E4_stab", Kind::Ignored, 0, 1},
      {"064_E4_rel", Kind::Ignored, 0, 1},         {"064_E4_rel3", Kind::Ignored, 0, 1},
      {"64_E4", Kind::Ignored, 0, 1},              {"256_X", Kind::Ignored, 0, 1},
  };
  for (const auto& c : cases) {
    const auto k = classify_string_file(c.stem);
    EXPECT_EQ(k.kind, c.kind) << c.stem;
    // Note and layer carry no meaning for an ignored stem, so those columns go unchecked in its
    // rows.
    if (c.kind != Kind::Ignored) {
      EXPECT_EQ(k.note, c.note) << c.stem;
      EXPECT_EQ(k.layer, c.layer) << c.stem;
    }
  }
  EXPECT_TRUE(is_palm_mute_stem("050_D3_pm_c"));
  EXPECT_FALSE(is_palm_mute_stem("050_D3_pm_C"));
  EXPECT_FALSE(is_palm_mute_stem("050_D3_pmx"));
}

/// A library root with one instrument folder and a tone record pointing at it.
struct Library {
  // Comes first because the instrument path is built from it and members are initialised in
  // declaration order. The library keeps a raw pointer to tones, so tones is declared ahead of lib
  // and is destroyed after the fixture lets go of it.
  TempDir dir;
  fs::path instrument = dir.path() / "guitars" / "Nylon";
  tone::ToneInfoTable tones;
  std::shared_ptr<ld::SampleLibrary> lib = std::make_shared<ld::SampleLibrary>();
  std::pair<core::Sender<ld::LoadRequest>, core::Receiver<ld::LoadRequest>> loads = core::unbounded<ld::LoadRequest>();
  std::shared_ptr<LibrarySampleSource> source;
  const Tone tone = Tone::dynamic(400);

  Library() {
    tone::ToneInfoMap m;
    m[tone].folder = "guitars/Nylon";
    tones.replace_all(std::move(m));
    lib->tones = &tones;
    lib->load_states[tone] = ld::LoadState::complete();
    ld::RamEnvironment ram;
    ram.policy = ld::RamPolicy::Off;
    // Fixed figures replace the host's memory status, so the outcome does not depend on the
    // machine running the tests.
    ram.memory = [] { return platform::MemoryStatus{64ull << 30, 32ull << 30}; };
    source = make_sample_source(
        ld::SampleSourceHandle{lib, dir.path(), loads.first, std::make_shared<ld::LoaderShared>(), {}}, ram);
  }
  void wav(const std::string& relative) { write_wav(instrument / relative, 64); }
};

// Sample names are the parent folder plus the file name, as in "1/S3X.wav" or "Nylon/S2X.wav". A
// null handle gives a text no file has, so a missing sample fails the comparison instead of being
// dereferenced.
std::string name_of(const ld::SampleHandle& s) { return s ? s->name : "<none>"; }

TEST(FretMaps, WarmsStringFoldersAndTheLookupPlaysThem) {
  Library l;
  for (const char* f : {"1/040_E2_dyn2.wav", "1/040_E2_dyn2_b.wav", "1/045_A2.wav", "1/045_A2_dyn3.wav",
                        "1/S3X.wav", "1/s3x_dyn1.wav", "2/050_D3_dyn2.wav", "2/052_E3.wav", "2/050_D3_pm.wav",
                        "7/064_E4_dyn1.wav", "x/S0X_dyn1.wav", "x/S0X_dyn4.wav", "har/052_E3.wav",
                        "ghost/060_C4_dyn1.wav", "stac/060_C4_dyn2_rr1.wav", "stac/060_C4_dyn2_rr2.wav"}) {
    l.wav(f);
  }
  write_text(l.instrument / "notes" / "readme.txt", "not a string folder");
  l.source->prepare_fret_layers(l.tone);

  const auto& records = l.lib->fret_layer_maps.at(l.tone);
  // Folders 1, 2 and 7 become records in ascending order; x, har, ghost, stac and notes have no
  // number and add none. The index is thus not the string number: folder 7 sits at index 2.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].number, 1);
  EXPECT_EQ(records[2].number, 7);
  EXPECT_EQ(name_of(records[0].layers[1].at(40)), "1/040_E2_dyn2.wav");
  // Round robins are keyed by note and layer, and hold only the extra take; the plain dyn2 file
  // stays in the layer table.
  EXPECT_EQ(records[0].round_robins.at({40, 1}).size(), 1u);
  EXPECT_FALSE(records[0].layers[1].count(45));  // a layer file of 45 exists: the untagged one is not used
  EXPECT_EQ(name_of(records[0].layers[2].at(45)), "1/045_A2_dyn3.wav");
  EXPECT_EQ(name_of(records[1].layers[1].at(52)), "2/052_E3.wav");  // untagged -> layer 1
  EXPECT_EQ(name_of(records[2].layers[0].at(64)), "7/064_E4_dyn1.wav");

  // Articulations: string 3 keeps only its untagged file; slap layers fill from dyn1 and dyn4.
  const auto& muted = l.lib->muted_string_samples.at(l.tone);
  ASSERT_EQ(muted.at(1).at(3).size(), 1u);
  EXPECT_EQ(name_of(muted.at(1).at(3)[0]), "1/S3X.wav");
  const auto& slap = l.lib->slap_samples.at(l.tone);
  EXPECT_EQ(name_of(slap[1][0]), "x/S0X_dyn1.wav");
  // Layer 2 is expected to hold the dyn1 hit even though layer 3 beside it has a file of its own.
  // A fill that looked only at the layers with their own files would choose dyn4 here.
  EXPECT_EQ(name_of(slap[2][0]), "x/S0X_dyn1.wav");
  EXPECT_EQ(name_of(slap[3][0]), "x/S0X_dyn4.wav");
  EXPECT_EQ(name_of(l.lib->palm_mute_samples.at(l.tone).at(50)[0]), "2/050_D3_pm.wav");
  EXPECT_EQ(name_of(l.lib->harmonic_samples.at(l.tone).at(52)[0]), "har/052_E3.wav");
  EXPECT_EQ(l.lib->ghost_samples.at(l.tone).at(60)[0].size(), 1u);
  EXPECT_EQ(l.lib->staccato_samples.at(l.tone).at(60)[1].size(), 2u);

  // The lookup plays the string folders: note 40 cycles through the string's two takes.
  EXPECT_EQ(name_of(l.source->sample_for_velocity(l.tone, 40, 80)), "1/040_E2_dyn2.wav");
  EXPECT_EQ(name_of(l.source->sample_for_velocity(l.tone, 40, 80)), "1/040_E2_dyn2_b.wav");
  EXPECT_EQ(name_of(l.source->fretted_sample(l.tone, 52, 80, false, false)), "2/052_E3.wav");
  EXPECT_EQ(name_of(l.source->muted_string_sample(l.tone, 3)), "1/S3X.wav");
  // The only harmonic file is for note 52, and a request twelve semitones lower is still answered
  // with it.
  EXPECT_EQ(name_of(l.source->harmonic_sample(l.tone, 40)), "har/052_E3.wav");
  EXPECT_EQ(name_of(l.source->slap_mute_sample(l.tone, 127)), "x/S0X_dyn1.wav");
  EXPECT_TRUE(l.source->detect_palm_mutes(l.tone));

  // A second warm returns at once; after unloading the tone warms again.
  l.lib->fret_layer_maps.at(l.tone)[0].layers[1].clear();
  l.source->prepare_fret_layers(l.tone);
  // The layer emptied by hand acts as a marker: a rebuild would have put note 40 back.
  EXPECT_TRUE(l.lib->fret_layer_maps.at(l.tone)[0].layers[1].empty());
  std::vector<ld::SampleHandle> released;
  // The references taken earlier point into the library's tables, so they must not be read after
  // this call.
  ld::unload_tone(*l.lib, l.tone, released);
  EXPECT_FALSE(l.lib->muted_string_samples.count(l.tone));
  l.lib->load_states[l.tone] = ld::LoadState::complete();
  l.source->prepare_fret_layers(l.tone);
  EXPECT_EQ(l.lib->fret_layer_maps.at(l.tone)[0].layers[1].size(), 1u);
}

TEST(FretMaps, InstrumentWithoutStringFolders) {
  Library l;
  l.wav("060_C4.wav");
  l.wav("S2X.wav");
  l.wav("062_D4_pm_a.wav");
  l.source->prepare_fret_layers(l.tone);
  // Since at() throws for a missing key, this checks two things: the tone has an entry, and the
  // entry is empty. The entry alone records that warming was done.
  EXPECT_TRUE(l.lib->fret_layer_maps.at(l.tone).empty());
  // Position 0 stands for the instrument folder itself, while numbered string folders use their
  // own number.
  EXPECT_EQ(l.lib->muted_string_samples.at(l.tone).at(0).at(2).size(), 1u);
  // Position 3 is absent: string 2 comes from position 0.
  EXPECT_EQ(name_of(l.source->muted_string_sample(l.tone, 2)), "Nylon/S2X.wav");
  EXPECT_EQ(l.source->muted_string_sample(l.tone, 4), nullptr);
  EXPECT_EQ(l.lib->palm_mute_samples.at(l.tone).count(62), 1u);

  // An instrument without any muted-string sample gets an empty entry.
  Library bare;
  bare.wav("060_C4.wav");
  bare.source->prepare_fret_layers(bare.tone);
  EXPECT_TRUE(bare.lib->muted_string_samples.at(bare.tone).empty());
  EXPECT_EQ(bare.source->muted_string_sample(bare.tone, 1), nullptr);
  EXPECT_FALSE(bare.source->detect_palm_mutes(bare.tone));

  // A tone without a folder is marked warmed with nothing in it.
  const Tone lost = Tone::dynamic(401);
  bare.source->prepare_fret_layers(lost);
  EXPECT_TRUE(bare.lib->fret_layer_maps.at(lost).empty());
  // Unlike the bare instrument above, which has a folder to scan, a tone without one gets no
  // articulation entry at all.
  EXPECT_FALSE(bare.lib->muted_string_samples.count(lost));
  EXPECT_FALSE(bare.source->detect_palm_mutes(lost));
}

// The other tests leave the slots unset and warm freely. Once a slot holds a tone, only slot tones
// are warmed, and a match in one slot is enough: Main still holds another tone when the second
// call succeeds.
TEST(FretMaps, SlotTonesGateWarming) {
  Library l;
  l.wav("1/040_E2_dyn2.wav");
  l.source->set_slot_tone(PlaySlot::Main, Tone::dynamic(999));
  l.source->prepare_fret_layers(l.tone);
  // The refusal must leave no entry behind, because an entry counts as warmed and would make the
  // later call return without building.
  EXPECT_FALSE(l.lib->fret_layer_maps.count(l.tone));  // not a slot tone: nothing built
  l.source->set_slot_tone(PlaySlot::Bass, l.tone);
  l.source->prepare_fret_layers(l.tone);
  EXPECT_EQ(l.lib->fret_layer_maps.at(l.tone).size(), 1u);
}

TEST(FretMaps, BuildersRankAndDeduplicate) {
  TempDir dir;
  const fs::path f = dir.path() / "Inst";
  for (const char* n : {"1/s3x_dyn1.wav", "1/S3X_dyn2.wav", "1/S5X.wav", "1/S5X_dyn4.wav"}) write_wav(f / n, 32);
  const auto muted = build_muted_strings(f / "1");
  // The rank is not the layer order: dyn2 beats dyn1 for string 3, and the untagged file beats
  // dyn4 for string 5. Either letter case of the stem belongs to the same string.
  ASSERT_EQ(muted.at(3).size(), 1u);
  EXPECT_EQ(muted.at(3)[0]->name, "1/S3X_dyn2.wav");
  EXPECT_EQ(muted.at(5)[0]->name, "1/S5X.wav");

  // The same palm-mute stem as WAV in the instrument folder and FLAC in a string folder: WAV.
  write_wav(f / "050_D3_pm.wav", 32);
  // Asserted because without the FLAC file the size check below would pass with nothing to
  // de-duplicate.
  ASSERT_TRUE(ld::testing_support::write_audio(f / "2" / "050_D3_pm.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1,
                                               48000, std::vector<float>(32, 0.1f)));
  const auto palm = build_palm_mutes(f);
  ASSERT_EQ(palm.at(50).size(), 1u);
  EXPECT_EQ(palm.at(50)[0]->name, "Inst/050_D3_pm.wav");

  // Slap hits in the folder itself when "x" has none; a broken file is skipped.
  write_wav(f / "S0X.wav", 32);
  write_text(f / "S0X_dyn2.wav", "not audio");
  const auto slap = build_slap_hits(f);
  // The unreadable dyn2 file leaves its layer empty, so the untagged hit is copied there as it is
  // to the other layers. The size is asserted before the first element is read.
  for (const auto& layer : slap) ASSERT_EQ(layer.size(), 1u);
  EXPECT_EQ(slap[1][0]->name, "Inst/S0X.wav");
}

/// A source whose warm blocks until released, to see the warmer's one-per-tone rule.
class BlockingSource : public LibrarySampleSource {
 public:
  using LibrarySampleSource::LibrarySampleSource;
  void prepare_fret_layers(Tone tone) override {
    {
      // The lock covers only the count. Holding it while waiting at the gate would keep the test
      // from reading calls, and the gate would never open.
      std::lock_guard g(m);
      ++calls;
    }
    started.notify_all();
    gate.wait();
    LibrarySampleSource::prepare_fret_layers(tone);
  }
  std::mutex m;
  std::condition_variable started;
  int calls = 0;
  // Must be set before the first warm, as waiting on a future without shared state is undefined.
  // It is shared because warms of two tones wait on it.
  std::shared_future<void> gate;
};

TEST(FretMaps, WarmerKeepsOneWarmInFlightPerTone) {
  Library l;
  l.wav("1/040_E2_dyn2.wav");
  // Built on the fixture's handle, so the tables it warms appear in l.lib.
  auto source = std::make_shared<BlockingSource>(l.source->handle(), l.source->ram_environment());
  std::promise<void> open;
  source->gate = open.get_future().share();
  {
    FretWarmer warmer;
    EXPECT_TRUE(warmer.start(source, l.tone));
    {
      std::unique_lock g(source->m);
      // Waits until the worker is inside the warm; with the gate closed it cannot finish, which
      // makes the refusal below certain.
      source->started.wait(g, [&] { return source->calls == 1; });
    }
    EXPECT_FALSE(warmer.start(source, l.tone));  // still running: dropped
    EXPECT_TRUE(warmer.start(source, Tone::dynamic(402)));
    // Has to precede wait_idle, which would otherwise block forever on the two held warms. The
    // gate stays open for later calls.
    open.set_value();
    warmer.wait_idle();
    EXPECT_EQ(l.lib->fret_layer_maps.at(l.tone).size(), 1u);
    EXPECT_TRUE(warmer.start(source, l.tone));  // finished: a new request runs (and returns at once)
  }
  // Leaving the scope joined the workers, so calls is read without the lock. The three are two for
  // l.tone and one for the other tone; the dropped request never reached the source.
  EXPECT_EQ(source->calls, 3);
}

}  // namespace
}  // namespace velmora::voice_manager
