/*
 * Grows one temporary tree step by step and checks which candidate wins, which kind is stored and
 * when the marker appears. The steps go from the lowest-ranked candidate to the highest, and each
 * builds on the folders left by the ones before, so their order matters.
 */
#include "sample_loader/audio_library.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::audio_library {
namespace {

using namespace testing_support;

TEST(LibraryRoot, CandidatesKindsAndMarker) {
  TempFolder t;
  AudioDirCandidates c;
  c.user_audio_dir = t / "user";
  c.resource_root = t / "res";
  c.app_data_root = t / "data";
  c.executable_dir = t / "bin";
  c.working_dir = t / "work";

  auto missing = find_audio_dir(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not find audio directory. Tried: [" + sidecar::quoted(t / "user") + ", " +
                                 sidecar::quoted(t / "res/audio") + ", " + sidecar::quoted(t / "bin/../Resources/audio") +
                                 ", " + sidecar::quoted(t / "work/../public/audio") + "]");

  // The candidates contain "work/.." and "bin/..", which POSIX resolves through the folder itself,
  // so both must exist before the folders beside them can be found.
  fs::create_directories(t / "work");
  fs::create_directories(t / "bin");
  write_file(t / "public/audio/chords/x", "x");
  write_file(t / "user/.hidden", "x");  // dot-files only: not a library
  auto dev = find_audio_dir(c);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(audio_root_kind(), 2);
  EXPECT_FALSE(fs::exists(t / "data" / kSeenMarker));

  write_file(t / "Resources/audio/x", "x");
  ASSERT_TRUE(find_audio_dir(c));
  EXPECT_EQ(audio_root_kind(), 1);
  // The factory library of the resource root comes before the resources folder; the writable
  // data root's own "audio" is no candidate.
  write_file(t / "data/audio/chords/x", "x");
  write_file(t / "res/audio/chords/x", "x");
  EXPECT_EQ(find_audio_dir(c), t / "res/audio");
  EXPECT_EQ(audio_root_kind(), 1);
  EXPECT_FALSE(fs::exists(t / "data" / kSeenMarker));

  // A visible entry now sits beside .hidden, which turns the user's folder into a library and
  // brings the marker.
  write_file(t / "user/chords/x", "x");
  EXPECT_EQ(find_audio_dir(c), t / "user");
  EXPECT_EQ(audio_root_kind(), 0);
  EXPECT_TRUE(fs::exists(t / "data" / kSeenMarker));

  tone::ToneInfoTable table;
  tone::ToneInfoMap map;
  map[tone::tone_from_code(300)].folder = "chords/pianos/Grand";
  table.replace_all(map);
  EXPECT_EQ(tone_code_folder_path(300, c, table), t / "user/chords/pianos/Grand");
  // Code 301 was not put in the map, so this ends at the table.
  EXPECT_EQ(tone_code_folder_path(301, c, table), std::nullopt);
  fs::remove_all(t / "user");
  fs::remove_all(t / "public");
  fs::remove_all(t / "Resources");
  fs::remove_all(t / "res");
  // Code 300 is still in the table, so the empty answer comes from the root search. The remaining
  // data/audio folder does not help, as it is no candidate.
  EXPECT_EQ(tone_code_folder_path(300, c, table), std::nullopt);
  EXPECT_EQ(audio_root_kind(), 0);  // a failed search keeps the kind
}

}  // namespace
}  // namespace velmora::sample_loader::audio_library
