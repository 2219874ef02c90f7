/*
 * Brings up the sound side of the program and winds down takes that cannot end normally. The
 * start-up functions put the sample source, modelled strings, synth parameters and noise clip into
 * the shared voice manager, and start the MIDI and audio threads. They do slow work such as file
 * reads before they take the voice manager's write lock, and hold it just for the exchange. The
 * take functions commit or keep a recording at exit, at a window rebuild or when the audio engine
 * restarts; the restart hook also reloads the noise clip for the new rate.
 */
#include "app/engine_startup.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/boot.hpp"
#include "app/early_settings.hpp"
#include "audio/audio_engine.hpp"
#include "audio/audio_supervisor.hpp"
#include "commands/events.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "midi/shared.hpp"
#include "platform/midi_ports/midi_ports.hpp"
#include "voice_manager/source/sample_source.hpp"

namespace velmora::app {

namespace loading = sample_loader::loading;
constexpr std::string_view kLog = "velmora";

void install_sample_source(const voice_manager::VoiceManagerHandle& voices, const loading::SampleSourceHandle& store,
                           const loading::RamEnvironment& ram) {
  std::shared_ptr<voice_manager::SampleSource> source = voice_manager::make_sample_source(store, ram);
  // The guard is declared after source and so is destroyed before it: the lock is released first,
  // then the old source is freed. Declared the other way round, the old source would be freed
  // under the lock.
  auto vm = voices->write();
  std::swap(vm->sample_source, source);  // the old one (if any) goes when this scope ends, unlocked after
}

void install_modelled_strings(const voice_manager::VoiceManagerHandle& voices,
                              const std::optional<std::filesystem::path>& data_root) {
  const ModelledStrings settings = read_modelled_strings(data_root);  // file read before the lock
  auto vm = voices->write();
  vm->modelled_strings = settings;
}

std::function<std::uint32_t()> output_rate_source() {
  // The rate is looked up at each call, so a holder of this function sees a later change of device
  // rate.
  return [] { return voice_manager::current_output_rate(); };
}

MidiHandle start_midi_output() {
  auto [sender, receiver] = midi::make_midi_out_queue();
  // The output thread and the returned handle share this one object, which is how port names reach
  // the handle's users.
  auto names = std::make_shared<midi::SharedPortNames>();
  std::shared_ptr<platform::midi_ports::MidiBackend> backend = platform::midi_ports::make_rtmidi_backend();
  auto output = std::make_unique<midi::MidiOutput>(std::move(backend), names, midi::midi_shared());
  auto thread = midi::spawn_midi_output(std::move(output), std::move(receiver));
  if (!thread) fatal_stop("failed to spawn thread", thread.error());
  thread->detach();

  // The handle must take its copy of the sender here, because the next statement moves the sender
  // into the counting thread.
  MidiHandle handle{sender, names};
  // The ports are counted on a thread of their own, so start-up does not wait for the answer. With
  // Info logging off the question is not asked.
  auto counter = core::spawn_thread({}, [sender = std::move(sender)]() mutable {
    if (core::log::enabled(core::log::Level::Info, kLog)) {
      core::log::info(kLog, "MIDI handle initialized with {} ports", midi::midi_output_port_count(sender));
    }
  });
  if (!counter) fatal_stop("failed to spawn thread", counter.error());
  counter->detach();
  return handle;
}

free_chords::ShortMessageSink note_message_sink(midi::MidiOutSender sender) {
  // Copies of the returned sink share this one sender.
  auto shared = std::make_shared<midi::MidiOutSender>(std::move(sender));
  return [shared](std::uint32_t m) {
    // The message is packed with the status in the lowest byte, then note, then velocity. For
    // example 0x643C91 is a note-on (0x90) on channel 1, note 0x3C = 60, velocity 0x64 = 100.
    // Messages other than note-on and note-off are dropped.
    const std::uint8_t status = m & 0xF0, channel = m & 0x0F, note = (m >> 8) & 0x7F;
    if (status == 0x90) {
      (void)shared->try_send(midi::cmd::NoteOn{channel, note, static_cast<std::uint8_t>((m >> 16) & 0x7F)});
    } else if (status == 0x80) {
      (void)shared->try_send(midi::cmd::NoteOff{channel, note});
    }
  };
}

void install_note_message_sink(free_chords::FreeMidiOut& out, midi::MidiOutSender sender) {
  auto sink = note_message_sink(std::move(sender));
  // Declared outside the locked block so that the old sink is destroyed after the mutex is
  // released.
  std::optional<free_chords::ShortMessageSink> old;
  {
    std::lock_guard lock(out.mutex);
    // Held notes are ended while the old sink is still in place. After the exchange their
    // note-offs would go to an output that never received the note-ons, and the notes would hang
    // on the old one.
    free_chords::all_held_notes_off(out);
    old = std::exchange(out.sink, std::move(sink));
  }
}

std::optional<std::uint32_t> start_audio_engine(audio::AudioEngineInputs inputs, std::chrono::milliseconds limit) {
  // Room for one report, so the supervisor can leave its result even if nobody is waiting at that
  // moment.
  auto [reply, first] = core::bounded<audio::SupervisorReport>(1);
  auto thread = core::spawn_thread({"audio-supervisor", 0}, [reply = std::move(reply), inputs = std::move(inputs)]() mutable {
    audio::run_audio_supervisor(std::move(reply), std::move(inputs));
  });
  if (!thread) {
    core::log::error(kLog, "Failed to start audio engine: Could not spawn the audio supervisor thread: {}", thread.error());
    return std::nullopt;
  }
  // The supervisor runs on after this function returns, whatever the wait below gives.
  thread->detach();
  // The wait is bounded so that a slow device cannot hold up start-up. After a timeout the
  // receiver goes away on return, and a later report is not logged here.
  auto report = first.recv_timeout(limit);
  if (!report) {
    if (report.error() == core::RecvError::Timeout) {
      core::log::error(kLog,
                       "Failed to start audio engine: the output device did not open within {} ms; going on without "
                       "waiting (the supervisor keeps trying)",
                       limit.count());
    } else {
      core::log::error(kLog, "Failed to start audio engine: Audio supervisor died before opening a stream: {}",
                       core::recv_error_text(report.error()));
    }
    return std::nullopt;
  }
  // A report holds either the opened rate or an error text. The caller gets a rate just for the
  // first; the other outcomes are logged and give none.
  if (const auto* rate = std::get_if<std::uint32_t>(&*report)) {
    core::log::info(kLog, "Audio engine started at {} Hz", *rate);
    return *rate;
  }
  core::log::error(kLog, "Failed to start audio engine: {}", std::get<std::string>(*report));
  return std::nullopt;
}

std::optional<synth::NoiseSample> to_engine_noise(const loading::NoiseHandle& clip) {
  // None is a meaningful result: swapped into the voice manager, it removes the clip that was
  // there.
  if (!clip || !clip->samples) return std::nullopt;
  return synth::NoiseSample{clip->samples, clip->root_note, clip->name};
}

loading::NoiseHandle load_params_noise(const synth_params::SynthParams& params, const std::filesystem::path& dir,
                                       float rate) {
  const loading::NoiseSettings noise{params.noise_sample, std::string(synth_params::word_of(params.noise_type)),
                                     params.noise_keytrack};
  const auto clip = loading::noise_clip_name(noise);
  if (!clip) return nullptr;
  // The clip is loaded for a given output rate, which is why a change of rate calls for a reload.
  return loading::load_noise_clip(dir / "_samples", *clip, std::round(rate));
}

void apply_startup_synth(const voice_manager::VoiceManagerHandle& voices, synth_params::SynthParams params,
                         const loading::NoiseHandle& noise) {
  std::optional<synth::NoiseSample> clip = to_engine_noise(noise);
  // Clip and parameters go in under one lock, so no other holder of the lock sees new parameters
  // with the old clip. The old clip is freed after the unlock, as clip is declared before the
  // guard.
  auto vm = voices->write();
  std::swap(vm->noise_sample, clip);
  voice_manager::set_synth_role_params(*vm, 0, std::move(params));
}

void reload_noise_sample(const voice_manager::VoiceManagerHandle& voices, const std::filesystem::path& dir, float rate) {
  synth_params::SynthParams params;
  {
    // The inner block ends the read lock before the file is loaded and before the write lock is
    // requested; requesting it with the read lock still held could block this thread on itself.
    auto read = voices->read();
    params = voices->manager.synth_params[0];
  }
  std::optional<synth::NoiseSample> clip = to_engine_noise(load_params_noise(params, dir, rate));
  auto vm = voices->write();
  std::swap(vm->noise_sample, clip);
}

bool end_interrupted_take(const Recorder& recorder, core::EventSink& events, std::string_view prefix,
                          std::string_view target) {
  if (!recorder.state || !recorder.context) return false;
  auto ended = audio::commit_interrupted_take(*recorder.state, *recorder.context);
  // The result has two levels: an empty outer value means there was no interrupted take, and an
  // inner error means one was found but its commit failed. The function returns true in both of
  // the latter's outcomes, success or failure.
  if (!ended) return false;
  if (*ended) {
    (void)commands::emit_recording_interrupted(events, (*ended)->take_id, (*ended)->files, std::nullopt);
  } else {
    core::log::error(target, "{} interrupted take failed to commit: {}", prefix, ended->error());
    (void)commands::emit_recording_interrupted(events, std::nullopt, {}, ended->error());
  }
  return true;
}

namespace {
// The MIDI file of a take committed at the exit, as the page saves it: in the take's folder and
// named after it, or, when no audio was kept (no folder), in the recordings folder under the
// take's name.
void save_take_midi_at_exit(free_chords::FreeVoiceState* played, const std::filesystem::path& recordings,
                            const std::string& take_name, const std::optional<std::filesystem::path>& folder) {
  constexpr std::string_view kShutdown = "velmora";
  // The page's key went with the page: the file's key signature is that of C major.
  constexpr std::string_view kKeyWithoutThePage = "C";
  if (!played) return;
  free_chords::free_take_finish(*played);
  const std::string key(kKeyWithoutThePage);
  // For a folder "rec/take1" the call gets the parent "rec", the file name "take1.mid" and the
  // folder itself.
  auto saved = folder ? free_chords::free_take_save(*played, folder->parent_path(), folder->filename().string() + ".mid",
                                                    key, folder->string())
                      : free_chords::free_take_save(*played, recordings, take_name + ".mid", key, std::nullopt);
  // A success without a name means that no file was written under a name to report, so nothing is
  // logged.
  if (!saved) core::log::error(kShutdown, "[shutdown] the take's MIDI file could not be saved: {}", saved.error());
  else if (*saved) core::log::info(kShutdown, "[shutdown] take MIDI file saved as {}", **saved);
}
}  // namespace

void end_take_at_exit(const Recorder& recorder, free_chords::FreeVoiceState* played) {
  constexpr std::string_view kShutdown = "velmora";
  if (!recorder.state || !recorder.context) return;
  // The tap is cleared before the session is taken, so the audio side is detached from the take
  // before its files are closed.
  audio::clear_take_tap(*recorder.context);
  std::unique_lock lock(recorder.state->mutex);
  // Taking the session out under the lock makes this function its sole owner; anyone who looks
  // afterwards finds no take.
  std::optional<audio::RecordingSession> session = std::exchange(recorder.state->session, std::nullopt);
  if (!session) return;
  if (session->pass) {
    // As the page's stop does: the take's files go into a folder of its own.
    audio::CommitOptions options;
    options.looping = true;
    auto summary = audio::commit_main_pass(*session, options);
    lock.unlock();
    if (summary) core::log::info(kShutdown, "[shutdown] take {} committed ({} files)", summary->take_id, summary->files.size());
    else core::log::error(kShutdown, "[shutdown] the take being recorded failed to commit: {}", summary.error());
    // This runs even when the audio commit failed, so the played notes can still be saved. The
    // folder is read after the commit, which works on this same session.
    save_take_midi_at_exit(played, session->recordings, session->take_name, session->committed_folder);
    return;
  }
  lock.unlock();
  // These are copied out first because the session is moved away in the call below.
  const auto folder = session->committed_folder;
  const std::filesystem::path recordings = session->recordings;
  const std::string take_name = session->take_name;
  if (auto kept = audio::retire_stale_take(std::move(*session)))
    core::log::info(kShutdown, "[shutdown] pending take kept as {}", kept->take_id);
  save_take_midi_at_exit(played, recordings, take_name, folder);
}

void end_take_for_rebuild(const Recorder& recorder, core::EventSink& events) {
  constexpr std::string_view kWatchdog = "velmora::main_window";
  if (!recorder.state || !recorder.context) return;
  if (auto ended = audio::commit_interrupted_take(*recorder.state, *recorder.context)) {
    if (*ended) {
      core::log::warn(kWatchdog, "[ui-watchdog] recording ended: take {}", (*ended)->take_id);
      (void)commands::emit_recording_interrupted(events, (*ended)->take_id, (*ended)->files, std::nullopt);
    } else {
      core::log::error(kWatchdog, "[ui-watchdog] interrupted take failed to commit: {}", ended->error());
      (void)commands::emit_recording_interrupted(events, std::nullopt, {}, ended->error());
    }
    // An interrupted take settles the matter whether or not its commit succeeded; the search for a
    // waiting take is for the case where there was none.
    return;
  }
  std::optional<audio::RecordingSession> waiting;
  {
    std::lock_guard lock(recorder.state->mutex);
    auto& session = recorder.state->session;
    // Just a session without a pass, or whose pass has no writers, is taken. One with writers
    // stays in the state.
    if (session && (!session->pass || session->pass->writers.empty())) waiting = std::exchange(session, std::nullopt);
  }
  if (!waiting) return;
  if (auto kept = audio::retire_stale_take(std::move(*waiting))) {
    core::log::warn(kWatchdog, "[ui-watchdog] pending take kept as {}", kept->take_id);
    (void)commands::emit_recording_interrupted(events, kept->take_id, kept->files, std::nullopt);
  }
}

audio::AudioRestartHook make_restart_hook(voice_manager::VoiceManagerHandle voices,
                                          std::shared_ptr<core::EventSink> events, std::filesystem::path dir,
                                          Recorder recorder) {
  return [voices = std::move(voices), events = std::move(events), dir = std::move(dir), recorder = std::move(recorder)](
             const std::optional<std::string>& device, std::uint32_t rate) {
    // Without an event sink the take is not ended and no event is sent, but the noise clip is
    // still reloaded. With one, the take is ended before the restart is announced.
    if (events) {
      end_interrupted_take(recorder, *events, "[rec]", kLog);
      // A missing device name becomes JSON null, for example {"device": null, "sampleRate":
      // 48000}.
      nlohmann::json payload = {{"device", device ? nlohmann::json(*device) : nlohmann::json()}, {"sampleRate", rate}};
      (void)events->emit("audio-engine-restarted", payload);
    }
    // The thread is detached and may outlive this call, so it captures copies. The hook returns
    // without waiting for the file load or the write lock.
    auto t = core::spawn_thread({}, [voices, dir, rate] { reload_noise_sample(voices, dir, static_cast<float>(rate)); });
    if (!t) fatal_stop("failed to spawn thread", t.error());
    t->detach();
  };
}

}  // namespace velmora::app
