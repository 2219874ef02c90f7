/*
 * Runs the effect commands against a real `FxShared` and files in a temporary folder, and compares
 * their JSON answers and error texts. Small writers make WAV impulses and amp models in both file
 * forms, so the loaders and the model stepping work on real bytes. Where a command must find the
 * chain busy, the test holds the mutex itself and calls from a second thread. Stream meters, the
 * output clip flag and the meter snapshot belong to the process, so they carry over from one test
 * to the next.
 */
#include "audio/fx_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "audio/audio_engine.hpp"
#include "fx/param_dispatch.hpp"

namespace velmora::audio {
namespace {

namespace fs = std::filesystem;
namespace h = fx_host;
using fx_host::Json;
using fx_host::kMeterValues;

// A fresh folder for one test, deleted with everything in it when the test ends, also after a
// failed ASSERT.
struct TempDir {
  fs::path path;
  TempDir() {
    // `mkdtemp` replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-fxcmd-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // The content is one letter, enough for commands that only look at names; the decoder could not
  // load such a file.
  fs::path touch(const fs::path& rel) {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << "x";
    return path / rel;
  }
};

// A 16-bit PCM WAV of `frames` frames of a constant value.
void write_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames, float value) {
  std::ofstream f(p, std::ios::binary);
  // Writes the bytes as they lie in memory, which gives the little-endian fields of a WAV only on
  // a little-endian machine.
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = frames * channels * 2;
  f.write("RIFF", 4);
  // The size counts what follows this field: 36 more header bytes, then the samples.
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(channels * 2);
  u16(16);
  f.write("data", 4);
  u32(data);
  // The conversion cuts the fraction off: 0.5 becomes 16383.
  const auto s = static_cast<std::int16_t>(value * 32767.0f);
  for (std::uint32_t i = 0; i < frames * channels; ++i) f.write(reinterpret_cast<const char*>(&s), 2);
}

TEST(FxCommands, RoutesAndStreamGainsAreCheckedAndClamped) {
  fx::FxShared s(256);
  EXPECT_EQ(h::fx_set_route(s, 4, 1).error(), "invalid fx route 1 for stream 4");
  EXPECT_EQ(h::fx_set_route(s, 0, 3).error(), "invalid fx route 3 for stream 0");
  // Set by hand so that the next call has an idle state to end.
  s.chain->idle.idle = true;
  ASSERT_TRUE(h::fx_set_route(s, 2, 0));
  EXPECT_FALSE(s.chain->idle.idle);
  // Only entry 2 was set; the other three are the defaults of a new `FxShared`.
  EXPECT_EQ(h::fx_get_routes(s), Json::parse("[1,2,0,2]"));
  ASSERT_TRUE(h::fx_set_stream_gain(s, 1, 30.0f));
  EXPECT_EQ(h::fx_get_stream_gains(s), Json::parse("[0,24,0,0]"));
  EXPECT_EQ(h::fx_set_stream_gain(s, 0, INFINITY).error(), "invalid fx stream gain inf for stream 0");
  // The gain is valid here, so it is the stream number that is refused, and the text shows the
  // gain as it was given.
  EXPECT_EQ(h::fx_set_stream_gain(s, 5, -1.5f).error(), "invalid fx stream gain -1.5 for stream 5");
}

TEST(FxCommands, StreamMetersAndBypass) {
  fx::FxShared s(256);
  raise_peak_meter(2, 0.5f);
  // The lower peak comes second and must not replace the higher one.
  raise_peak_meter(2, 0.25f);
  auto m = h::fx_get_stream_meters();
  EXPECT_EQ(m[2], 0.5f);
  // The read before zeroed all five meters, four streams and the output.
  EXPECT_EQ(h::fx_get_stream_meters(), Json::parse("[0,0,0,0,0]"));
  // Module 12 is the first number out of range. The call answers null, and the last real module
  // keeps its default bypass.
  EXPECT_TRUE(h::fx_set_bypass(s, 12, false).is_null());
  EXPECT_TRUE(s.chain->bypass[11]);
  h::fx_set_bypass(s, 7, false);
  EXPECT_EQ(h::fx_get_bypass_states(s)[7], false);
}

TEST(FxCommands, AnalysisGettersAndSwitchesLeaveTheIdleStateAlone) {
  fx::FxShared s(256);
  s.chain->idle.idle = true;
  h::fx_set_spectrum_enabled(s, false);
  h::fx_set_spectrum_smoothing(s, true);
  EXPECT_TRUE(s.chain->idle.idle);
  const Json spec = h::fx_get_spectrum(s);
  ASSERT_EQ(spec.size(), 8u);
  for (const auto& a : spec) {
    ASSERT_EQ(a.size(), 256u);
    EXPECT_EQ(a[0], -120.0);
    EXPECT_EQ(a[255], -120.0);
  }
  EXPECT_TRUE(h::fx_get_lufs_short(s).is_null()) << "the loudness window is not full yet";
  // The getter runs on another thread because trying a `std::mutex` that the same thread already
  // holds is undefined. The join comes before `busy` is read.
  std::lock_guard held(s.mutex);
  Json busy;
  std::thread t([&] { busy = h::fx_get_spectrum(s); });
  t.join();
  EXPECT_TRUE(busy.is_null());
}

TEST(FxCommands, MetersShowAClipOnceAndFallBackWhileTheLockIsHeld) {
  fx::FxShared s(256);
  // The flag belongs to the process and may still be set by an earlier test.
  output_clip_flag().store(false);
  {
    // Zeros are expected only as long as nothing in this process has completed a full meter read,
    // since the snapshot is shared by all `FxShared` objects.
    std::lock_guard held(s.mutex);
    std::vector<float> v;
    std::thread t([&] { v = h::fx_meter_vector(s); });
    t.join();
    EXPECT_EQ(v, std::vector<float>(kMeterValues, 0.0f)) << "no snapshot yet";
  }
  // Bit 3 must appear as entry 75 of the vector.
  s.chain->clip_flags = 1u << 3;
  s.chain->peak_in[0] = 0.5f;
  output_clip_flag().store(true);
  auto v = h::fx_meter_vector(s);
  EXPECT_EQ(v[72 + 3], 1.0f);
  EXPECT_EQ(v[84], 1.0f);
  EXPECT_EQ(v[0], 0.5f);
  // The first read took both clips, so the second shows none.
  v = h::fx_meter_vector(s);
  EXPECT_EQ(v[72 + 3], 0.0f);
  EXPECT_EQ(v[84], 0.0f);
  // Raised again so the busy read has a new clip to report beside the old peaks.
  output_clip_flag().store(true);
  {
    std::lock_guard held(s.mutex);
    std::thread t([&] { v = h::fx_meter_vector(s); });
    t.join();
  }
  EXPECT_EQ(v[0], 0.5f) << "the previous vector";
  EXPECT_EQ(v[84], 1.0f) << "with the clip read fresh";
  EXPECT_EQ(h::fx_get_meters(s).size(), kMeterValues);
}

TEST(FxCommands, ModuleGainsCalibrationAndCapture) {
  fx::FxShared s(256);
  EXPECT_EQ(h::fx_get_module_output_gain_db(s, 12), 0);
  // A held peak of full scale asks for a reduction of 1.5 dB, and the hold starts again from 0
  // afterwards.
  s.chain->peak_hold[1] = 1.0f;
  h::fx_clip_compensate(s, 1);
  EXPECT_NEAR(h::fx_get_module_output_gain_db(s, 1).template get<float>(), -1.5f, 1e-4f);
  EXPECT_EQ(s.chain->peak_hold[1], 0.0f);
  // Module 10 is left out of the compensation: its gain stays 1 although the held peak is twice
  // full scale.
  s.chain->peak_hold[10] = 2.0f;
  h::fx_clip_compensate(s, 10);
  EXPECT_EQ(s.chain->out_gain[10], 1.0f);
  h::fx_start_gain_capture(s, 2);
  h::fx_stop_gain_capture(s, 2);
  EXPECT_FALSE(s.chain->capture[2].gliding) << "no frames measured: no glide";
  h::fx_calibrate_module(s, 3);
  EXPECT_FALSE(fx::chain_needs_blocks(*s.chain)) << "the amp model is never calibrated";
  {
    std::lock_guard held(s.mutex);
    Json r;
    std::thread t([&] { r = h::fx_get_module_output_gain_db(s, 1); });
    t.join();
    EXPECT_TRUE(r.is_null());
  }
}

TEST(FxCommands, ImpulseLoadsFitTheChainAndRefuseWhatIsNoFile) {
  TempDir d;
  fx::FxShared s(256);
  // 2000 frames at 96000 Hz last as long as 1000 at the chain's 48000 Hz, so the answer names 1000
  // samples.
  write_wav(d.path / "cab96.wav", 96000, 1, 2000, 0.5f);
  auto r = h::fx_load_ir(s, (d.path / "cab96.wav").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "cab96.wav (1000 samples)");

  // Five seconds are cut to the three the reverb keeps: 3 x 48000 = 144000 frames.
  write_wav(d.path / "hall.wav", 48000, 2, 5 * 48000, 0.1f);
  r = h::fx_load_reverb_ir(s, (d.path / "hall.wav").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "hall.wav (144000 samples, 3000 ms)");
  EXPECT_EQ(h::fx_get_reverb_ir_info(s), Json::parse("[144000, 48000.0]"));
  h::fx_unload_reverb_ir(s);
  EXPECT_TRUE(h::fx_get_reverb_ir_info(s).is_null());

  // With the algorithmic type no impulse is built, so the info stays null while the load still
  // answers the length.
  fx::dispatch_fx_param(s, "reverb", "type_algo", 1.0f);
  r = h::fx_load_reverb_ir(s, (d.path / "hall.wav").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hall.wav (144000 samples, 3000 ms)") << "the same answer with the algorithmic reverb";
  EXPECT_TRUE(h::fx_get_reverb_ir_info(s).is_null());

  // A header with no samples is a valid load that gives an empty impulse, not an error.
  write_wav(d.path / "empty.wav", 48000, 2, 0, 0.0f);
  r = h::fx_load_ir(s, (d.path / "empty.wav").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "empty.wav (0 samples)");

  // The name ends in .wav, so only the check of the file type can refuse this.
  fs::create_directories(d.path / "folder.wav");
  EXPECT_FALSE(h::fx_load_ir(s, (d.path / "folder.wav").string()));
  // Nobody writes to this pipe, so opening it before the type check would hang the test.
  ASSERT_EQ(mkfifo((d.path / "pipe.wav").c_str(), 0600), 0);
  EXPECT_FALSE(h::fx_load_reverb_ir(s, (d.path / "pipe.wav").string())) << "a pipe is refused, not read";
  EXPECT_FALSE(h::fx_load_ir(s, (d.path / "missing.wav").string()));

  fs::create_directories(d.path / "amp.nam");
  EXPECT_FALSE(h::fx_load_nam(s, (d.path / "amp.nam").string(), d.path)) << "a folder is no model file";
  EXPECT_FALSE(s.chain->nam.current);
  EXPECT_TRUE(h::fx_get_nam_output_gain_db(s).is_number());
}

TEST(FxCommands, AssetsAreFoundByListingTheirFolders) {
  TempDir d;
  const auto root = std::optional<fs::path>(d.path);
  d.touch("audio/IR/cab/Brit_4x12.WAV");
  d.touch("audio/IR/cab/american.wav");
  d.touch("audio/IR/rev/aaa.wav");
  d.touch("audio/IR/rev/oldhall_long.wav");
  d.touch("amps/b.namb");
  d.touch("amps/a.txt");
  EXPECT_EQ(h::fx_resolve_asset(root, "cab", "brit_4X12"), (d.path / "audio/IR/cab/Brit_4x12.WAV").string());
  // The kind is called "nam" although its folder is "amps"; "amp" is unknown.
  EXPECT_TRUE(h::fx_resolve_asset(root, "amp", "b").is_null());
  EXPECT_TRUE(h::fx_resolve_asset(root, "cab", "../rev/aaa").is_null()) << "names are matched, never joined";
  EXPECT_TRUE(h::fx_resolve_asset(std::nullopt, "cab", "american").is_null());
  EXPECT_EQ(h::fx_default_reverb_ir_path(root), (d.path / "audio/IR/rev/oldhall_long.wav").string());
  // A capital B sorts before a small a in byte order.
  EXPECT_EQ(h::fx_default_cab_ir_path(root), (d.path / "audio/IR/cab/Brit_4x12.WAV").string());
  EXPECT_EQ(h::fx_default_nam_path(root), (d.path / "amps/b.namb").string());
  fs::remove(d.path / "audio/IR/rev/oldhall_long.wav");
  // This spelling misses the exact match, so the answer comes from the fallback, where the capital
  // O sorts before "aaa.wav".
  d.touch("audio/IR/rev/OldHall_Long.wav");
  EXPECT_EQ(h::fx_default_reverb_ir_path(root), (d.path / "audio/IR/rev/OldHall_Long.wav").string());
}

TEST(FxCommands, AdjacentPathWrapsBothWays) {
  TempDir d;
  const auto a = d.touch("a.wav").string(), b = d.touch("b.wav").string(), c = d.touch("c.WAV").string();
  // Must not appear as a step, as its extension is not asked for.
  d.touch("x.txt");
  const std::vector<std::string> wav = {"wav"};
  EXPECT_EQ(h::fx_adjacent_path(c, wav, 1), a);
  EXPECT_EQ(h::fx_adjacent_path(a, wav, -1), c);
  // A file that is not in the folder counts as the first one, so one step on is b and no step is
  // a.
  EXPECT_EQ(h::fx_adjacent_path((d.path / "none.wav").string(), wav, 1), b);
  EXPECT_EQ(h::fx_adjacent_path((d.path / "none.wav").string(), wav, 0), a);
  EXPECT_EQ(h::fx_adjacent_path(a, wav, std::numeric_limits<std::int32_t>::min()), b);  // -2147483648 mod 3 = 1
  EXPECT_TRUE(h::fx_adjacent_path(a, {}, 1).is_null());
  EXPECT_TRUE(h::fx_adjacent_path("a.wav", wav, 1).is_null());
}

// Amp model files of the Standard WaveNet with the given weights: the JSON form and the binary form.
std::string nam_text(const std::vector<float>& weights) {
  const std::string layer = R"("condition_size": 1, "kernel_size": 3, "dilations": [1, 2, 4, 8, 16, 32, 64, 128, 256, 512],
                               "activation": "Tanh", "gated": false)";
  std::string list;
  // The format prints the shortest text that reads back as the same float, so the JSON and the
  // binary form carry equal weights.
  for (float w : weights) list += (list.empty() ? "" : ", ") + fmt::format("{}", w);
  return R"({"version": "0.5.4", "architecture": "WaveNet", "config": {"layers": [)"
         R"({"input_size": 1, "head_size": 8, "channels": 16, "head_bias": false, )" + layer + "}, " +
         R"({"input_size": 16, "head_size": 1, "channels": 8, "head_bias": true, )" + layer + "}], " +
         R"("head": null, "head_scale": 1.0}, "weights": [)" + list + R"(], "sample_rate": 48000})";
}

std::string namb_bytes(const std::vector<float>& weights) {
  const auto put = [](std::string& out, std::size_t at, std::uint32_t v) {
    // Lowest byte first, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string data(weights.size() * 4, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) put(data, i * 4, std::bit_cast<std::uint32_t>(weights[i]));
  std::uint32_t crc = 0xFFFFFFFFu;  // CRC-32 of the weight data
  for (unsigned char c : data) {
    crc ^= c;
    // The mask is all ones when the lowest bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The header is 80 bytes and starts as zeros, so fields not set below read as 0; the weights
  // follow directly.
  std::string out(80, '\0');
  out.replace(0, 4, "NAMB");
  out[4] = 1;  // format version
  put(out, 12, 80);
  // The checksum is stored inverted, the last step of a CRC-32.
  put(out, 24, ~crc);
  out.replace(32, 5, "0.5.4");
  put(out, 64, std::bit_cast<std::uint32_t>(48000.0f));
  put(out, 68, std::bit_cast<std::uint32_t>(12.0f));
  put(out, 72, std::bit_cast<std::uint32_t>(12.0f));
  return out + data;
}

TEST(FxCommands, AmpSteppingVisitsEachModelOnceWhateverItsFileForms) {
  // The factory ships every amp model as .nam and .namb; a user model may come in one form only,
  // or as a .namb that is another model than its .nam namesake.
  TempDir d;
  const auto write = [&d](const std::string& name, const std::string& bytes) {
    std::ofstream(d.path / name, std::ios::binary) << bytes;
    return (d.path / name).string();
  };
  const std::vector<float> clean = {0.5f, -0.25f, 1.0f}, crunch = {0.75f, 0.125f, 1.0f}, lead = {0.1f, 0.2f, 1.0f};
  const std::string a = write("a_clean.nam", nam_text(clean)), a_bin = write("a_clean.namb", namb_bytes(clean));
  // The two b files share a name but not their weights, so they must stay two entries.
  const std::string b = write("b_crunch.nam", nam_text(crunch)), b_bin = write("b_crunch.namb", namb_bytes(lead));
  // These two share their weights but not their name, so they must not fold either.
  const std::string c = write("c_bass.nam", nam_text(lead)), e_bin = write("e_lead.namb", namb_bytes(lead));
  write("notes.txt", "x");
  const std::vector<std::string> nam = {"nam", "namb"};
  std::vector<std::string> visited;
  std::string at = a;
  // Each answer is the start of the next step. Five steps make one round of the five entries and
  // end at `a`; `a_bin` never shows up because it folds into `a`.
  for (int i = 0; i < 5; ++i) visited.push_back(at = h::fx_adjacent_path(at, nam, 1).get<std::string>());
  EXPECT_EQ(visited, (std::vector<std::string>{b, b_bin, c, e_bin, a}));
  visited.clear();
  for (int i = 0; i < 5; ++i) visited.push_back(at = h::fx_adjacent_path(at, nam, -1).get<std::string>());
  EXPECT_EQ(visited, (std::vector<std::string>{e_bin, c, b_bin, b, a}));
  // Standing on the other form of a model steps from that model, and staying answers that form.
  EXPECT_EQ(h::fx_adjacent_path(a_bin, nam, 1), b);
  EXPECT_EQ(h::fx_adjacent_path(a_bin, nam, -1), e_bin);
  for (const auto& p : {a, a_bin, b, b_bin, e_bin}) EXPECT_EQ(h::fx_adjacent_path(p, nam, 0), p);
  EXPECT_EQ(h::fx_adjacent_path(a_bin, nam, 5), a_bin) << "a whole round lands on the current file";
  // Only amp models fold: impulses of one name are files of their own.
  const std::string r = write("r.wav", "x"), r_upper = write("r.WAV", "x");
  // "r.WAV" sorts first, so a step forward reaches "r.wav" and the next wraps back. The two names
  // need a file system that tells case apart.
  EXPECT_EQ(h::fx_adjacent_path(r_upper, {"wav"}, 1), r);
  EXPECT_EQ(h::fx_adjacent_path(r, {"wav"}, 1), r_upper);
}

}  // namespace
}  // namespace velmora::audio
