#include "sample_loader/loading/ram_estimate.hpp"

#include <sched.h>

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"
#include "sample_loader/loading/sample_measure.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;
constexpr std::uint64_t GiB = 1ull << 30;

TEST(RamEstimateDecision, PolicyThresholds) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> rates{{44100, GiB}, {96000, 2 * GiB}};
  const std::uint64_t files = 3 * GiB;
  // Converted: (1 GiB + 2 GiB x 48000 / 96000) / 2 = 1 GiB.
  struct Case {
    RamPolicy policy;
    std::uint64_t file_bytes, total, available;
    std::uint32_t rate;
    bool converts;
    std::uint64_t after;
    bool confirm;
  };
  const Case cases[] = {
      {RamPolicy::Off, files, 16 * GiB, 1 * GiB, 48000, false, files, false},
      {RamPolicy::Force, files, 16 * GiB, 64 * GiB, 48000, true, GiB, false},
      {RamPolicy::Force, files, 16 * GiB, 1 * GiB, 0, false, files, false},
      {RamPolicy::Auto, files, 16 * GiB, 4 * GiB, 48000, true, GiB, false},
      {RamPolicy::Auto, files, 16 * GiB, 8 * GiB, 48000, false, files, false},  // not strictly below 8 GiB
      {RamPolicy::Auto, files, 0, 4 * GiB, 48000, false, files, false},         // unknown total memory
      {RamPolicy::Auto, 1610612736, 16 * GiB, 1 * GiB, 48000, false, 1610612736, false},  // not above 1.5 GiB
  };
  for (const auto& c : cases) {
    const auto e = decide_ram_plan(c.file_bytes == files ? rates : decltype(rates){{44100, c.file_bytes}}, c.file_bytes, 0,
                                   10, {c.total, c.available}, c.rate, c.policy);
    EXPECT_EQ(e.downsample_to.has_value(), c.converts) << ram_policy_name(c.policy);
    EXPECT_EQ(e.store_i16, c.converts);
    EXPECT_EQ(e.bytes_after, c.after);
    EXPECT_EQ(e.needs_confirm, c.confirm);
  }
  // Confirmation needs strictly more than 2 GiB after conversion; gap bytes count on both sides.
  auto big = decide_ram_plan({{48000, 4 * GiB}}, 4 * GiB, 2, 1, {16 * GiB, GiB}, 48000, RamPolicy::Force);
  EXPECT_EQ(big.bytes_after, 2 * GiB + 2);
  EXPECT_TRUE(big.needs_confirm);
  EXPECT_EQ(big.bytes_native_f32, 4 * GiB + 2);
  auto edge = decide_ram_plan({{48000, 4 * GiB}}, 4 * GiB, 0, 1, {16 * GiB, GiB}, 48000, RamPolicy::Force);
  EXPECT_FALSE(edge.needs_confirm);
  EXPECT_EQ(ram_policy_from_text("FORCE"), RamPolicy::Force);
  EXPECT_EQ(ram_policy_from_text("Off"), RamPolicy::Off);
  EXPECT_EQ(ram_policy_from_text("whatever"), RamPolicy::Auto);
}

TEST(RamEstimateDecision, PayloadKeys) {
  RamEstimate e = decide_ram_plan({{44100, 8}}, 8, 0, 1, {100, 50}, 48000, RamPolicy::Off);
  const auto j = ram_confirm_payload(Tone::dynamic(4242), e, DecodeOptions{48000u, true, 7, true}, RamPolicy::Force);
  EXPECT_EQ(j["tone"], 4242);
  EXPECT_EQ(j["bytesAfter"], 7);
  EXPECT_EQ(j["downsampleTo"], 48000);
  EXPECT_EQ(j["storeI16"], true);
  EXPECT_EQ(j["fileRates"], nlohmann::ordered_json::parse(R"([{"rate": 44100, "bytes": 8}])"));
  EXPECT_EQ(j["mode"], "force");
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tone", "bytesNativeF32", "bytesAfter", "fileCount", "fileRates",
                                            "downsampleTo", "storeI16", "needsConfirm", "totalRamBytes",
                                            "availableRamBytes", "deviceRate", "mode"}));
  EXPECT_FALSE(ram_estimate_json(e, RamPolicy::Off).contains("tone"));
  EXPECT_TRUE(ram_estimate_json(e, RamPolicy::Off)["downsampleTo"].is_null());
}

TEST(RamEstimateScan, CountsEachFileOnceWithASampleMapAndCaches) {
  TempDir dir;
  const fs::path root = dir.path() / "audio";
  for (int n : {60, 63, 66}) write_wav(root / "keys/A" / fmt::format("{:03}_x_dyn2.wav", n), 4000);
  const fs::path outside = write_wav(dir.path() / "elsewhere" / "070_As4_dyn2.wav", 4000);
  write_text(root / "keys/A/filemap.json", fmt::format(R"({{"070_As4_dyn2": "{}"}})", outside.string()));
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  recs[Tone::dynamic(1)].folder = "keys/A";
  table.replace_all(recs);
  SampleLibrary lib;
  lib.tones = &table;
  lib.gap_fill_enabled = false;
  RamEnvironment env;
  env.memory = [] { return platform::MemoryStatus{16 * GiB, GiB}; };
  const auto e = estimate_tone_ram(lib, root, Tone::dynamic(1), env);
  EXPECT_EQ(e.file_count, 4u);
  // All four files have the same format and length; the map's entry for the outside file and the
  // folder's own listing must not count a file twice.
  const std::uint64_t per_file = sample_file_kind(outside).float_bytes;
  ASSERT_GT(per_file, 0u);
  EXPECT_EQ(e.bytes_native_f32, 4 * per_file);
  EXPECT_EQ(e.gap_bytes, 0u);
  EXPECT_TRUE(lib.ram_scan_cache.count(Tone::dynamic(1)));

  // The plan is made once and kept; the partner gets the same plan.
  const auto plan = decode_options_for_tone(lib, root, Tone::dynamic(1), env);
  EXPECT_FALSE(plan.downsample_to.has_value());
  lib.decode_plans[Tone::dynamic(1)].store_i16 = true;
  EXPECT_TRUE(decode_options_for_tone(lib, root, Tone::dynamic(1), env).store_i16);

  // Gap notes are priced at 16 bits per frame and channel: one real note plans 8 renders.
  lib.gap_fill_enabled = true;
  lib.ram_scan_cache.clear();
  const auto g = estimate_tone_ram(lib, root, Tone::dynamic(1), env);
  EXPECT_GT(g.gap_bytes, 0u);
  EXPECT_EQ(g.bytes_native_f32, 4 * per_file + g.gap_bytes);
}

TEST(RamEstimateScan, ForcedPlanLogLineAndBuiltInPayloadCode) {
  TempDir dir;
  const fs::path root = dir.path() / "audio";
  for (int n : {60, 72}) write_wav(root / "keys/F" / fmt::format("{:03}_x_dyn2.wav", n), 4410, 44100);
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  recs[Tone::dynamic(7)].folder = "keys/F";
  table.replace_all(recs);
  SampleLibrary lib;
  lib.tones = &table;
  lib.gap_fill_enabled = false;
  RamEnvironment env;
  env.policy = RamPolicy::Force;
  env.memory = [] { return platform::MemoryStatus{16 * GiB, 4 * GiB}; };
  capture().take();
  const auto plan = decode_options_for_tone(lib, root, Tone::dynamic(7), env);
  // Every file is at 44100 Hz, below the device rate: the target is still named, followed by "no".
  EXPECT_EQ(lines_with(capture().take(), " over 2 files, available 4.0 GB of 16.0 GB → downsample to 48000: no, i16: yes, "
                                         "confirm: no [VELMORA_RAM_POLICY=force]")
                .size(),
            1u);
  ASSERT_EQ(plan.downsample_to, std::optional<std::uint32_t>(48000));
  EXPECT_TRUE(plan.store_i16);
  const auto e = estimate_tone_ram(lib, root, Tone::dynamic(7), env);
  EXPECT_EQ(plan.bytes_after, e.bytes_native_f32 / 2);

  // A built-in tone's payload carries its listed code.
  const Tone built_in = tone::tone_from_code(7);
  ASSERT_FALSE(built_in.is_dynamic());
  EXPECT_EQ(ram_confirm_payload(built_in, e, plan, env.policy)["tone"], 7);
}

TEST(RamEstimateScan, MeasuresNcwHeaders) {
  TempDir dir;
  std::string header(120, '\0');
  const unsigned char magic[8] = {0x01, 0xA8, 0x9E, 0xD6, 0x30, 0x01, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) header[i] = static_cast<char>(magic[i]);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  header[8] = 2;
  header[10] = 16;
  put32(12, 48000);
  put32(16, 48000 * 90);
  write_text(dir.path() / "a.ncw", header);
  const auto i = sample_file_kind(dir.path() / "a.ncw");
  EXPECT_EQ(i, (SampleFileInfo{2880000, 23040000, 48000, 2, true}));
  write_text(dir.path() / "b.wav", std::string(4000000, 'x'));
  EXPECT_EQ(sample_file_kind(dir.path() / "b.wav"), (SampleFileInfo{1000000, 8000000, 44100, 2, false}));
  EXPECT_EQ(estimate_from_length(20000000), (SampleFileInfo{2646000, 21168000, 44100, 2, false}));
}

// Sample maps count wherever the instrument's sample folders hold one: a numbered sub-folder and an
// articulation folder, with or without the loader's scan handed in; a folder without a map and a
// symbolic link named like a numbered folder add nothing.
TEST(RamEstimateScan, CountsTheMapsOfSubFoldersWithAndWithoutAGivenScan) {
  TempDir dir;
  const fs::path root = dir.path() / "audio";
  const fs::path inst = root / "keys/B";
  write_wav(inst / "060_C4_dyn2.wav", 4000);
  write_wav(inst / "3/062_D4_dyn2.wav", 4000);
  const fs::path a = write_wav(dir.path() / "elsewhere/072_C5_dyn2.wav", 4000);
  const fs::path b = write_wav(dir.path() / "elsewhere/074_D5_dyn2.wav", 4000);
  const fs::path c = write_wav(dir.path() / "elsewhere/076_E5_dyn2.wav", 4000);
  write_text(inst / "2/filemap.json", fmt::format(R"({{"072_C5_dyn2": "{}"}})", a.string()));
  write_text(inst / "har/filemap.json", fmt::format(R"({{"074_D5_dyn2": "{}"}})", b.string()));
  write_text(dir.path() / "linked/filemap.json", fmt::format(R"({{"076_E5_dyn2": "{}"}})", c.string()));
  fs::create_directory_symlink(dir.path() / "linked", inst / "7");
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  recs[Tone::dynamic(2)].folder = "keys/B";
  table.replace_all(recs);
  RamEnvironment env;
  env.memory = [] { return platform::MemoryStatus{16 * GiB, GiB}; };
  const auto scanned = instrument_samples::scan_instrument_samples(inst);
  for (const auto* given : {static_cast<const std::vector<instrument_samples::ScannedSample>*>(nullptr), &scanned}) {
    SampleLibrary lib;
    lib.tones = &table;
    lib.gap_fill_enabled = false;
    const auto e = estimate_tone_ram(lib, root, Tone::dynamic(2), env, given);
    EXPECT_EQ(e.file_count, 4u) << (given ? "given scan" : "own scan");
    EXPECT_EQ(e.bytes_native_f32, 4 * sample_file_kind(a).float_bytes);
  }
}

// Probing a long list on helper threads (the handed-in scan started early, the map's files and
// the partner's scan added later) must give the figures of probing the files one after the other
// on a single processor, also for files that fail to probe (empty, garbage, missing) and for a
// map entry naming a file of the scan again.
TEST(RamEstimateScan, SpreadProbesGiveTheSerialEstimate) {
  TempDir dir;
  const fs::path root = dir.path() / "audio";
  const fs::path inst = root / "keys/S";
  const fs::path partner = root / "keys/S2";
  for (int n = 21; n < 101; ++n) {
    write_wav(inst / fmt::format("{:03}_x_dyn{}.wav", n, 1 + n % 3), 100 + 7 * n, n % 2 == 0 ? 48000 : 44100);
  }
  write_text(inst / "030_x_dyn4.wav", "");
  write_text(inst / "031_x_dyn4.wav", std::string(5000, 'q'));
  write_text(inst / "032_x_dyn4.flac", std::string(777, '\x01'));
  for (int n = 40; n < 80; ++n) write_wav(partner / fmt::format("{:03}_y_dyn2.wav", n), 50 + n, 96000);
  write_text(partner / "041_y_dyn3.aif", std::string(3000, 'z'));
  auto name = [](int n) {
    static const char* const kNames[] = {"C", "Cs", "D", "Ds", "E", "F", "Fs", "G", "Gs", "A", "As", "B"};
    return fmt::format("{:03}_{}{}_dyn1", n, kNames[n % 12], n / 12 - 1);
  };
  std::string map = "{";
  for (int n = 0; n < 40; ++n) {
    const fs::path p = write_wav(dir.path() / "elsewhere" / (name(n + 30) + ".wav"), 30 + n, 22050);
    map += fmt::format(R"("{}": "{}", )", name(n + 30), p.string());
  }
  write_text(dir.path() / "elsewhere/bad.wav", "RIFF");
  map += fmt::format(R"("{}": "{}", "{}": "{}", "{}": "{}"}})", name(90),
                     (dir.path() / "elsewhere/bad.wav").string(), name(91), (dir.path() / "elsewhere/gone.wav").string(),
                     name(92), (inst / "060_x_dyn1.wav").string());
  write_text(inst / "filemap.json", map);
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  const Tone tone = Tone::dynamic(3);
  recs[tone].folder = "keys/S";
  recs[tone].layer_split_partner = Tone::dynamic(4);
  recs[Tone::dynamic(4)].folder = "keys/S2";
  table.replace_all(recs);
  ASSERT_EQ(tone::tone_pair_partner(tone, table), std::optional<Tone>(Tone::dynamic(4)));
  RamEnvironment env;
  env.policy = RamPolicy::Off;
  env.memory = [] { return platform::MemoryStatus{16 * GiB, GiB}; };
  const auto scanned = instrument_samples::scan_instrument_samples(inst);
  ASSERT_GE(scanned.size(), 80u);
  auto estimate = [&](bool gap_fill, bool with_scan) {
    SampleLibrary lib;
    lib.tones = &table;
    lib.gap_fill_enabled = gap_fill;
    return estimate_tone_ram(lib, root, tone, env, with_scan ? &scanned : nullptr);
  };
  for (const bool gap_fill : {false, true}) {
    // The serial figures: the same estimate on a thread allowed one processor only.
    RamEstimate serial;
    std::thread one([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(sched_getcpu(), &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      serial = estimate(gap_fill, true);
    });
    one.join();
    // 80 + 3 scanned files, 40 + 1 of the partner and 41 new files of the map (the missing one and
    // the scanned one again do not count); files that fail to probe are priced at 44.1 kHz.
    EXPECT_EQ(serial.file_count, 165u);
    EXPECT_EQ(serial.file_rates.size(), 4u) << ser_file_rates(serial.file_rates).dump();
    EXPECT_EQ(serial.gap_bytes > 0, gap_fill);
    for (const bool with_scan : {true, false}) {
      // Two estimates at once: one of them may find the parked helpers busy and start its own.
      RamEstimate beside;
      std::thread other([&] { beside = estimate(gap_fill, with_scan); });
      const auto spread = estimate(gap_fill, with_scan);
      other.join();
      for (const RamEstimate* e : {&spread, static_cast<const RamEstimate*>(&beside)}) {
        EXPECT_EQ(ram_estimate_json(*e, env.policy), ram_estimate_json(serial, env.policy))
            << "gap fill " << gap_fill << ", given scan " << with_scan;
        EXPECT_EQ(e->gap_bytes, serial.gap_bytes);
        EXPECT_EQ(e->bytes_native_f32, serial.bytes_native_f32);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::sample_loader::loading
