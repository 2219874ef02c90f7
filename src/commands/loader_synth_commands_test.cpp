// Loader-side instrument commands, synth commands and audio device commands through the handler.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/audio_engine.hpp"
#include "commands/commands_test_support.hpp"
#include "core/channel.hpp"
#include "presets/synth_presets.hpp"
#include "sample_loader/loading/loader_thread.hpp"
#include "sample_loader/loading/sample_store.hpp"
#include "synth/fx_chain.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::commands {
namespace {

using namespace testing;
namespace loading = sample_loader::loading;

// Stands a bare channel in for the loader: no thread serves it, so the requests that commands send
// stay queued until a test reads them with sent(). Library and shared flags are real objects that
// tests inspect directly.
struct LoaderHarness : Harness {
  core::Receiver<loading::LoadRequest> requests;
  LoaderHarness() {
    // Nothing drains the queue before sent() runs, so a test has room for 64 requests between two
    // calls.
    auto [tx, rx] = core::make_channel<loading::LoadRequest>(64);
    loading::SampleSourceHandle handle;
    handle.library = std::make_shared<loading::SampleLibrary>();
    handle.shared = std::make_shared<loading::LoaderShared>();
    handle.audio_root = audio();
    handle.loader = std::move(tx);
    state->loader = std::move(handle);
    requests = std::move(rx);
    state->voices = voice_manager::make_voice_manager(false);
    state->services.synth_presets_dir = data() / "presets" / "synth_presets";
  }
  // Takes out what is queued without blocking. Each call returns only the requests sent since the
  // last one, so tests also use it to discard requests they do not check.
  std::vector<loading::LoadRequest> sent() {
    std::vector<loading::LoadRequest> out;
    while (auto r = requests.try_recv()) out.push_back(*r);
    return out;
  }
};

TEST(LoaderCommands, ChoosingTheSynthesiserAsksForNoSampleLoad) {
  LoaderHarness h;
  log_capture().clear();
  EXPECT_EQ(h.call("set_tone", J{{"tone", 2}}).text, "null");
  EXPECT_EQ(h.state->voices->write()->current_tone, tone::tone_from_code(2));
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.state->loader->shared->cancel_flag.load()) << "a load in progress stops";
  // A sampled instrument still asks for its load.
  EXPECT_EQ(h.call("set_tone", J{{"tone", 1}}).text, "null");
  // The queue was emptied by the check above, so the single request here can only come from the
  // second set_tone.
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tone, tone::tone_from_code(1));
}

TEST(LoaderCommands, RequestsReachTheLoader) {
  LoaderHarness h;
  EXPECT_EQ(h.call("preload_instrument", J{{"tone", 1}, {"depth", 7}}).text, "null");
  EXPECT_EQ(h.call("preload_instrument", J{{"tone", 1}, {"depth", 1}}).text, "null");
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  // A depth of 7 is not refused: it arrives as COnly, while 1 arrives as CAndGs. Leaving the key
  // out is an error instead, as the next call shows.
  EXPECT_EQ(sent[0].depth, loading::LoadDepth::COnly);
  EXPECT_EQ(sent[1].depth, loading::LoadDepth::CAndGs);
  EXPECT_EQ(h.call("preload_instrument", J{{"tone", 1}}).text,
            "invalid args `depth` for command `preload_instrument`: command preload_instrument missing required key depth");
  // cancel_preloads raises the flag and keeps the current tone.
  EXPECT_EQ(h.call("set_tone", J{{"tone", 60000}}).text, "null");
  (void)h.sent();
  EXPECT_EQ(h.call("cancel_preloads").text, "null");
  // What set_tone queued was discarded above, so the one request left is the cancel. It carries
  // tone 60000, the tone current when the command ran.
  sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, loading::LoadRequest::Kind::CancelPreloads);
  EXPECT_EQ(sent[0].tone, tone::Tone::dynamic(60000));
  EXPECT_TRUE(h.state->loader->shared->cancel_flag.load());
  // Approval is kept for the session.
  EXPECT_EQ(h.call("approve_instrument_ram", J{{"tone", 1}}).text, "null");
  EXPECT_EQ(h.state->loader->library->approved_tones.count(tone::tone_from_code(1)), 1u);
  // Switching solfege off when it was never on writes no unload line.
  log_capture().clear();
  EXPECT_EQ(h.call("set_solfege_enabled", J{{"on", false}}).text, "null");
  EXPECT_FALSE(log_capture().contains("switched off"));
  EXPECT_EQ(h.call("set_solfege_enabled", J{{"on", true}}).text, "null");
  EXPECT_TRUE(h.state->loader->library->solfege_requested);
  // Protected tones keep order and duplicates; the sustain mode reaches the loader's copy.
  EXPECT_EQ(h.call("set_protected_tones", J{{"tones", {1, 1}}}).text, "null");
  EXPECT_EQ(h.state->loader->shared->protected_copy().size(), 2u);
  EXPECT_EQ(h.call("set_protected_tones", J{{"tones", J::array()}}).text, "null");
  // An empty list replaces the stored one instead of being ignored, so the two entries from before
  // are gone.
  EXPECT_TRUE(h.state->loader->shared->protected_copy().empty());
  EXPECT_EQ(h.call("set_sustain_mode", J{{"mode", 3}}).text, "null");
  EXPECT_EQ(h.state->loader->shared->sustain_flag.load(), 3);
  // Muted strings: none without an external sample map; the empty list is stored.
  EXPECT_EQ(h.call("get_muted_string_availability", J{{"tone", 1}}).text, "[]");
  // The count looks for the key, not for strings: a tone that was looked up and has none keeps an
  // empty entry, unlike a tone that was never asked about.
  EXPECT_EQ(h.state->loader->library->muted_strings.count(tone::tone_from_code(1)), 1u);
}

// The plain Harness is used without setting a loader handle. Of the three commands only the RAM
// estimate reports the lack; the preload answers as if accepted and the availability list is
// empty.
TEST(LoaderCommands, WithoutASampleLibrary) {
  Harness h;
  EXPECT_EQ(h.call("estimate_instrument_ram", J{{"tone", 1}}).text, "no sample library");
  EXPECT_EQ(h.call("preload_instrument", J{{"tone", 1}, {"depth", 0}}).text, "null");
  EXPECT_EQ(h.call("get_muted_string_availability", J{{"tone", 1}}).text, "[]");
}

TEST(SynthCommands, PresetsParamsAndMeters) {
  LoaderHarness h;
  auto chords = h.call("list_synth_presets").json();
  ASSERT_FALSE(chords.empty()) << chords;
  // Without a role the list is expected to hold factory presets only. For role 5 below, "[init]"
  // is the one name that may be marked as factory.
  for (const auto& e : chords) EXPECT_EQ(e["is_factory"], true) << e;
  auto bass = h.call("list_synth_presets", J{{"role", 5}});
  ASSERT_TRUE(bass.ok) << bass.text;
  for (const auto& e : bass.json()) EXPECT_EQ(e["is_factory"], e["name"] == "[init]");
  EXPECT_FALSE(h.call("load_synth_preset", J{{"name", "???"}, {"role", 0}}).ok);
  auto loaded = h.call("load_synth_preset", J{{"name", "[init]"}, {"role", 2}});
  ASSERT_TRUE(loaded.ok) << loaded.text;
  // Asking for role 9 must give the same parameters that loading into role 2 returned.
  EXPECT_EQ(h.call("get_synth_params", J{{"role", 9}}).json(), loaded.json());
  J params = loaded.json();
  EXPECT_EQ(h.call("set_synth_params", J{{"params", params}, {"role", 1}}).text, "null");
  // The whole document is compared, so a field lost or rounded on its way through set and get
  // fails here.
  EXPECT_EQ(h.call("get_synth_params", J{{"role", 1}}).json(), params);
  EXPECT_FALSE(h.call("set_synth_params", J{{"params", 3}}).ok);
  auto meters = h.call("synth_get_meters").json();
  ASSERT_EQ(meters.size(), 8u);
  EXPECT_EQ(h.call("synth_get_meters").json()[7], 0.0);
  auto trim = h.call("synth_autotrim_db", J{{"params", params}, {"role", 2}});
  ASSERT_TRUE(trim.ok) << trim.text;
  // The trim is a gain in decibels that has to stay within -12 to 12, whatever the preset's
  // loudness.
  const double db = trim.json().get<double>();
  EXPECT_GE(db, -12.0);
  EXPECT_LE(db, 12.0);
}

// Silence has no level that a gain could correct, so the answer must be exactly 0 and not a limit
// of the trim range.
TEST(SynthCommands, SilenceTrimsToZero) {
  LoaderHarness h;
  auto params = J::parse(h.call("load_synth_preset", J{{"name", "[init]"}, {"role", 2}}).text);
  // Every level at zero: nothing sounds.
  for (auto& [key, value] : params.items()) {
    // Fields are found by name, so a level added later is covered too. The number check leaves
    // switches and texts whose names match untouched.
    if (key.find("level") != std::string::npos && value.is_number()) value = 0.0;
    // auto_gain_db also contains "_gain" and is left out by name, so it keeps the value from the
    // preset.
    if (key.find("_gain") != std::string::npos && value.is_number() && key != "auto_gain_db") value = 0.0;
  }
  auto trim = h.call("synth_autotrim_db", J{{"params", params}, {"role", 2}});
  ASSERT_TRUE(trim.ok) << trim.text;
  EXPECT_EQ(trim.json().get<double>(), 0.0);
}

// A mono 16-bit WAV file of `frames` frames of a 480-frame sine at 48 kHz.
void write_sine_wav(const fs::path& path, std::uint32_t frames) {
  std::string bytes;
  // Writes the low n bytes of v, lowest first, as WAV needs, whatever the byte order of the
  // machine. For example, put(48000, 4) gives 80 BB 00 00.
  const auto put = [&bytes](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  bytes += "RIFF";
  // The RIFF size counts all that follows it: 4 bytes of "WAVE", 24 of format chunk, 8 of data
  // header, then 2 bytes per frame. For 4800 frames that is 9636.
  put(36 + 2 * frames, 4);
  bytes += "WAVEfmt ";
  // A 16-byte format chunk: PCM, one channel, 48000 frames per second, 96000 bytes per second
  // (48000 × 2), 2 bytes per frame, 16 bits per sample. These must agree with the data size
  // written below.
  put(16, 4), put(1, 2), put(1, 2), put(48000, 4), put(96000, 4), put(2, 2), put(16, 2);
  bytes += "data";
  put(2 * frames, 4);
  // Each sample goes through int16_t first, because converting a negative floating-point value
  // straight to an unsigned type is undefined. So -12000 becomes D120 and is stored as 20 D1.
  for (std::uint32_t i = 0; i < frames; ++i)
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * i / 480.0))), 2);
  write_text(path, bytes);
}

// The player chooses the piano and then, while its samples are still loading, the synthesiser: the
// piano's load stops at its next file and keeps only what it had, the loader is asked for nothing
// and warns of nothing; choosing the piano again loads it whole.
TEST(LoaderCommands, ChoosingTheSynthesiserStopsAPianoLoadInProgress) {
  // The plain Harness is enough here, as this test connects a real loader thread to the channel
  // itself.
  Harness h;
  const tone::Tone piano = tone::tone_from_code(26);
  tone::ToneInfoTable tones;
  tone::ToneInfo info;
  info.folder = "piano";
  tones.replace_all({{piano, info}});
  constexpr int kFiles = 48;
  // The names run from 021_x_dyn2.wav to 068_x_dyn2.wav, one file per note, which gives the 48
  // samples counted below.
  for (int i = 0; i < kFiles; ++i) write_sine_wav(h.audio() / "piano" / fmt::format("{:03}_x_dyn2.wav", 21 + i), 4800);

  auto library = std::make_shared<loading::SampleLibrary>();
  // The library holds only a pointer to this local table, so the loader thread has to end before
  // the test returns.
  library->tones = &tones;
  auto shared = std::make_shared<loading::LoaderShared>();
  auto [tx, rx] = core::unbounded<loading::LoadRequest>();
  // Receives one value after each request the loader has finished, so the test can wait for a load
  // without sleeping.
  auto [served_tx, served] = core::unbounded<int>();
  loading::RamEnvironment ram;
  // Fixed memory figures keep the outcome independent of the machine that runs the test.
  ram.memory = [] { return platform::MemoryStatus{16ull << 30, 12ull << 30}; };
  // The decode pool starts beside the fast start once the first note is in: that is when the
  // player's second choice arrives, the first time round.
  loading::DecodePoolOptions pool;
  pool.processors = 2;
  auto synth_chosen = std::make_shared<std::atomic<bool>>(false);
  pool.spawn = [&h, synth_chosen](core::ThreadOptions o, std::function<void()> body) {
    // exchange lets only the first spawn choose the synthesiser; later spawns, including those of
    // the second load, go on undisturbed. The command returns before the worker starts, so the
    // cancel always comes at the same point of the load.
    if (!synth_chosen->exchange(true)) {
      EXPECT_EQ(h.call("set_tone", J{{"tone", 2}}).text, "null");
    }
    return core::spawn_thread(std::move(o), std::move(body));
  };
  loading::LoaderThreadContext ctx{std::move(rx), tx, h.audio(), library, shared, ram, pool, {}};
  ctx.after_request = [served_tx]() mutable { (void)served_tx.send(1); };
  // A std::function body must be copyable. Capturing a shared pointer meets that even if the
  // context itself can only be moved, and the thread then moves the context out.
  auto boxed = std::make_shared<loading::LoaderThreadContext>(std::move(ctx));
  auto thread = core::spawn_thread({"sample-loader", 0}, [boxed] { loading::sample_loader_thread(std::move(*boxed)); });
  ASSERT_TRUE(thread);
  // The commands get the same library, sender and shared flags as the thread, so a cancel flag
  // raised by set_tone is the one the loader reads. No command runs before this is in place.
  h.state->loader = loading::SampleSourceHandle{library, h.audio(), tx, shared};
  h.state->voices = voice_manager::make_voice_manager(false);
  const auto notes = [&] {
    // The loader thread writes these tables, so they are read under the shared lock. A tone with
    // no table yet counts as 0 notes.
    std::shared_lock g(library->lock);
    const auto it = library->tone_tables.find(piano);
    return it == library->tone_tables.end() ? std::size_t{0} : it->second.layers[1].size();
  };
  const auto state = [&] {
    std::shared_lock g(library->lock);
    return library->load_states.at(piano);
  };

  log_capture().clear();
  EXPECT_EQ(h.call("set_tone", J{{"tone", 26}}).text, "null");
  // Blocks until the loader has finished the piano request. Only then are the log, the tables and
  // the load state settled enough to check.
  ASSERT_TRUE(served.recv());
  EXPECT_TRUE(synth_chosen->load());
  EXPECT_EQ(h.state->voices->write()->current_tone, tone::tone_from_code(2));
  EXPECT_TRUE(log_capture().contains("[loader] PianoUpright2 loading cancelled after 2 samples"));
  EXPECT_TRUE(log_capture().contains("[loader] PianoUpright2 partially loaded (2/48, depth=Full)"));
  EXPECT_FALSE(log_capture().contains("fully loaded"));
  EXPECT_FALSE(log_capture().contains("No directory mapping"));
  // Only lines that start with the loader's own prefix are checked, as other parts may well name
  // the synthesiser.
  for (const auto& line : log_capture().lines())
    EXPECT_FALSE(line.starts_with("velmora::sample_loader") && line.find("SynthEngine") != std::string::npos) << line;
  // The two samples read before the cancel stay usable, and the load state records the same
  // number.
  EXPECT_EQ(notes(), 2u);
  EXPECT_EQ(state(), loading::LoadState::partial(2));

  log_capture().clear();
  EXPECT_EQ(h.call("set_tone", J{{"tone", 26}}).text, "null");
  ASSERT_TRUE(served.recv());
  EXPECT_TRUE(log_capture().contains("[loader] PianoUpright2 fully loaded (48 samples)"));
  // The second load ends at 48 notes and not 50, so the two kept from the first are not added
  // twice.
  EXPECT_EQ(notes(), std::size_t{kFiles});
  EXPECT_EQ(state(), loading::LoadState::complete());

  (void)tx.send(loading::LoadRequest::shutdown());
  // The thread uses the tone table and the harness by address, so it must have ended before these
  // locals are destroyed.
  thread->join();
}

TEST(SynthCommands, PresetWithANoiseClipPlaysItRightAfterLoading) {
  LoaderHarness h;
  const fs::path dir = *h.state->services.synth_presets_dir;
  // The clip goes into "_samples" beside the role folders, and the preset names it without its
  // extension.
  write_sine_wav(dir / "_samples" / "060_C4_air.wav", 4800);
  synth_params::SynthParams air;
  air.noise_sample = "060_C4_air";
  write_text(dir / "chords" / "Air.json", presets::synth_preset_file_text(air));

  auto& vm = h.state->voices->manager;
  ASSERT_FALSE(vm.noise_sample);
  auto loaded = h.call("load_synth_preset", J{{"name", "Air"}});
  ASSERT_TRUE(loaded.ok) << loaded.text;
  ASSERT_TRUE(vm.noise_sample);
  EXPECT_EQ(vm.noise_sample->name, "060_C4_air");
  // The WAV written above carries no note information, so the root note can only come from the
  // file name.
  EXPECT_EQ(vm.noise_sample->root_note, 60);
  ASSERT_EQ(vm.noise_sample->frames->size(), 4800u);
  // The next synth note plays the clip at its recorded pitch.
  {
    auto guard = h.state->voices->write();
    // Note 60 is the clip's root note, so it plays unshifted and the step checked below is 1.0.
    // The guard ends with this block, before the slots are read.
    voice_manager::note_on_internal(*guard, tone::Tone(tone::ToneVariant::SynthEngine), 60, 100, 0);
  }
  const voice_manager::VoiceSlot* voice = nullptr;
  for (const auto& v : vm.voice_slots) {
    if (v.kind == voice_manager::kSynthVoice) voice = &v;
  }
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->synth.noise.mode, synth::NoiseSource::Mode::Clip);
  // The voice points at the loaded frames themselves and not at a copy of them.
  EXPECT_EQ(voice->synth.noise.clip, vm.noise_sample->frames);
  EXPECT_EQ(voice->synth.noise.step, 1.0);

  // Parameters that name no clip drop it; the same clip again keeps the loaded one.
  J params = loaded.json();
  // Keeps the pointer to the frames: equality after the next command shows that the clip was not
  // read again into a new buffer.
  const auto frames = vm.noise_sample->frames;
  EXPECT_EQ(h.call("set_synth_params", J{{"params", params}, {"role", 1}}).text, "null");
  EXPECT_EQ(vm.noise_sample->frames, frames);
  params["noise_sample"] = "";
  params["noise_keytrack"] = false;
  EXPECT_EQ(h.call("set_synth_params", J{{"params", params}}).text, "null");
  EXPECT_FALSE(vm.noise_sample);
}

TEST(SynthCommands, ChordChangeDucksBothAudibleDelays) {
  LoaderHarness h;
  synth_params::SynthParams p;
  p.delay_enabled = true;
  p.delay_feedback = 0.5f;
  p.delay_time = 0.25f;
  {
    // Both roles are set under one guard, which ends with the block, before the chord change
    // command runs.
    auto vm = h.state->voices->write();
    voice_manager::set_synth_role_params(*vm, 0, p);
    voice_manager::set_synth_role_params(*vm, 1, p);
  }
  EXPECT_EQ(h.call("synth_chord_change").text, "null");
  for (const auto& chain : h.state->voices->manager.synth_fx_chains) {
    // 12000 frames are a quarter of a second at 48 kHz. Both chains must show it, not just that of
    // one role.
    EXPECT_EQ(chain->feedback_duck_frames, 12000u);
    EXPECT_FLOAT_EQ(chain->delay.feedback, 0.5f * synth::kChordChangeDuck);
  }
}

TEST(DeviceCommands, BufferSizeOutputDeviceAndRate) {
  Harness h;
  EXPECT_EQ(h.call("set_buffer_size", J{{"bufferSize", 256}}).text, "256");
  EXPECT_EQ(h.call("get_buffer_size").text, "256");
  // 48 lies inside the range but is not an allowed size; 0 lies below it, 2048 and 4096 above. All
  // get the same message.
  for (int bad : {48, 0, 2048, 4096}) {
    EXPECT_EQ(h.call("set_buffer_size", J{{"bufferSize", bad}}).text,
              fmt::format("Invalid buffer size: {}. Must be one of [32, 64, 128, 256, 512, 1024]", bad));
  }
  EXPECT_EQ(h.call("set_output_device", J{{"name", "Speakers"}}).text, "null");
  EXPECT_EQ(h.call("get_output_device").text, "\"Speakers\"");
  // An empty name goes back to the default device, which is reported as null and not as an empty
  // string.
  EXPECT_EQ(h.call("set_output_device", J{{"name", ""}}).text, "null");
  EXPECT_EQ(h.call("get_output_device").text, "null");
  EXPECT_EQ(h.call("get_audio_sample_rate").text, "48000");
  auto host = std::make_shared<platform::audio_device::FakeHost>();
  for (const char* n : {"A", "A", "B", "A"}) {
    platform::audio_device::FakeDeviceSpec spec;
    spec.name = n;
    host->add_device(spec);
  }
  h.state->audio_host = host;
  // Only neighbouring repeats are merged: A, A, B, A becomes A, B, A, so a name may still occur
  // twice.
  EXPECT_EQ(h.call("list_output_devices").text, R"(["A","B","A"])");
}

TEST(DeviceCommands, OutputStatusTellsTheNullOutputFromADevice) {
  Harness h;
  // The null output keeps its name in the answer but still counts as no device. Its raw string
  // needs the delimiter j, because the text contains a parenthesis followed by a quote, which
  // would end a plain one.
  const struct {
    std::optional<std::string> open;
    const char* answer;
  } cases[] = {
      {std::nullopt, R"({"device":null,"noDevice":true})"},
      {std::string(platform::audio_device::kNullDeviceName), R"j({"device":"Null output (no audio device)","noDevice":true})j"},
      {std::string("USB DAC"), R"({"device":"USB DAC","noDevice":false})"},
  };
  for (const auto& c : cases) {
    audio::set_open_output_device(c.open);
    EXPECT_EQ(h.call("get_audio_output_status").text, c.answer);
  }
  // The open device is set by a free function, outside the harness, so it is cleared here for the
  // tests that follow.
  audio::set_open_output_device(std::nullopt);
}

TEST(DeviceCommands, ChoicesReachTheSettingsFileStartUpReads) {
  Harness h;
  const fs::path file = h.data() / "menu_settings.json";
  write_text(file, R"({"theme": "dark", "modeSetup_audioBufferSize": 128})");
  // ordered_json keeps the keys in file order, so the comparisons below also show that a changed
  // key stays in its place and a new one goes last.
  const auto doc = [&] { return nlohmann::ordered_json::parse(read_text(file)); };
  EXPECT_EQ(h.call("set_output_device", J{{"name", "USB DAC"}}).text, "null");
  EXPECT_EQ(h.call("set_buffer_size", J{{"bufferSize", 512}}).text, "512");
  EXPECT_EQ(doc().dump(), R"({"theme":"dark","modeSetup_audioBufferSize":512,"modeSetup_audioOutputDevice":"USB DAC"})");
  // A refused size changes nothing; the system default removes the device key.
  EXPECT_FALSE(h.call("set_buffer_size", J{{"bufferSize", 48}}).ok);
  EXPECT_EQ(h.call("set_output_device", J{{"name", nullptr}}).text, "null");
  EXPECT_EQ(doc().dump(), R"({"theme":"dark","modeSetup_audioBufferSize":512})");
  // A file that cannot be read as an object (also one nested 100,000 levels deep) is left alone:
  // the choice still holds for this run, and the answer is the error, for the page to show.
  std::string deep;
  // Each round opens one more object and the line below closes them all, so the text is well
  // formed and only its depth is unusual.
  for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100'000, '}');
  for (const std::string& bad : {std::string("{ broken"), deep}) {
    write_text(file, bad);
    log_capture().clear();
    const std::string not_object = file.string() + " is not a JSON object; left as it is";
    auto device = h.call("set_output_device", J{{"name", "B"}});
    EXPECT_FALSE(device.ok);
    EXPECT_EQ(device.text, "modeSetup_audioOutputDevice not saved for the next start: " + not_object);
    EXPECT_EQ(h.call("get_output_device").text, "\"B\"");
    auto size = h.call("set_buffer_size", J{{"bufferSize", 256}});
    EXPECT_FALSE(size.ok);
    EXPECT_EQ(size.text, "modeSetup_audioBufferSize not saved for the next start: " + not_object);
    EXPECT_EQ(h.call("get_buffer_size").text, "256");
    // The bytes are compared after both refused saves, so neither may have truncated or rewritten
    // the file.
    EXPECT_EQ(read_text(file), bad);
    EXPECT_TRUE(log_capture().contains("modeSetup_audioOutputDevice not saved for the next start: "));
  }
  // A readable file comes first, so that going back to the default device can be saved and "B"
  // does not stay chosen.
  write_text(file, "{}");
  h.call("set_output_device", J{{"name", nullptr}});
}

}  // namespace
}  // namespace velmora::commands
