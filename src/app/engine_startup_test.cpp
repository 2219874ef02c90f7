/*
 * Exercises engine start-up, the restart hook and the ending of takes against real queues, voice
 * engines and temporary folders, with fakes only where a device, an event sink or a noise clip is
 * needed. Settings and clips go in through the install and apply functions and are read back from
 * the voice engine; MIDI words go in through a sink and come out of the queue's receiver. The take
 * tests place a session in the recorder by hand, end it, and then look at the session, the disk
 * and the events. The output rate and the captured log are reached without a handle, so they are
 * shared between tests.
 */
#include "app/engine_startup.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/early_settings.hpp"
#include "app/test_log_capture.hpp"
#include "audio/voice_manager_link.hpp"
#include "free_chords/test_support.hpp"
#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::app {
namespace {

TEST(MemoryPlan, ConvertsToTheRateTheOutputOpenedAt) {
  namespace loading = sample_loader::loading;
  loading::testing_support::TempDir dir;
  const std::filesystem::path root = dir.path() / "audio";
  for (int n : {60, 72}) loading::testing_support::write_wav(root / "keys/F" / fmt::format("{:03}_x_dyn2.wav", n), 4800);
  tone::ToneInfoTable table;
  tone::ToneInfoMap recs;
  recs[tone::Tone::dynamic(7)].folder = "keys/F";
  table.replace_all(recs);
  loading::SampleLibrary lib;
  lib.tones = &table;
  lib.gap_fill_enabled = false;
  loading::RamEnvironment env;
  env.policy = loading::RamPolicy::Force;
  env.memory = [] { return platform::MemoryStatus{16ull << 30, 4ull << 30}; };
  // The source is made before any rate is set and takes no voice engine, so the 44100 set below
  // reaches the plan only because the rate is looked up when the plan asks for it.
  env.device_rate = output_rate_source();

  auto voices = voice_manager::make_voice_manager(false);
  voice_manager::set_output_sample_rate(*voices, 44100);  // what the audio supervisor does after an open
  const auto plan = loading::decode_options_for_tone(lib, root, tone::Tone::dynamic(7), env);
  EXPECT_EQ(plan.downsample_to, std::optional<std::uint32_t>(44100));
  const auto e = loading::estimate_tone_ram(lib, root, tone::Tone::dynamic(7), env);
  EXPECT_EQ(e.device_rate, 44100u);
  // Both files share one rate and so fall into a single entry. Its size is scaled to the device
  // rate and then halved: 96000 would give 96000 * 44100 / 48000 = 88200, then 44100.
  ASSERT_EQ(e.file_rates.size(), 1u);
  EXPECT_EQ(e.bytes_after, e.file_rates[0].second * 44100 / 48000 / 2);
}

TEST(ModelledStrings, StartUpStoresTheFileInTheVoiceEngine) {
  sample_loader::loading::testing_support::TempDir dir;
  sample_loader::loading::testing_support::write_text(dir.path() / std::string(kModelledStringsFile),
                                                       R"({"orchestra": {"gain": 3, "loud": 20}})");
  auto voices = voice_manager::make_voice_manager(false);
  install_modelled_strings(voices, dir.path());
  // The file names only two fields of one entry, so everything else, in that entry and the others,
  // must still equal the defaults; "orchestra" is index 2.
  auto want = voice_manager::kDefaultModelledStrings;
  want[2].gain = 3.0f;
  want[2].loud = 20;
  EXPECT_EQ(voices->manager.modelled_strings, want);
  // Without a data root the defaults replace the stored settings outright: the gain of 3 and loud
  // of 20 from the first call must not survive.
  install_modelled_strings(voices, std::nullopt);
  EXPECT_EQ(voices->manager.modelled_strings, voice_manager::kDefaultModelledStrings);
}

TEST(NoteMessageSink, NoteOnAndOffOnlyOtherStatusesDropped) {
  auto [tx, rx] = midi::make_midi_out_queue();
  const auto sink = note_message_sink(tx);
  // The message is packed from the low byte up: 0x90 is the status, 0x3C the note (60) and 0x40
  // the velocity (64). The low four bits of the status are the channel.
  sink(0x00403C90);  // note-on ch 0, note 60, velocity 64
  sink(0x00003C89);  // note-off ch 9, note 60
  sink(0x00003C99);  // note-on ch 9 (velocity 0 stays a note-on message)
  // The same note and velocity bytes go out under each status, so only the status can be the
  // reason for dropping them. 0x00 covers a word whose status bit is not set.
  for (std::uint32_t status : {0xA0u, 0xB0u, 0xC0u, 0xD0u, 0xE0u, 0xF0u, 0xF8u, 0x00u}) sink(0x00403C00 | status);

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  const auto* on = std::get_if<midi::cmd::NoteOn>(&*first);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->channel, 0);
  EXPECT_EQ(on->note, 60);
  EXPECT_EQ(on->velocity, 64);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  const auto* off = std::get_if<midi::cmd::NoteOff>(&*second);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->channel, 9);
  EXPECT_EQ(off->note, 60);
  auto third = rx.try_recv();
  ASSERT_TRUE(third);
  EXPECT_NE(std::get_if<midi::cmd::NoteOn>(&*third), nullptr);
  EXPECT_FALSE(rx.try_recv());  // the other statuses became nothing
}

TEST(NoteMessageSink, InstallTurnsHeldNotesOffThroughTheOldSink) {
  free_chords::FreeMidiOut out;
  std::vector<std::uint32_t> old_messages;
  out.sink.emplace([&](std::uint32_t m) { old_messages.push_back(m); });
  // Two held notes must give exactly two messages on the old sink, and the held list must end
  // empty, or the new sink would later be asked to end notes it never started.
  out.held = {60, 64};
  out.channel = 2;
  auto [tx, rx] = midi::make_midi_out_queue();
  install_note_message_sink(out, tx);
  EXPECT_TRUE(out.held.empty());
  EXPECT_EQ(old_messages.size(), 2u);
  ASSERT_TRUE(out.sink);
  (*out.sink)(0x00403C90);
  EXPECT_TRUE(rx.try_recv());
}

// A host whose device listing never returns: a driver that hangs.
class HangingHost final : public platform::audio_device::Host {
 public:
  core::Result<std::vector<platform::audio_device::DevicePtr>> output_devices() override {
    std::unique_lock lock(mutex_);
    // The predicate is constantly false, so even a spurious wake-up goes back to waiting; the
    // return below is there only to satisfy the signature.
    cv_.wait(lock, [] { return false; });
    return {};
  }
  platform::audio_device::DevicePtr default_output_device() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [] { return false; });
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST(AudioStart, HangingFirstOpenIsGivenUpAfterTheLimit) {
  auto& log = testing_support::capture_logger();
  audio::AudioEngineInputs inputs;
  inputs.tap = audio::make_tap_channel();
  inputs.voices = std::make_shared<audio::VoiceManagerLink>(voice_manager::make_voice_manager(false));
  inputs.fx = std::make_shared<fx::FxShared>();
  // A thread that enters this host never leaves it, so the host must not be tied to the test's
  // scope: it is shared and moves into the engine with the inputs.
  inputs.host = std::make_shared<HangingHost>();
  EXPECT_EQ(start_audio_engine(std::move(inputs), std::chrono::milliseconds(50)), std::nullopt);
  bool reported = false;
  for (const auto& r : log.take()) {
    // Comparing the position with 0 demands that the message starts with this text, while leaving
    // room for more after it.
    reported = reported || (r.level == core::log::Level::Error &&
                            r.message.find("Failed to start audio engine: the output device did not open within 50 ms") == 0);
  }
  EXPECT_TRUE(reported);
}

// Keeps a copy of each event, since the name arrives as a view that need not outlive the call. The
// mutex lets an emit come from another thread while a test reads the list.
struct RecordingEvents final : core::EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard g(mutex);
    sent.emplace_back(std::string(name), payload);
    return {};
  }
};

sample_loader::loading::NoiseHandle fake_clip(std::uint8_t root) {
  auto frames = std::make_shared<const std::vector<float>>(std::vector<float>(16, 0.5f));
  return std::make_shared<const sample_loader::loading::NoiseSample>(
      sample_loader::loading::NoiseSample{"060_C4_fake", frames, root});
}

TEST(RestartHook, EmitsTheRestartAndClearsANoiseClipThePresetDoesNotUse) {
  auto voices = voice_manager::make_voice_manager(false);
  synth_params::SynthParams params;
  params.noise_sample.clear();
  params.noise_keytrack = false;
  params.filter_cutoff = 1234.0f;
  // The clip is handed over separately from the preset, so it is installed although the preset
  // names none. That gives the reload further down something to clear.
  apply_startup_synth(voices, params, fake_clip(60));
  {
    // The read lock lives only in this block; kept any longer, it would still be held by this
    // thread when the reload has to change the clip.
    auto read = voices->read();
    ASSERT_TRUE(voices->manager.noise_sample);
    EXPECT_EQ(voices->manager.noise_sample->root_note, 60);
    EXPECT_EQ(voices->manager.synth_params[0].filter_cutoff, 1234.0f);
  }

  auto events = std::make_shared<RecordingEvents>();
  const auto dir = std::filesystem::temp_directory_path() / "velmora-restart-hook-none";
  make_restart_hook(voices, events, dir)(std::string("USB DAC"), 44100);
  {
    std::lock_guard g(events->mutex);
    // Nothing waits here, so the event must have been sent before the hook returned, not from the
    // reload thread.
    ASSERT_EQ(events->sent.size(), 1u);
    EXPECT_EQ(events->sent[0].first, "audio-engine-restarted");
    EXPECT_EQ(events->sent[0].second.dump(), R"({"device":"USB DAC","sampleRate":44100})");
  }
  // The reload itself (the hook runs it on a thread of its own).
  reload_noise_sample(voices, dir, 44100.0f);
  // The hook's own thread may run before, during or after the direct reload. Both look for the
  // same preset's clip in the same folder, so the outcome does not depend on which finishes first.
  auto read = voices->read();
  EXPECT_FALSE(voices->manager.noise_sample);
}

TEST(RestartHook, MissingClipLeavesNoNoise) {
  auto voices = voice_manager::make_voice_manager(false);
  synth_params::SynthParams params;
  params.noise_sample = "060_C4_missing";
  // A clip is already playing its part when the named one turns out to be missing. The reload must
  // drop the old clip rather than keep it after the rate has changed.
  apply_startup_synth(voices, params, fake_clip(48));
  testing_support::capture_logger();
  reload_noise_sample(voices, std::filesystem::temp_directory_path() / "velmora-restart-hook-none", 48000.0f);
  auto read = voices->read();
  EXPECT_FALSE(voices->manager.noise_sample);
}

}  // namespace
}  // namespace velmora::app

namespace velmora::app {
namespace {

TEST(ExitTake, ATakeWaitingForItsNameKeepsItsFolderAndGetsItsMidiFile) {
  testing_support::capture_logger();
  Recorder recorder{std::make_shared<audio::RecordingState>(), std::make_shared<audio::RecordingContext>()};
  // The process id keeps test processes running side by side out of each other's folders.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-exit-take-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "Take 1");
  std::FILE* f = std::fopen((dir / "Take 1" / "Take 1_master.wav").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  audio::RecordingSession session;
  session.recordings = dir;
  session.take_name = "Take 1";
  session.take_id = "Take 1";
  session.committed_folder = dir / "Take 1";
  recorder.state->session = std::move(session);
  // The page stopped the take (its notes are the last take) and the program quit before the save.
  auto played = free_chords::FreeVoiceState::create(std::make_shared<free_chords::testing::RecordingEngine>());
  {
    // The notes are written under the state's mutex, and the block releases it before
    // end_take_at_exit is given the same state.
    std::lock_guard lock(played->mutex);
    played->take.last_take = std::vector<free_chords::TakeEvent>{{0.0, 60, 100, true}, {500.0, 60, 0, false}};
    played->take.loop_ms = 1000.0;
  }
  end_take_at_exit(recorder, played.get());
  EXPECT_FALSE(recorder.state->session);
  std::ifstream midi(dir / "Take 1" / "Take 1.mid", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(midi)), {});
  EXPECT_EQ(bytes.substr(0, 4), "MThd");
  // These bytes are the first event above as a MIDI note-on: channel 0, note 60 (0x3c), velocity
  // 100 (0x64).
  EXPECT_NE(bytes.find(std::string("\x90\x3c\x64", 3)), std::string::npos) << "the note is in the file";
  // The key signature of C major (no sharps or flats, major), as the README says.
  EXPECT_NE(bytes.find(std::string("\x00\xff\x59\x02\x00\x00", 6)), std::string::npos) << "C major's key signature";
  EXPECT_TRUE(std::filesystem::exists(dir / "Take 1" / "Take 1_master.wav"));
  std::filesystem::remove_all(dir);
}

TEST(RebuildTake, NothingRecordedSendsNothingAndAWaitingTakeIsKept) {
  testing_support::capture_logger();
  Recorder recorder{std::make_shared<audio::RecordingState>(), std::make_shared<audio::RecordingContext>()};
  RecordingEvents events;
  // With no session in the recorder both ways of ending a take must stay silent, so that the page
  // is not told of an interruption that did not happen.
  end_take_for_rebuild(recorder, events);
  EXPECT_FALSE(end_interrupted_take(recorder, events, "[rec]", "velmora"));
  EXPECT_TRUE(events.sent.empty());

  // A take whose recording stopped and waits to be finalised: kept on disk and reported.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-rebuild-take-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "Take 1");
  std::FILE* f = std::fopen((dir / "Take 1" / "main.wav").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  audio::RecordingSession session;
  session.recordings = dir;
  session.take_id = "Take 1";
  session.committed_folder = dir / "Take 1";
  recorder.state->session = std::move(session);
  auto& log = testing_support::capture_logger();
  end_take_for_rebuild(recorder, events);
  EXPECT_FALSE(recorder.state->session);
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].first, "recording-interrupted");
  EXPECT_EQ(events.sent[0].second["takeId"], "Take 1");
  // Files are reported relative to the recordings folder, with the take's folder in front, not as
  // absolute paths.
  EXPECT_EQ(events.sent[0].second["files"], nlohmann::json::array({"Take 1/main.wav"}));
  EXPECT_TRUE(events.sent[0].second["error"].is_null());
  bool kept = false;
  for (const auto& r : log.take()) kept = kept || r.message == "[ui-watchdog] pending take kept as Take 1";
  EXPECT_TRUE(kept);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::app
