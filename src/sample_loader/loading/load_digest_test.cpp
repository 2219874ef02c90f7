// Regression guard for the decoding and loading path: a generated instrument (16- and 24-bit WAV
// and FLAC, mono, stereo and dual-mono files, three velocity layers, releases, a stab, loops,
// crossfades, trims and release points) is loaded by the loader thread and decoded file by file
// under every storage option. A digest of every frame and every field of every loaded record is
// compared against the digest this code produced when the test was written, so any change to a
// decoded sample or to where it is filed shows up here.
#include <cstring>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "sample_loader/loading/loader_thread.hpp"
#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

/// 64-bit FNV-1a over raw bytes; floats enter by their bit patterns.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
  template <typename T>
  void value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  void text(const std::string& s) {
    value(s.size());
    bytes(s.data(), s.size());
  }
  template <typename T>
  void opt(const std::optional<T>& v) {
    value(v.has_value());
    if (v) value(*v);
  }
  void data(const SampleData& d) {
    value(d.kind);
    value(d.scale);
    value(d.size());
    if (d.kind == SampleData::Kind::F32) {
      bytes(d.f32.data(), d.f32.size() * sizeof(float));
    } else {
      bytes(d.i16.data(), d.i16.size() * sizeof(std::int16_t));
    }
  }
  void sample(const DecodedSample& s) {
    text(s.name);
    data(s.left);
    data(s.right);
    value(s.sample_rate);
    value(s.start_trim);
    opt(s.loop_start);
    opt(s.loop_end);
    opt(s.loop_crossfade);
    value(s.loop_crossfade_shape);
    opt(s.release_point);
    value(s.release_fade);
    value(s.gain);
    value(s.pan);
    value(s.tune_cents);
    value(s.hammer_start);
    value(s.root_note);
    value(s.extend.has_value());
    if (s.extend) {
      value(s.extend->loop_decay_db);
      value(s.extend->loop_lpf_hz);
      value(s.extend->dip_count);
      for (const auto& [f, d] : s.extend->loop_dips) value(f), value(d);
    }
    value(s.rms_blocks.size());
    bytes(s.rms_blocks.data(), s.rms_blocks.size() * sizeof(float));
    value(s.first_block_rms);
  }
  void handle(const SampleHandle& s) {
    value(s != nullptr);
    if (s) sample(*s);
  }
};

constexpr int kRate = 48000;

struct FileSpec {
  std::string stem;
  int format;  // libsndfile container | sub-format
  int channels;
  int rate;
  std::size_t frames;
  bool dual_mono = false;
};

/// A decaying two-partial tone with a little noise-like detail, so that no two files and no two
/// channels hold the same frames (unless asked for) and every conversion step has work to do.
std::vector<float> note_frames(const FileSpec& f, int note) {
  const double hz = 440.0 * std::pow(2.0, (note - 69) / 12.0);
  std::vector<float> out(f.frames * static_cast<std::size_t>(f.channels));
  std::uint32_t seed = 0x9e3779b9u ^ static_cast<std::uint32_t>(note * 7919 + f.channels * 31 + f.format);
  for (std::size_t i = 0; i < f.frames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / f.rate;
    const double env = 0.6 * std::exp(-t * 3.0) + 0.05;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.01;
    const double l = env * (std::sin(2 * M_PI * hz * t) + 0.3 * std::sin(2 * M_PI * 3.01 * hz * t)) * 0.7 + noise;
    const double r = f.dual_mono ? l : env * std::sin(2 * M_PI * hz * t + 0.7) * 0.6 - noise;
    out[i * f.channels] = static_cast<float>(l);
    if (f.channels == 2) out[i * 2 + 1] = static_cast<float>(r);
  }
  return out;
}

/// Writes the instrument below `folder` and returns every file written.
std::vector<fs::path> write_instrument(const fs::path& folder) {
  const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                         SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_24};
  std::vector<FileSpec> specs;
  int k = 0;
  for (int note = 48; note <= 72; note += 3) {
    for (int layer = 1; layer <= 3; ++layer, ++k) {
      FileSpec f;
      f.format = formats[k % 4];
      f.channels = (k % 3 == 0) ? 1 : 2;
      f.rate = (k % 7 == 5) ? 44100 : kRate;
      f.frames = 12000 + static_cast<std::size_t>(k) * 1531;
      f.dual_mono = k == 4 || k == 11;
      f.stem = fmt::format("{:03}_x_dyn{}", note, layer);
      specs.push_back(f);
    }
    if (note % 2 == 0) {
      specs.push_back({fmt::format("{:03}_x_rel", note), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, kRate, 9000});
    }
  }
  specs.push_back({"060_x_stab", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, kRate, 7000});

  std::vector<fs::path> files;
  for (const auto& f : specs) {
    const bool flac = (f.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    const fs::path p = folder / (f.stem + (flac ? ".flac" : ".wav"));
    const int note = std::stoi(f.stem.substr(0, 3));
    EXPECT_TRUE(write_audio(p, f.format, f.channels, f.rate, note_frames(f, note))) << p;
    files.push_back(p);
  }
  write_text(folder / "samples.json", R"({"calc": "w", "fade": true,
    "048_x_dyn1": {"loop_start": 3000, "loop_end": 9000, "loop_crossfade": 400, "release_point": 10000},
    "051_x_dyn2": {"start_trim": 120, "end_trim": 15000, "tune_cents": -7, "loop_start": 2000, "loop_end": 12000,
                   "loop_crossfade": 300, "loop_crossfade_shape": "equal_power",
                   "loop_decay_db": -1.5, "loop_lpf_hz": 4000, "loop_dips": [[800, 2], [1600, 1.5]]},
    "054_x_dyn3": {"loop_start": 100, "loop_end": 99999},
    "057_x_dyn1": {"hammer_start": 5000, "note_gain_correction": -3, "release_point": 4000,
                   "loop_start": 3000, "loop_end": 8000},
    "060_x_dyn2": {"loop_start": 5000, "loop_end": 20000, "loop_decay_db": -0.5, "end_trim": 25000},
    "063_x_dyn3": {"start_trim": 400, "loop_start": 1000, "loop_end": 30000, "loop_crossfade": 100000},
    "066_x_dyn1": {"end_trim": 0},
    "069_x_dyn2": {"end_trim": 5001, "release_point": 2000}
  })");
  return files;
}

/// Loads the generated instrument through the loader thread (fast start and pool alike).
std::shared_ptr<SampleLibrary> load_instrument(const fs::path& root, Tone tone, const tone::ToneInfoTable& table,
                                               std::size_t processors) {
  auto lib = std::make_shared<SampleLibrary>();
  lib->tones = &table;
  lib->gap_fill_enabled = false;
  auto shared = std::make_shared<LoaderShared>();
  auto [tx, rx] = core::unbounded<LoadRequest>();
  auto [done_tx, done_rx] = core::unbounded<int>();
  RamEnvironment ram;
  ram.policy = RamPolicy::Off;
  DecodePoolOptions pool;
  pool.processors = processors;
  LoaderThreadContext ctx{std::move(rx), tx, root, lib, shared, ram, pool, {}};
  ctx.after_request = [done = done_tx]() mutable { (void)done.send(1); };
  auto boxed = std::make_shared<LoaderThreadContext>(std::move(ctx));
  auto thread = core::spawn_thread({"sample-loader", 0}, [boxed] { sample_loader_thread(std::move(*boxed)); });
  EXPECT_TRUE(thread.has_value());
  (void)tx.send(LoadRequest::load(tone, LoadDepth::Full));
  EXPECT_TRUE(done_rx.recv().has_value());
  (void)tx.send(LoadRequest::shutdown());
  thread->join();
  return lib;
}

std::uint64_t library_digest(const SampleLibrary& lib, Tone tone) {
  std::shared_lock g(lib.lock);
  Digest d;
  auto find = [&](const auto& map) { return map.find(tone) == map.end() ? nullptr : &map.at(tone); };
  if (const auto* t = find(lib.tone_tables)) {
    for (const auto& layer : t->layers) {
      d.value(layer.size());
      for (const auto& [note, s] : layer) d.value(note), d.handle(s);
    }
  }
  if (const auto* m = find(lib.release_samples)) {
    d.value(m->size());
    for (const auto& [key, s] : *m) d.value(key.first), d.opt(key.second), d.handle(s);
  }
  if (const auto* m = find(lib.stab_samples)) {
    d.value(m->size());
    for (const auto& [note, s] : *m) d.value(note), d.handle(s);
  }
  if (const auto* m = find(lib.numbered_release_samples)) d.value(m->size());
  if (const auto* m = find(lib.pedal_samples)) d.value(m->size());
  if (const auto* m = find(lib.round_robin_lists)) {
    d.value(m->size());
    for (const auto& [key, list] : *m) {
      d.value(key.first), d.value(key.second), d.value(list.size());
      for (const auto& s : list) d.handle(s);
    }
  }
  const auto state = lib.load_states.find(tone);
  d.value(state != lib.load_states.end() && state->second.is_complete());
  return d.h;
}

// Digests of this code as first written; a change to any decoded frame or record changes them.
constexpr std::uint64_t kLibraryDigest = 0xb39766c1e82a3109ull;
constexpr std::uint64_t kDecodeDigests[3] = {0xdc549c8f17fc6149ull, 0x5fdd84937bc047c9ull, 0x6ed6ef78ba182974ull};

TEST(LoadDigest, LoadedLibraryMatchesStoredDigest) {
  (void)capture();
  TempDir dir;
  const fs::path root = dir.path() / "audio";
  const auto files = write_instrument(root / "inst");
  ASSERT_EQ(files.size(), 33u);
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  const Tone tone = Tone::dynamic(4001);
  recs[tone].folder = "inst";
  recs[tone].layer_gain_db[1] = -4.5f;
  recs[tone].layer_pan[2] = 0.25f;
  table.replace_all(recs);

  // One core (everything after the fast start on a single worker) and several workers must give
  // the same library.
  for (std::size_t processors : {1u, 4u}) {
    SCOPED_TRACE(processors);
    const auto lib = load_instrument(root, tone, table, processors);
    {
      std::shared_lock g(lib->lock);
      ASSERT_EQ(lib->load_states.count(tone), 1u);
      EXPECT_TRUE(lib->load_states.at(tone).is_complete());
      EXPECT_EQ(lib->tone_tables.at(tone).layers[0].size(), 9u);
      EXPECT_EQ(lib->release_samples.at(tone).size(), 5u);
    }
    EXPECT_EQ(library_digest(*lib, tone), kLibraryDigest) << fmt::format("0x{:016x}", library_digest(*lib, tone));
  }

  // Every file on its own under the three storage choices: float, 16-bit, downsampled float.
  const DecodeOptions options[3] = {{}, {std::nullopt, true}, {24000u, false}};
  const DecodeContext context{root, &table};
  for (int o = 0; o < 3; ++o) {
    Digest d;
    for (const auto& f : files) {
      auto s = decode_sample_file(f, 60, std::nullopt, options[o], context);
      ASSERT_TRUE(s.has_value()) << f << ": " << s.error().text();
      d.sample(*s);
    }
    EXPECT_EQ(d.h, kDecodeDigests[o]) << "options " << o << ": " << fmt::format("0x{:016x}", d.h);
  }
}

}  // namespace
}  // namespace velmora::sample_loader::loading
