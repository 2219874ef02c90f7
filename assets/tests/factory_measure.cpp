/*
 * Renders the same key presses twice, as a fluidsynth reference and through the voice engine, and
 * measures the resulting buffers. The reference side writes one MIDI track per take and reads back
 * the audio. The engine side comes in two forms: one picks and decodes sample files itself and
 * hands them to a test rig, the other runs the real loader thread and lets the library source
 * choose. Both advance a manual clock by one block's time after each rendered block, so engine
 * time follows the audio. A render or lookup that fails mostly shows as an empty buffer, which
 * callers check before measuring.
 */
#include "factory_measure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "factory/midi_file.hpp"
#include "factory/note_names.hpp"
#include "factory/process_pool.hpp"
#include "factory/render.hpp"
#include "sample_loader/loading/sample_decode.hpp"
#include "sample_loader/registry.hpp"
#include "voice_manager/source/fret_maps.hpp"
#include "voice_manager/source/sample_source.hpp"
#include "tone/tone.hpp"

namespace factory::measure {

namespace fs = std::filesystem;
namespace vm = velmora::voice_manager;

// Returns a reference, so an unknown id has nothing to give back: the failure is recorded first,
// then the process ends.
const InstrumentSpec& instrument(const std::string& id) {
  for (const InstrumentSpec& spec : factory_instruments()) {
    if (spec.id == id) return spec;
  }
  ADD_FAILURE() << "no factory instrument " << id;
  std::abort();
}

namespace {

/// Renders one MIDI track per take with fluidsynth, four processes at a time; each render keeps
/// exactly its take's length (empty where the render failed).
std::vector<AudioBuffer> render_tracks(const InstrumentSpec& spec, const std::vector<MidiTrack>& tracks,
                                       const std::vector<double>& totals, const fs::path& work) {
  // The error code keeps file system trouble from throwing; a take that could not be rendered
  // stays empty instead.
  std::error_code ec;
  fs::create_directories(work, ec);
  std::vector<AudioBuffer> out(tracks.size());
  // A few renders at a time, each read into memory and its file removed before the next ones
  // start, so a long table of takes needs the scratch space of a few renders only.
  constexpr std::size_t kChunk = 8;
  // Twenty takes run as 0 to 7, 8 to 15 and 16 to 19. The commands, paths and statuses of a chunk
  // are indexed from its start, hence the i - from below.
  for (std::size_t from = 0; from < tracks.size(); from += kChunk) {
    const std::size_t to = std::min(tracks.size(), from + kChunk);
    std::vector<Command> commands;
    std::vector<fs::path> wavs;
    for (std::size_t i = from; i < to; ++i) {
      const std::string base = spec.id + "-" + std::to_string(i);
      const fs::path midi = work / (base + ".mid");
      {
        // The enclosing block closes the file, so its bytes are flushed before fluidsynth is
        // started on it.
        std::ofstream f(midi, std::ios::binary | std::ios::trunc);
        const std::string bytes = tracks[i].file_bytes();
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      wavs.push_back(work / (base + ".wav"));
      commands.push_back({fluidsynth_arguments(FLUIDSYNTH_EXECUTABLE, FACTORY_SOUNDFONT, midi, wavs.back()),
                          work / (base + ".log")});
    }
    const std::vector<int> status = run_commands(commands, 4);
    for (std::size_t i = from; i < to; ++i) {
      auto render = status[i - from] == 0 ? read_audio(wavs[i - from]) : std::nullopt;
      // Removed whether or not the render worked. The error code covers a render that left no
      // file.
      fs::remove(wavs[i - from], ec);
      // Skipping leaves an empty buffer at this index, so results still line up with the takes.
      // The resize below counts two samples per frame and needs stereo.
      if (!render || render->channels != 2) continue;
      // The first note-on is at tick 0; keep exactly the asked length.
      render->samples.resize(static_cast<std::size_t>(totals[i] * render->rate) * 2, 0.0f);
      out[i] = std::move(*render);
    }
  }
  return out;
}

}  // namespace

// Each press gets a track of its own, so no take carries the ringing of another. The key goes down
// at tick 0, which puts the attack at the start of the buffer.
std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<Press>& presses,
                                        const fs::path& work) {
  std::vector<MidiTrack> tracks;
  std::vector<double> totals;
  for (const Press& p : presses) {
    MidiTrack track = instrument_track(spec);
    track.note_on(0, kMidiChannel, p.note, p.velocity);
    track.note_off(seconds_to_ticks(p.hold), kMidiChannel, p.note);
    track.end_at(seconds_to_ticks(p.total));
    tracks.push_back(std::move(track));
    totals.push_back(p.total);
  }
  return render_tracks(spec, tracks, totals, work);
}

// Notes common to both chords are held through the change. From 60 64 67 to 60 65 69, the keys 64
// and 67 go up, 65 and 69 go down, and 60 gets no event at the change.
std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<ChordChange>& changes,
                                        const fs::path& work) {
  std::vector<MidiTrack> tracks;
  std::vector<double> totals;
  for (const ChordChange& c : changes) {
    MidiTrack track = instrument_track(spec);
    const std::uint32_t at = seconds_to_ticks(c.change);
    for (int n : c.from) track.note_on(0, kMidiChannel, n, c.velocity);
    for (int n : c.from) {
      if (std::find(c.to.begin(), c.to.end(), n) == c.to.end()) track.note_off(at, kMidiChannel, n);
    }
    for (int n : c.to) {
      if (std::find(c.from.begin(), c.from.end(), n) == c.from.end()) track.note_on(at, kMidiChannel, n, c.velocity);
    }
    // The keys go up at the end: the renderer plays on for as long as a note still sounds.
    for (int n : c.to) track.note_off(seconds_to_ticks(c.total), kMidiChannel, n);
    track.end_at(seconds_to_ticks(c.total));
    tracks.push_back(std::move(track));
    totals.push_back(c.total);
  }
  return render_tracks(spec, tracks, totals, work);
}

EnginePlayer::EnginePlayer(const fs::path& library, const InstrumentSpec& spec) : library_(library), spec_(spec) {}

// The cache is keyed by path alone, so the root given on the first call stays with the file. A
// failed decode is stored as null and is not tried again.
EnginePlayer::SamplePtr EnginePlayer::decoded(const fs::path& file, int root) {
  if (auto it = cache_.find(file); it != cache_.end()) return it->second;
  namespace ld = velmora::sample_loader::loading;
  auto s = ld::decode_sample_file(file, static_cast<std::uint8_t>(root), std::nullopt, ld::DecodeOptions{});
  SamplePtr p = s ? std::make_shared<const ld::DecodedSample>(std::move(*s)) : nullptr;
  cache_.emplace(file, p);
  return p;
}

// Searches outwards up to an octave, the lower note first: for 60 it tries 60, 59, 61, 58, 62 and
// so on. The note found is returned with the path, because the sample must be decoded with the
// root it was recorded at, not the one asked for.
std::optional<std::pair<fs::path, int>> EnginePlayer::nearest_file(const fs::path& folder, int note,
                                                                   const std::string& tag) const {
  std::optional<std::pair<fs::path, int>> best;
  for (int d = 0; d <= 12 && !best; ++d) {
    for (int n : {note - d, note + d}) {
      const fs::path f = folder / (sample_stem(n) + "_" + tag + ".flac");
      if (n >= 0 && n <= 127 && fs::is_regular_file(f)) {
        best = std::make_pair(f, n);
        break;
      }
    }
  }
  return best;
}

// Rebuilds the string's record on each call, though the decoded samples come from the cache. It
// then settles on a recorded note, collects that note's candidates for the velocity layer and
// takes the next one in turn. Null means the folder offers nothing for the press.
EnginePlayer::SamplePtr EnginePlayer::string_candidate(const fs::path& folder, int note, int velocity) {
  // One string record of the folder, every file placed by the string-folder grammar.
  velmora::sample_loader::loading::StringRecord record;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty walk and ends in the null
  // return below.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".flac") continue;
    const vm::StringFileKind k = vm::classify_string_file(entry.path().stem().string());
    if (k.kind == vm::StringFileKind::Kind::Ignored) continue;
    SamplePtr s = decoded(entry.path(), k.note);
    if (!s) continue;
    if (k.kind == vm::StringFileKind::Kind::RoundRobin) {
      record.round_robins[{k.note, k.layer}].push_back(s);
    } else {
      record.layers[k.layer][k.note] = s;
    }
  }
  // Directory order is unspecified, so the takes are sorted by name; otherwise the order of turns
  // could differ between machines.
  for (auto& [_, list] : record.round_robins) {
    std::sort(list.begin(), list.end(), [](const SamplePtr& a, const SamplePtr& b) { return a->name < b->name; });
  }
  // The recorded note the string plays the wanted one from: the nearest it offers (lower on a tie).
  std::optional<int> sample_note;
  // Looks through all layers, not just the pressed one. With 55 and 57 recorded and 56 wanted,
  // both are one semitone away and 55 wins.
  for (const auto& layer : record.layers) {
    for (const auto& [n, _] : layer) {
      if (!sample_note || std::abs(n - note) < std::abs(*sample_note - note) ||
          (std::abs(n - note) == std::abs(*sample_note - note) && n < *sample_note)) {
        sample_note = n;
      }
    }
  }
  if (!sample_note) return nullptr;
  const vm::SampleList candidates =
      vm::collect_fret_candidates({record}, 0, static_cast<std::uint8_t>(*sample_note),
                                  vm::velocity_layer(static_cast<std::uint8_t>(velocity)));
  if (candidates.empty()) return nullptr;
  // Counts per folder and note, whatever the velocity. With three candidates successive presses
  // take 0, 1, 2, then 0 again. The counter belongs to the player and so carries on from one play
  // call to the next, while the rig is new each time.
  const std::uint64_t c = string_counters_[{folder, note}]++;
  return candidates[c % candidates.size()];
}

namespace {
// One engine block with the caller holding the lock, its three buses summed onto the end of `out`.
void render_mixed_block(vm::testing::Rig& rig, AudioBuffer& out) {
  constexpr std::size_t frames = EnginePlayer::kBlockFrames;
  vm::render_block(rig.vm, frames);
  // The buses hold interleaved stereo, so a block has twice as many values as frames.
  for (std::size_t i = 0; i < frames * 2; ++i) {
    out.samples.push_back(rig.vm.bus_buffers[0][i] + rig.vm.bus_buffers[1][i] + rig.vm.bus_buffers[2][i]);
  }
}
}  // namespace

// Builds a new rig for each press, so no voice or clock time is left over from an earlier one. The
// sample is chosen first, and an empty buffer is returned if there is none.
AudioBuffer EnginePlayer::play(const Press& press) {
  const fs::path folder = library_ / spec_.folder / press.string_folder;
  const auto velocity = static_cast<std::uint8_t>(press.velocity);
  const std::uint8_t layer = vm::velocity_layer(velocity);
  // Layers count from 0 and file tags from 1, so layer 3 reads the dyn4 files.
  const std::string tag = "dyn" + std::to_string(layer + 1);
  SamplePtr held;
  if (press.string_folder.empty()) {
    if (const auto file = nearest_file(folder, press.note, tag)) held = decoded(file->first, file->second);
  } else {
    held = string_candidate(folder, press.note, press.velocity);
  }
  if (!held) return {};
  vm::testing::Rig rig;
  rig.vm.gain_variation_enabled = false;
  const auto note = static_cast<std::uint8_t>(press.note);
  rig.source->notes[note] = held;
  // A release sample is optional: without one the note still plays.
  if (SamplePtr release = release_for(folder, press.note, press.velocity)) rig.source->releases[note] = release;
  // Where the velocity lies in its layer's span, as the engine's source reports it for a note with
  // four layers of its own (it sets the velocity shelf).
  const auto [lo, hi] = vm::velocity_layer_span(layer);
  // Maps the span to 0 to 1: in a span of 50 to 70, velocity 60 gives 0.5. The subtraction is done
  // on integers and both sides are cast before dividing, so the fraction survives.
  rig.source->position = std::clamp(static_cast<float>(press.velocity - lo) / static_cast<float>(hi - lo), 0.0f, 1.0f);

  const velmora::tone::Tone tone = velmora::tone::tone_from_code(static_cast<std::uint16_t>(spec_.tone_code));
  rig.vm.current_tone = tone;
  const double rate = rig.vm.output_rate;
  const auto total = static_cast<std::size_t>(press.total * rate);
  const auto off_at = static_cast<std::size_t>(press.hold * rate);
  // The playing time of one block, in the nanoseconds the manual clock is advanced by.
  const auto block_time = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kBlockFrames / rate));
  AudioBuffer out;
  out.channels = 2;
  out.rate = static_cast<int>(rate);
  out.samples.reserve(total * 2 + kBlockFrames * 2);
  {
    // The enclosing block drops the write lock before the loop, which takes it again for each
    // render.
    auto lock = rig.shared->write();
    vm::note_on_internal(rig.vm, tone, note, static_cast<std::uint8_t>(press.velocity), 0);
  }
  bool released = false;
  for (std::size_t at = 0; at < total; at += kBlockFrames) {
    // The key goes up at the first block boundary at or after the hold time, so up to one block
    // late. A hold as long as the take is never released within it.
    if (!released && at >= off_at) {
      // As the program releases a key: the held level is measured off the lock.
      vm::note_off_all(*rig.shared, {note}, true, false, 0, std::nullopt);
      released = true;
    }
    auto lock = rig.shared->write();
    render_mixed_block(rig, out);
    rig.clock.advance(block_time);
  }
  // Whole blocks are rendered, so the last one may run past the end; the surplus is cut to the
  // exact length asked for.
  out.samples.resize(total * 2);
  return out;
}

// Tries the release layer's own tag, then dyn2_rel if that layer is 2, then the plain rel tag.
// Each step searches a full octave either way before the next begins, so a neighbouring key's
// release in the right layer wins over this key's release in another.
EnginePlayer::SamplePtr EnginePlayer::release_for(const fs::path& folder, int note, int velocity) {
  const std::uint8_t layer = vm::release_layer(static_cast<std::uint8_t>(velocity));
  auto file = nearest_file(folder, note, "dyn" + std::to_string(layer + 1) + "_rel");
  if (!file && layer == 2) file = nearest_file(folder, note, "dyn2_rel");
  if (!file) file = nearest_file(folder, note, "rel");
  return file ? decoded(file->first, file->second) : nullptr;
}

// Works on flat instruments, since it reads the instrument's folder without a string folder. The
// samples of both chords are placed before the first note sounds, and a note with no file in reach
// gives an empty buffer instead of a partial chord.
AudioBuffer EnginePlayer::play(const ChordChange& change) {
  const fs::path folder = library_ / spec_.folder;
  const auto velocity = static_cast<std::uint8_t>(change.velocity);
  const std::string tag = "dyn" + std::to_string(vm::velocity_layer(velocity) + 1);
  vm::testing::Rig rig;
  rig.vm.gain_variation_enabled = false;
  std::vector<int> all = change.from;
  all.insert(all.end(), change.to.begin(), change.to.end());
  // A note in both chords comes up twice; the second pass stores the same cached samples again.
  for (int n : all) {
    const auto file = nearest_file(folder, n, tag);
    if (!file) return {};
    rig.source->notes[static_cast<std::uint8_t>(n)] = decoded(file->first, file->second);
    if (SamplePtr release = release_for(folder, n, change.velocity)) rig.source->releases[static_cast<std::uint8_t>(n)] = release;
  }
  const auto [lo, hi] = vm::velocity_layer_span(vm::velocity_layer(velocity));
  rig.source->position = std::clamp(static_cast<float>(change.velocity - lo) / static_cast<float>(hi - lo), 0.0f, 1.0f);
  const velmora::tone::Tone tone = velmora::tone::tone_from_code(static_cast<std::uint16_t>(spec_.tone_code));
  rig.vm.current_tone = tone;
  const double rate = rig.vm.output_rate;
  const auto total = static_cast<std::size_t>(change.total * rate);
  const auto change_at = static_cast<std::size_t>(change.change * rate);
  const auto block_time = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kBlockFrames / rate));
  const auto press = [&](const std::vector<int>& notes) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
    for (int n : notes) out.emplace_back(static_cast<std::uint8_t>(n), velocity);
    return out;
  };
  AudioBuffer out;
  out.channels = 2;
  out.rate = static_cast<int>(rate);
  out.samples.reserve(total * 2 + kBlockFrames * 2);
  {
    auto lock = rig.shared->write();
    vm::note_on_entry(rig.vm, press(change.from), 0, {});
  }
  bool changed = false;
  for (std::size_t at = 0; at < total; at += kBlockFrames) {
    // Decided once per block and used twice, so the old keys go up and the new ones go down before
    // the same block is rendered.
    const bool change_now = !changed && at >= change_at;
    if (change_now) {
      // As the program releases the old chord's keys: their held levels are measured off the lock.
      std::vector<std::uint8_t> off;
      for (int n : change.from) {
        if (std::find(change.to.begin(), change.to.end(), n) == change.to.end()) off.push_back(static_cast<std::uint8_t>(n));
      }
      // Runs before the write lock below is taken, and covers just the keys the new chord does not
      // hold.
      vm::note_off_all(*rig.shared, off, true, true, 0, std::nullopt);
    }
    auto lock = rig.shared->write();
    if (change_now) {
      std::vector<int> fresh;
      std::vector<std::uint8_t> common;
      for (int n : change.to) {
        if (std::find(change.from.begin(), change.from.end(), n) == change.from.end()) {
          fresh.push_back(n);
        } else {
          common.push_back(static_cast<std::uint8_t>(n));
        }
      }
      // Presses the new keys alone and passes the held ones separately, so a common note is not
      // struck a second time.
      vm::note_on_entry(rig.vm, press(fresh), 0, common);
      changed = true;
    }
    render_mixed_block(rig, out);
    rig.clock.advance(block_time);
  }
  out.samples.resize(total * 2);
  return out;
}

// With a period of 0.5 and a hold of 0.4, the second press goes down at 0.5 and up at 0.9. All
// presses share one track, so each is heard over the release of the one before.
std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<Repeats>& repeats,
                                        const fs::path& work) {
  std::vector<MidiTrack> tracks;
  std::vector<double> totals;
  for (const Repeats& r : repeats) {
    MidiTrack track = instrument_track(spec);
    for (int i = 0; i < r.count; ++i) {
      track.note_on(seconds_to_ticks(i * r.period), kMidiChannel, r.note, r.velocity);
      track.note_off(seconds_to_ticks(i * r.period + r.hold), kMidiChannel, r.note);
    }
    track.end_at(seconds_to_ticks(r.total));
    tracks.push_back(std::move(track));
    totals.push_back(r.total);
  }
  return render_tracks(spec, tracks, totals, work);
}

std::vector<AudioBuffer> render_sources(const InstrumentSpec& spec, const std::vector<ChordSequence>& sequences,
                                        const fs::path& work) {
  std::vector<MidiTrack> tracks;
  std::vector<double> totals;
  const auto holds = [](const std::vector<int>& chord, int n) { return std::find(chord.begin(), chord.end(), n) != chord.end(); };
  for (const ChordSequence& q : sequences) {
    MidiTrack track = instrument_track(spec);
    const std::vector<int> none;
    // Stops at the shorter of the two lists, so a chord without a start time is not played.
    for (std::size_t i = 0; i < q.chords.size() && i < q.starts.size(); ++i) {
      const std::uint32_t at = seconds_to_ticks(q.starts[i]);
      // The first chord has an empty predecessor: nothing is released and all its notes are
      // struck.
      const std::vector<int>& before = i ? q.chords[i - 1] : none;
      for (int n : before) {
        if (!holds(q.chords[i], n)) track.note_off(at, kMidiChannel, n);
      }
      for (int n : q.chords[i]) {
        if (!holds(before, n)) track.note_on(at, kMidiChannel, n, q.velocity);
      }
    }
    if (!q.chords.empty()) {
      for (int n : q.chords[std::min(q.chords.size(), q.starts.size()) - 1]) track.note_off(seconds_to_ticks(q.total), kMidiChannel, n);
    }
    track.end_at(seconds_to_ticks(q.total));
    tracks.push_back(std::move(track));
    totals.push_back(q.total);
  }
  return render_tracks(spec, tracks, totals, work);
}

// Brings the instrument up in a fixed order: its record enters the global tone table, the loader
// thread starts, a full load is requested, and the constructor waits until it has been served.
// Only then is the source made. An early return leaves the source null, and the play and lookup
// methods then give back empty results.
LoadedInstrument::LoadedInstrument(const fs::path& library, const InstrumentSpec& spec)
    : tone_(velmora::tone::tone_from_code(static_cast<std::uint16_t>(spec.tone_code))) {
  namespace ld = velmora::sample_loader::loading;
  // The instrument's behaviour record as the program's library scan makes it.
  velmora::tone::ToneInfoMap records =
      velmora::sample_loader::registry::build_registry_from_disk(library, {fs::path(spec.folder)}, false);
  if (!records.count(tone_)) {
    ADD_FAILURE() << spec.folder << ": the registry gives no record for tone code " << spec.tone_code;
    return;
  }
  // The records are copied before the merge below changes the global table, so the destructor can
  // put them back.
  if (velmora::tone::TONE_INFO_TABLE.installed()) {
    table_before_.emplace();
    velmora::tone::TONE_INFO_TABLE.for_each(
        [&](velmora::tone::Tone tone, const velmora::tone::ToneInfo& record) { table_before_->emplace(tone, record); });
  }
  velmora::tone::TONE_INFO_TABLE.merge(std::move(records));

  auto store = std::make_shared<ld::SampleLibrary>();
  // The store points at the global table and does not copy it, so the records must stay there
  // while the loader and the source are in use.
  store->tones = &velmora::tone::TONE_INFO_TABLE;
  auto shared = std::make_shared<ld::LoaderShared>();
  auto [tx, rx] = velmora::core::unbounded<ld::LoadRequest>();
  auto [gap_tx, gap_rx] = velmora::core::unbounded<ld::GapFillRequest>();
  auto [done_tx, done_rx] = velmora::core::unbounded<int>();
  ld::RamEnvironment ram;
  // A fixed answer of 64 and 48 GiB keeps the load plan independent of the memory of the machine
  // running the test.
  ram.memory = [] { return velmora::platform::MemoryStatus{64ull << 30, 48ull << 30}; };
  ld::LoaderThreadContext context{std::move(rx), tx, library, store, shared, ram, ld::DecodePoolOptions{}, {}};
  // Signals the end of a request, which is what the wait on the done channel further down
  // receives.
  context.after_request = [done = done_tx]() mutable { (void)done.send(1); };
  // The thread's closure holds a shared pointer, and the context itself is moved out once, when
  // the thread begins.
  auto boxed = std::make_shared<ld::LoaderThreadContext>(std::move(context));
  auto thread = velmora::core::spawn_thread({"sample-loader", 0}, [boxed] { ld::sample_loader_thread(std::move(*boxed)); });
  if (!thread) {
    ADD_FAILURE() << thread.error();
    return;
  }
  loader_ = std::move(*thread);
  // Set only once the thread is running; the destructor uses it to tell whether there is a loader
  // to shut down.
  handle_ = ld::SampleSourceHandle{store, library, tx, shared, gap_tx};
  gap_requests_.emplace(std::move(gap_rx));
  (void)tx.send(ld::LoadRequest::load(tone_, ld::LoadDepth::Full));
  (void)done_rx.recv();  // the request has been served
  {
    // The loader thread works on the same store, so its state is read under the shared lock.
    // Success takes both a complete load state and a table for the tone.
    std::shared_lock g(store->lock);
    const auto state = store->load_states.find(tone_);
    ok_ = state != store->load_states.end() && state->second.is_complete() && store->tone_tables.count(tone_);
  }
  if (!ok_) ADD_FAILURE() << spec.folder << ": the loader did not load the instrument completely";
  source_ = vm::make_sample_source(*handle_, ram);
}

// Shutdown is sent before the join, which would otherwise wait on a loader still expecting
// requests. The tone table is replaced last, once the thread whose store points at it has ended.
LoadedInstrument::~LoadedInstrument() {
  if (handle_) (void)handle_->loader.send(velmora::sample_loader::loading::LoadRequest::shutdown());
  if (loader_.joinable()) loader_.join();
  velmora::tone::TONE_INFO_TABLE.replace_all(table_before_ ? std::move(*table_before_) : velmora::tone::ToneInfoMap{});
}

namespace {
/// A voice engine on a manual clock playing from `source`, as the program sets it up for one tone.
struct LoadedRig {
  // Declared before the shared engine and therefore destroyed after it, since the engine keeps a
  // plain pointer to this clock.
  velmora::core::ManualClock clock{velmora::core::Instant{std::chrono::seconds(100)}};
  std::shared_ptr<vm::VoiceManagerShared> shared = vm::make_voice_manager(false);
  vm::VoiceManager& engine = shared->manager;
  LoadedRig(const std::shared_ptr<vm::LibrarySampleSource>& source, velmora::tone::Tone tone) {
    engine.clock = &clock;
    engine.sample_source = source;
    engine.current_tone = tone;
  }
};
}  // namespace

// Plays all presses on one rig without rendering audio, so the lookup's turns and earlier releases
// carry over as they would for a player. Each press adds one name, left empty if no held voice
// matches.
std::vector<std::string> LoadedInstrument::pressed_samples(int note, int velocity, int count) {
  std::vector<std::string> out;
  if (!source_) return out;
  LoadedRig rig(source_, tone_);
  const auto n = static_cast<std::uint8_t>(note);
  for (int i = 0; i < count; ++i) {
    std::string name;
    {
      auto lock = rig.shared->write();
      vm::note_on_internal(rig.engine, tone_, n, static_cast<std::uint8_t>(velocity), 0);
      for (const vm::VoiceSlot& v : rig.engine.voice_slots) {
        // The held voice of this press (a release sample of the press before may still sound).
        if (v.kind != vm::kFree && v.note == n && !v.released && v.sample && v.started_at == rig.clock.now() &&
            v.sample->name.find("_rel") == std::string::npos) {
          name = v.sample->name;
        }
      }
    }
    vm::note_off_all(*rig.shared, {n}, true, false, 0, std::nullopt);
    // Moves time on between presses; the start time compared above then singles out the voice of
    // the current press.
    rig.clock.advance(std::chrono::milliseconds(500));
    out.push_back(std::move(name));
  }
  return out;
}

namespace {
/// Renders `seconds` of `rig` in the player's blocks, mixed to one stereo buffer; `events(at)` plays
/// what falls at or before the block starting at frame `at` (taking the engine's locks itself).
template <typename Events>
AudioBuffer render_loaded(LoadedRig& rig, double seconds, Events&& events) {
  AudioBuffer out;
  const double rate = rig.engine.output_rate;
  constexpr std::size_t block = EnginePlayer::kBlockFrames;
  const auto total = static_cast<std::size_t>(seconds * rate);
  const auto block_time = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * block / rate));
  out.channels = 2;
  out.rate = static_cast<int>(rate);
  out.samples.reserve(total * 2 + block * 2);
  for (std::size_t at = 0; at < total; at += block) {
    // Called before the write lock is taken, because the events lock the engine themselves.
    events(at, rate);
    auto lock = rig.shared->write();
    vm::render_block(rig.engine, block);
    for (std::size_t i = 0; i < block * 2; ++i) {
      out.samples.push_back(rig.engine.bus_buffers[0][i] + rig.engine.bus_buffers[1][i] + rig.engine.bus_buffers[2][i]);
    }
    rig.clock.advance(block_time);
  }
  out.samples.resize(total * 2);
  return out;
}
}  // namespace

// Counts presses and releases separately and derives each event time from its count. With a period
// of 0.5 and a hold of 0.4, release 1 is due at 0.9 and press 2 at 1.0.
AudioBuffer LoadedInstrument::play(const Repeats& repeats) {
  if (!source_) return {};
  LoadedRig rig(source_, tone_);
  const auto n = static_cast<std::uint8_t>(repeats.note);
  int pressed = 0, released = 0;
  return render_loaded(rig, repeats.total, [&](std::size_t at, double rate) {
    // Each key-down and key-up at the first block boundary at or after its time.
    if (released < pressed && at >= static_cast<std::size_t>((released * repeats.period + repeats.hold) * rate)) {
      vm::note_off_all(*rig.shared, {n}, true, false, 0, std::nullopt);
      ++released;
    }
    // Checked after the release, so when both fall on one block the old press ends before the key
    // goes down again. At most one press is made per block.
    if (pressed < repeats.count && at >= static_cast<std::size_t>(pressed * repeats.period * rate)) {
      auto lock = rig.shared->write();
      vm::note_on_internal(rig.engine, tone_, n, static_cast<std::uint8_t>(repeats.velocity), 0);
      ++pressed;
    }
  });
}

AudioBuffer LoadedInstrument::play(const ChordSequence& sequence) {
  if (!source_) return {};
  LoadedRig rig(source_, tone_);
  const auto velocity = static_cast<std::uint8_t>(sequence.velocity);
  const std::size_t count = std::min(sequence.chords.size(), sequence.starts.size());
  std::size_t next = 0;
  return render_loaded(rig, sequence.total, [&](std::size_t at, double rate) {
    // Handles one chord per block; if two start within the same block, the second waits for the
    // next.
    if (next >= count || at < static_cast<std::size_t>(sequence.starts[next] * rate)) return;
    const std::vector<int>& chord = sequence.chords[next];
    const std::vector<int> none;
    const std::vector<int>& before = next ? sequence.chords[next - 1] : none;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> notes;
    std::vector<vm::LevelWant> wants;
    std::vector<std::uint8_t> common, off;
    for (int n : chord) {
      // All notes of the chord are listed, the held ones too; the common list then tells which of
      // them were already down.
      notes.emplace_back(static_cast<std::uint8_t>(n), velocity);
      wants.push_back({static_cast<std::uint8_t>(n), 0, true, false});
      if (std::find(before.begin(), before.end(), n) != before.end()) common.push_back(static_cast<std::uint8_t>(n));
    }
    for (int n : before) {
      if (std::find(chord.begin(), chord.end(), n) == chord.end()) off.push_back(static_cast<std::uint8_t>(n));
    }
    // The new chord is pressed before the old keys are released, the reverse of the order in the
    // player's chord change.
    vm::with_measured_levels_in_steps(*rig.shared, wants, vm::press_steps(notes, 0, common, false));
    if (!off.empty()) vm::note_off_all(*rig.shared, off, true, true, 0, std::nullopt);
    ++next;
  });
}

double sidecar_gain_db(const fs::path& library, const InstrumentSpec& spec) {
  std::ifstream f(library / spec.folder / "instrument.json");
  // Parsing without exceptions turns an unreadable or malformed sidecar into a value that is not
  // an object, which counts as 0 dB. The key is checked before it is read because indexing a const
  // object needs it to exist.
  const nlohmann::json doc = nlohmann::json::parse(f, nullptr, false);
  if (!doc.is_object() || !doc.contains("behavior")) return 0.0;
  const nlohmann::json& gain = doc["behavior"].value("gain", nlohmann::json());
  return gain.is_number() ? gain.get<double>() : 0.0;
}

// Mean power per frame with the channels added, not averaged: a constant 0.5 gives about -6 dB in
// mono and -3 dB in stereo. The window is clipped to the buffer, and an empty one reads as -200.
double level_db(const AudioBuffer& buffer, double t0, double t1) {
  const std::size_t ch = static_cast<std::size_t>(std::max(buffer.channels, 1));
  const std::size_t frames = buffer.frames();
  const auto a = static_cast<std::size_t>(std::max(0.0, t0) * buffer.rate);
  const auto b = std::min(frames, static_cast<std::size_t>(std::max(0.0, t1) * buffer.rate));
  if (a >= b) return -200.0;
  double sum = 0.0;
  for (std::size_t i = a * ch; i < b * ch; ++i) sum += static_cast<double>(buffer.samples[i]) * buffer.samples[i];
  const double power = sum / static_cast<double>(b - a);
  // The floor meets the formula, as a power of 1e-20 is exactly -200 dB, so silence never reaches
  // the logarithm of zero.
  return power > 1e-20 ? 10.0 * std::log10(power) : -200.0;
}

// Equal channels give -200, opposite ones 200, and a signal in one channel alone 0, since mid and
// side are then the same. Silence, an empty window or a buffer that is not stereo gives no value.
std::optional<double> side_to_mid_db(const AudioBuffer& buffer, double t0, double t1) {
  if (buffer.channels != 2) return std::nullopt;
  const std::size_t frames = buffer.frames();
  const auto a = static_cast<std::size_t>(std::max(0.0, t0) * buffer.rate);
  const auto b = std::min(frames, static_cast<std::size_t>(std::max(0.0, t1) * buffer.rate));
  double mid = 0.0, side = 0.0;
  for (std::size_t i = a; i < b; ++i) {
    const double l = buffer.samples[2 * i], r = buffer.samples[2 * i + 1];
    mid += (l + r) * (l + r) / 4.0;
    side += (l - r) * (l - r) / 4.0;
  }
  if (mid <= 1e-20 && side <= 1e-20) return std::nullopt;
  if (side <= 1e-20) return -200.0;
  if (mid <= 1e-20) return 200.0;
  return 10.0 * std::log10(side / mid);
}

// The reference is the level of the 50 ms before the starting point. With a reference of -20 dB
// and a drop of 30, the result is the start of the first 20 ms window under -50, to the nearest 5
// ms step. A later rise is not looked for, and a sound that never falls that far gives no value.
std::optional<double> decay_seconds(const AudioBuffer& buffer, double from, double drop_db) {
  const double reference = level_db(buffer, from - 0.05, from);
  const double end = static_cast<double>(buffer.frames()) / buffer.rate;
  constexpr double kWindow = 0.02, kStep = 0.005;
  for (double t = from; t + kWindow <= end; t += kStep) {
    if (level_db(buffer, t, t + kWindow) < reference - drop_db) return t - from;
  }
  return std::nullopt;
}

// Doubles the time of a 30 dB fall, so 0.4 s gives 0.8. This takes the decay as even in dB and
// spares the buffer from having to hold a full 60 dB of it.
std::optional<double> release_t60(const AudioBuffer& buffer, double note_off) {
  const auto t30 = decay_seconds(buffer, note_off, 30.0);
  if (!t30) return std::nullopt;
  return 2.0 * *t30;
}

}  // namespace factory::measure
