/*
 * Takes one recording state through the four commands: a stop with no take, a take named Take1
 * that is committed and finalized, and a second one that is cancelled. The test plays the audio
 * callback itself, feeding frames by hand. Later calls depend on what earlier ones left in the
 * state, so the order matters.
 */
#include "commands/recording_commands.hpp"

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"

namespace velmora::commands {
namespace {

using testing::Harness;
using testing::J;

TEST(CommandsRecording, StartStopFinalizeAndCancel) {
  Harness h;
  auto state = std::make_shared<audio::RecordingState>();
  auto voices = std::make_shared<audio::SimpleVoiceLink>();
  auto ctx = std::make_shared<audio::RecordingContext>();
  ctx->voices = voices.get();
  ctx->tap = audio::make_tap_channel();
  ctx->output_rate = [] { return 48000u; };
  ctx->recordings_dir = [&h] { return h.dir.path() / "rec"; };
  install_recording_commands(*h.table, state, ctx);

  EXPECT_EQ(h.call("stop_audio_recording", J{{"looping", false}}).text, "no active audio recording");
  EXPECT_FALSE(h.call("start_audio_recording", J{{"takeId", "t"}}).ok);  // stems must be given
  ASSERT_EQ(h.call("start_audio_recording", J{{"takeId", "Take1"}, {"stems", {"main", "bass"}}}).text, "null");
  // The callback's part: the master sender arrives on the tap channel.
  std::optional<audio::StemSender> master;
  // The refused stop above has already cleared the tap, so more than the sender may be queued; the
  // last message popped is the one kept.
  audio::TapMessage m;
  while (ctx->tap->queue.try_pop(m)) master = std::move(m);
  ASSERT_TRUE(master);
  // 480 frames at the 48000 Hz given by output_rate make 10 ms of sound.
  for (int i = 0; i < 480; ++i) master->send_frame(0.5f, 0.5f);
  master.reset();
  // bpm is read as an unsigned whole number, so -1 and 1.5 fail while decoding and Take1 is still
  // there for the next stop.
  EXPECT_FALSE(h.call("stop_audio_recording", J{{"looping", true}, {"bpm", -1}}).ok);
  EXPECT_FALSE(h.call("stop_audio_recording", J{{"looping", true}, {"bpm", 1.5}}).ok);
  auto stopped = h.call("stop_audio_recording", J{{"looping", true}, {"bpm", 120}});
  ASSERT_TRUE(stopped.ok) << stopped.text;
  EXPECT_EQ(stopped.json()["take_id"], "Take1_(120bpm)");
  auto final_folder = h.call("finalize_audio_take", J{{"name", "Song"}});
  ASSERT_TRUE(final_folder.ok) << final_folder.text;
  EXPECT_EQ(final_folder.json(), (h.dir.path() / "rec" / "Song_(120bpm)").string());
  EXPECT_TRUE(fs::exists(h.dir.path() / "rec" / "Song_(120bpm)" / "Song_(120bpm)_master.wav"));
  EXPECT_EQ(h.call("finalize_audio_take", J{{"name", "x"}}).text, "null");
  // A second stop on a kept take finds no pass; cancel throws the take away.
  ASSERT_EQ(h.call("start_audio_recording", J{{"takeId", "Take2"}, {"stems", J::array()}, {"armed", true}}).text, "null");
  EXPECT_TRUE(h.call("stop_audio_recording", J{{"looping", true}}).ok);
  // The looping stop kept the session, so this one gets past the "no active audio recording" check
  // and fails in the commit itself, hence the prefix.
  EXPECT_EQ(h.call("stop_audio_recording", J{{"looping", true}}).text, "commit main pass: no active pass");
  EXPECT_EQ(h.call("cancel_audio_recording").text, "null");
  EXPECT_EQ(h.call("cancel_audio_recording").text, "null");
}

}  // namespace
}  // namespace velmora::commands
