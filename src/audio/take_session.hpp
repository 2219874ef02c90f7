#pragma once
// Audio takes: one recording session at a time. A take starts a temporary folder ".rec_<id>_0"
// in the recordings folder with one stem writer per recorded stem (the master stem) and the
// recording tap that feeds them; stopping commits the stems to their final names (flat or in a
// take folder), finalize gives a kept take its final name, cancel throws it away. An armed take
// parks its tap until the first played note installs it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/take_wav.hpp"
#include "audio/voice_link.hpp"
#include "core/files.hpp"
#include "core/result.hpp"

namespace velmora::audio {

/// A stem writer that stopped in the middle of a take because a write failed.
struct TakeWriteFailure {
  std::string stem;
  std::string error;
  bool disk_full = false;
  /// The audio the stem's file keeps, in milliseconds.
  std::uint64_t kept_ms = 0;
};

/// What the take operations reach of the running program.
struct RecordingContext {
  VoiceEngineLink* voices = nullptr;  ///< holds the stream stem slots of the tap
  TapChannelPtr tap;                  ///< carries the master stem sender to the callback
  std::function<std::uint32_t()> output_rate;
  std::function<fs::path()> recordings_dir;
  /// Told at once (on the writer's thread) when a writer of the running take fails.
  std::function<void(const TakeWriteFailure&)> write_failed;
};

/// One stem writer of a pass.
struct StemWriterEntry {
  std::string stem;
  fs::path wav;
  StemWriterHandle writer;
  std::shared_ptr<StemChannel> channel;  ///< for its `pending` and `dropped` counters
};

struct RecordingPass {
  fs::path temp_folder;
  /// Held on the temporary folder while the pass lives, so that the recovery of every process of
  /// the user (a second program included) sees the take as live and leaves it alone.
  std::optional<core::FolderLock> live_lock;
  std::vector<StemWriterEntry> writers;
  std::vector<std::string> kept;
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> warnings;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, StemWriterOutcome> outcomes;
  std::uint32_t rate = 48000;
};

struct RecordingSession {
  fs::path recordings;
  std::string take_name;
  std::string take_id;
  std::string bpm_suffix;
  std::optional<fs::path> committed_folder;
  std::optional<RecordingPass> pass;
};

/// The session slot of the application state.
struct RecordingState {
  std::mutex mutex;
  std::optional<RecordingSession> session;
};

struct TakeSummary {
  std::string take_id;
  std::vector<std::string> files;
  std::vector<std::string> stems;
  std::vector<std::string> warnings;
};
/// {"take_id", "files", "stems", "warnings"} in this order.
nlohmann::ordered_json take_summary_json(const TakeSummary& s);

/// The display labels of the stems (a stop argument).
struct StemLabels {
  std::optional<std::string> main, melody, bass, drums;
};
std::optional<std::string> stem_label(const StemLabels& labels, std::string_view stem);

// Name cleaning.
std::string sanitize_take_name(std::string_view text);
std::string truncate_take_name(std::string_view text, std::size_t max_bytes);

// The process-wide live-take registry: canonical paths of every temporary take folder created
// since the program started. The recovery never moves a registered folder. Other processes see a
// take as live by the folder lock its pass holds (`take_folder_locked`).
void register_live_take(const fs::path& folder);
bool is_live_take(const fs::path& folder);
/// Runs `action` with the registry locked, if `folder` is not registered; false when it is.
bool unless_live_take(const fs::path& folder, const std::function<void()>& action);
/// True when some process (this one included) holds the live lock of the take folder `folder`.
bool take_folder_locked(const fs::path& folder);

// The recording tap.
std::optional<RecordingTap> take_parked_recording_tap();
void install_take_tap(RecordingContext& ctx, RecordingTap tap);
/// Drops a parked tap and removes the installed one.
void clear_take_tap(RecordingContext& ctx);

/// Starts a take. A session still recording is first committed as an interrupted take.
/// Errors: "start recording: …".
core::Result<void> start_take(RecordingState& state, RecordingContext& ctx, std::string_view take_id, bool armed);

/// Stops and joins the pass's writers (the tap already removed) and sorts out kept, failed and
/// silent stems with their warnings. A stem whose disk filled up keeps the audio written before
/// that as its file (kept, with a warning); other failures leave the partial as a failed stem.
void stop_stem_writers(RecordingPass& pass);

/// Ends a session being replaced: its pass is stopped and its temporary folder removed; a
/// committed take folder stays and is described by the summary.
std::optional<TakeSummary> retire_stale_take(RecordingSession session);

struct CommitOptions {
  std::optional<std::uint32_t> bpm;
  StemLabels labels;
  std::optional<std::vector<std::uint8_t>> midi;
  bool looping = false;
  std::vector<std::string> chords;
  std::optional<double> trim_ms;
};

/// Commits the session's pass (the tap already removed, the session mutex held).
core::Result<TakeSummary> commit_main_pass(RecordingSession& session, const CommitOptions& options);

/// One file a commit produces: a stem (with its optional label) or the MIDI file (no stem).
struct TakeEntry {
  std::optional<std::string> stem;
  std::optional<std::string> label;
};
std::vector<std::string> take_file_name(std::string_view take_name, std::string_view bpm_suffix,
                                        const std::vector<TakeEntry>& entries, bool folder_layout);
core::Result<std::vector<std::string>> finalize_stem_files(RecordingPass& pass, const fs::path& recordings,
                                                           std::string_view take_name, std::string_view bpm_suffix,
                                                           const std::vector<TakeEntry>& entries,
                                                           const std::optional<std::vector<std::uint8_t>>& midi,
                                                           bool folder_layout);
std::optional<std::string> chord_progression_text(const std::vector<std::string>& chords);
/// Fades and cuts kept stems to at most one second after their last audible frame, within `t_ms`.
void idle_stop_trim(RecordingPass& pass, double t_ms);

/// True when `folder` holds an entry named `candidate` + `ending`.
bool take_name_in_use(const fs::path& folder, std::string_view candidate, std::string_view ending);

/// Gives the kept take its final name and drops unwanted stems. Answers the folder path, none
/// without a session or committed folder, or "finalize take: …" (the session is then kept).
core::Result<std::optional<std::string>> finalize_take(RecordingState& state, RecordingContext& ctx,
                                                       std::string_view name, const std::vector<std::string>& drops);

/// Throws the take away (folders deleted, writers left to end by themselves).
void cancel_take(RecordingState& state, RecordingContext& ctx);

/// Commits a take that an outside event cut short; none when no take is recording or another
/// thread holds the session. Errors read "commit interrupted take: …".
std::optional<core::Result<TakeSummary>> commit_interrupted_take(RecordingState& state, RecordingContext& ctx);

}  // namespace velmora::audio
