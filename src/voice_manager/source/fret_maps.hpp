#pragma once
// Warming a tone's fret layer map (its numbered string folders) and its six articulation tables
// from the instrument folder, off the audio and command threads. Samples are published into the
// store job by job, so playing improves while warming runs.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/thread.hpp"
#include "sample_loader/loading/sample_store.hpp"
#include "tone/tone.hpp"

namespace velmora::voice_manager {

class LibrarySampleSource;
class SampleSource;
using tone::Tone;

/// What one file of a string folder is, by the string-folder file-name grammar.
struct StringFileKind {
  enum class Kind : std::uint8_t { Ignored, LayerSample, Untagged, RoundRobin };
  Kind kind = Kind::Ignored;
  std::uint8_t note = 0;
  std::uint8_t layer = 1;  ///< for LayerSample and RoundRobin
};
/// Classifies a stem: palm mutes, "_stab", "_rel", "_rel<digits>" and stems without a leading
/// note are ignored; "_rr<n>" after a layer tag and letter variants after a layer tag are round
/// robins; a layer tag makes a layer sample; anything else is the note's untagged sample.
StringFileKind classify_string_file(std::string_view stem);

/// The leading note field of a stem: three digits or "+" and two digits, value 0..255.
std::optional<std::uint8_t> stem_note(std::string_view stem);

/// True when the stem, after dropping a trailing "_" plus one lowercase letter, ends in "_pm".
bool is_palm_mute_stem(std::string_view stem);

/// The instrument folder has a numbered string folder holding numbered audio files or a
/// filemap.json (the library's numbered-folder test).
bool has_fret_layer_folders(const std::filesystem::path& folder);

// ---- articulation builders (decode with the thread's decode options, skip failed files) ----

/// S1X..S6X stems (either case, then end or "_"); per string only the lowest layer rank (none,
/// dyn2, dyn3, dyn1, dyn4); decoded with note 60, in stem order.
std::map<std::uint8_t, std::vector<sample_loader::loading::SampleHandle>> build_muted_strings(
    const std::filesystem::path& folder);
/// S0X stems of sub-folder "x" (else the folder itself), per layer, untagged copied to empty
/// layers, then empty layers copy the nearest filled layer.
sample_loader::loading::SlapTable build_slap_hits(const std::filesystem::path& instrument);
/// "_pm" stems of the instrument folder and its string folders, de-duplicated by stem (better
/// container kind wins), grouped by note.
sample_loader::loading::NoteSampleLists build_palm_mutes(const std::filesystem::path& instrument);
/// Every noted stem of sub-folder "har", grouped by note.
sample_loader::loading::NoteSampleLists build_harmonics(const std::filesystem::path& instrument);
/// Noted stems of sub-folder `sub` ("ghost" or "stac") by note and layer (round-robin layer,
/// else layer tag, else layer 1).
sample_loader::loading::LayeredNoteSamples build_note_layers(const std::filesystem::path& instrument,
                                                             std::string_view sub);

/// Other names of the builders, as the note-on side knows them.
inline sample_loader::loading::SlapTable build_slap_mutes(const std::filesystem::path& instrument) {
  return build_slap_hits(instrument);
}
inline sample_loader::loading::LayeredNoteSamples build_articulation_folder(const std::filesystem::path& instrument,
                                                                            std::string_view sub) {
  return build_note_layers(instrument, sub);
}

/// Whether the instrument (or one of its string folders) lists a palm-mute stem.
bool folder_has_palm_mutes(const std::filesystem::path& instrument);

/// The warm operation (slot 14) on the source: stop when warmed; stop when the memory plan waits
/// for approval; decode with the tone's plan; no folder -> empty map; string folders -> the
/// staged build; else articulation tables from the instrument folder and an empty map.
void warm_fret_layers(LibrarySampleSource& source, Tone tone);
/// The staged build over the string folders (skeleton, jobs by layer, articulation tables),
/// abandoned (and its tables removed) when the tone stops being a slot tone while slots are set.
void build_fret_layer_map(LibrarySampleSource& source, Tone tone, const std::filesystem::path& folder);
/// Removes the tone's fret layer map and articulation tables under the write lock.
void remove_fret_tables(LibrarySampleSource& source, Tone tone);

/// Runs warm requests on "fret-warm" worker threads, at most one in flight per tone: a request
/// for a tone whose warm is still running is dropped (the running one builds the same tables).
/// The destructor joins every worker.
class FretWarmer {
 public:
  FretWarmer() = default;
  ~FretWarmer();
  FretWarmer(const FretWarmer&) = delete;
  FretWarmer& operator=(const FretWarmer&) = delete;

  /// Starts a worker calling `prepare_fret_layers(tone)`; false when one runs for the tone.
  bool start(std::shared_ptr<SampleSource> source, Tone tone);
  /// Blocks until no warm is running (tests, shut-down).
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_set<Tone> in_flight_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, core::Thread>> workers_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace velmora::voice_manager
