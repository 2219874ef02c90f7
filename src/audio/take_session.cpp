/*
 * Carries a recorded take from start to end: start_take makes a locked temporary folder and starts
 * the stem writers, commit_main_pass moves their WAV files to final names, and finalize_take,
 * cancel_take or commit_interrupted_take closes the session. Audio travels from a tap's StemSender
 * through a StemChannel to the writer that fills the file. The session lives in RecordingState
 * under its mutex, and moving it out makes the caller its sole owner. Writers must be stopped and
 * joined before their files are trimmed, renamed or deleted.
 */
#include "audio/take_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "vfs/quoted.hpp"

namespace velmora::audio {
namespace {

constexpr std::string_view kSessionLog = "velmora::recording_session";
constexpr std::string_view kSystemLog = "velmora::commands::system";
// A stem with a lower peak is treated as silent, and stop_stem_writers deletes its file. If full
// scale is 1.0, this is about -90 dB.
constexpr float kKeepPeak = 3e-5f;

// Looks at the link itself and not at its target, so a dangling symlink still counts as a taken
// name.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Trims twice because removing the dots can uncover more spaces: " ..my take ." becomes "my take".
std::string trim_dots(std::string_view s) {
  s = core::trim(s);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(core::trim(s));
}

// Gives the live registry one key per folder, whether it was reached by a relative path or through
// a symlink. The weak form also accepts a path that does not exist yet, which start_take needs
// because it registers a folder before making it. On an error the path is used as given.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : c;
}

// Folders this process has claimed for takes. Entries are only added, so a folder stays registered
// after its take has ended.
struct LiveRegistry {
  std::mutex mutex;
  std::set<fs::path> folders;
};
LiveRegistry& live_registry() {
  static LiveRegistry* r = new LiveRegistry;  // never destroyed: threads may consult it at exit
  return *r;
}

// Holds the tap of an armed take until take_parked_recording_tap fetches it. start_take locks this
// mutex while it holds the state mutex, so code that holds this one must not go on to lock the
// state.
struct ParkedTap {
  std::mutex mutex;
  std::optional<RecordingTap> tap;
};
ParkedTap& parked() {
  static ParkedTap* p = new ParkedTap;
  return *p;
}

// Applies to final names only; in the temporary folder the file is still "main.wav". drop_stems
// repeats this mapping, so the two must change together.
std::string stem_in_file_name(std::string_view stem) { return stem == "main" ? "chords" : std::string(stem); }

// Symlinks and folders are left out. An error ends the listing early and returns what was found so
// far. The order is whatever the directory gives, so a caller that needs a fixed order has to
// sort.
std::vector<std::string> plain_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::symlink_status(it->path(), sec).type() == fs::file_type::regular) out.push_back(it->path().filename().string());
  }
  return out;
}

core::Result<void> write_bytes(const fs::path& p, std::string_view bytes) {
  auto r = core::write_file_atomically(p, bytes);
  if (!r) return core::err(r.error());
  return {};
}

}  // namespace

nlohmann::ordered_json take_summary_json(const TakeSummary& s) {
  return nlohmann::ordered_json{{"take_id", s.take_id}, {"files", s.files}, {"stems", s.stems}, {"warnings", s.warnings}};
}

// Other stems, "master" among them, get no label, and take_file_name then leaves out the bracketed
// part.
std::optional<std::string> stem_label(const StemLabels& labels, std::string_view stem) {
  if (stem == "main") return labels.main;
  if (stem == "melody") return labels.melody;
  if (stem == "bass") return labels.bass;
  if (stem == "drums") return labels.drums;
  return std::nullopt;
}

// The limit is in bytes, so the cut steps back over UTF-8 continuation bytes to avoid splitting a
// character: "abcdé" is 6 bytes, and with a limit of 5 it becomes "abcd". Dots and spaces are
// trimmed only after a cut, which may have exposed them. An empty result becomes "take".
std::string truncate_take_name(std::string_view text, std::size_t max_bytes) {
  std::string out(text);
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = trim_dots(out.substr(0, cut));
  }
  return out.empty() ? "take" : out;
}

// Keeps ASCII letters, digits, spaces and "-", ".", "_", so the result holds no path separator.
// For example "a/é." maps to "a__." and ends as "a__".
std::string sanitize_take_name(std::string_view text) {
  std::string mapped;
  // Decode by UTF-8 sequence so one non-ASCII character becomes one "_".
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. A stray continuation byte counts as one
    // character of its own and also becomes "_".
    std::size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c < 0x80 && (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_')) mapped += static_cast<char>(c);
    else mapped += '_';
    i += std::min(len, text.size() - i);
  }
  return truncate_take_name(trim_dots(mapped), 150);
}

void register_live_take(const fs::path& folder) {
  auto& r = live_registry();
  std::lock_guard lock(r.mutex);
  r.folders.insert(canonical_or(folder));
}

bool is_live_take(const fs::path& folder) {
  auto& r = live_registry();
  std::lock_guard lock(r.mutex);
  return r.folders.count(canonical_or(folder)) != 0;
}

// The action runs with the registry locked, so no folder can be registered between the check and
// the end of the action. The action must not call the registry functions itself, because the mutex
// is not recursive. The key is worked out first to keep that file system work outside the lock.
bool unless_live_take(const fs::path& folder, const std::function<void()>& action) {
  auto& r = live_registry();
  const fs::path key = canonical_or(folder);
  std::lock_guard lock(r.mutex);
  if (r.folders.count(key) != 0) return false;
  action();
  return true;
}

// True only when the attempt itself worked but the lock was not obtained. An error while trying
// counts as not locked.
bool take_folder_locked(const fs::path& folder) {
  auto lock = core::FolderLock::try_acquire(folder);
  return lock && !*lock;
}

// Hands the tap over once: a second call gets nothing. The reset is needed because an optional
// that was moved from still holds a value.
std::optional<RecordingTap> take_parked_recording_tap() {
  auto& p = parked();
  std::lock_guard lock(p.mutex);
  auto tap = std::move(p.tap);
  p.tap.reset();
  return tap;
}

// If the context has no voices or no tap, nothing is installed and the new tap is destroyed on
// return.
void install_take_tap(RecordingContext& ctx, RecordingTap tap) {
  if (ctx.voices && ctx.tap) install_recording_tap(*ctx.voices, *ctx.tap, std::move(tap));
}

// A tap may be parked or already installed, so both places are emptied. Callers that end a running
// take do this before they stop its writers.
void clear_take_tap(RecordingContext& ctx) {
  (void)take_parked_recording_tap();
  if (ctx.voices && ctx.tap) clear_recording_tap(*ctx.voices, *ctx.tap);
}

bool take_name_in_use(const fs::path& folder, std::string_view candidate, std::string_view ending) {
  return entry_exists(folder / fmt::format("{}{}", candidate, ending));
}

// --- start -------------------------------------------------------------------------------------

core::Result<void> start_take(RecordingState& state, RecordingContext& ctx, std::string_view take_id_text, bool armed) {
  // The old session is taken out under the lock but ended outside it, because committing joins
  // threads and moves files, which would block everyone else who needs the state.
  std::optional<RecordingSession> old;
  {
    std::lock_guard lock(state.mutex);
    old = std::move(state.session);
    state.session.reset();
  }
  if (old) {
    core::log::warn(kSystemLog, "[rec] retiring stale recording session before new take");
    clear_take_tap(ctx);
    // Without a pass there are no writers to stop, and retire_stale_take only reports the
    // committed folder, if there is one.
    if (old->pass) {
      // A take still recording is committed under its name rather than thrown away.
      auto committed = commit_main_pass(*old, CommitOptions{});
      if (committed)
        core::log::warn(kSessionLog, "[rec] running take committed as an interrupted take: {}", committed->take_id);
      else
        core::log::warn(kSessionLog, "[rec] running take could not be committed: {}", committed.error());
    } else {
      (void)retire_stale_take(std::move(*old));
    }
  }

  // The fallback path is relative to the working directory of the process.
  const fs::path recordings = ctx.recordings_dir ? ctx.recordings_dir() : fs::path("../public/user_recordings");
  const std::uint32_t rate = ctx.output_rate ? ctx.output_rate() : 48000;
  const std::vector<std::string> stems = {"master"};
  const std::string take_id = sanitize_take_name(take_id_text);

  // The folder is registered as live before it exists, so this process's recovery can never move
  // it, and it is locked right after it is made, for the recovery of any other process. A folder
  // that another process made first, or that another recovery locked (and so may be moving) in
  // the moment between making and locking, is left to it: the take takes the next free name.
  std::error_code ec;
  fs::create_directories(recordings, ec);
  if (ec) return core::err(fmt::format("start recording: {}", ec.message()));
  fs::path folder;
  std::optional<core::FolderLock> live_lock;
  {
    // For a take "solo" the names tried are ".rec_solo_0", then ".rec_solo_0_2", ".rec_solo_0_3"
    // and so on, up to 1000 attempts.
    const fs::path base = recordings / fmt::format(".rec_{}_0", take_id);
    constexpr int kMaxNames = 1000;
    for (int n = 1; n <= kMaxNames && !live_lock; ++n) {
      folder = n == 1 ? base : fs::path(base.string() + fmt::format("_{}", n));
      if (entry_exists(folder)) continue;
      register_live_take(folder);
      // A false result without an error means the directory already existed. That and file_exists
      // both mean someone else got the name first, so the next one is tried; other errors end the
      // start.
      if (!fs::create_directory(folder, ec)) {
        if (ec && ec != std::errc::file_exists) return core::err(fmt::format("start recording: {}", ec.message()));
        continue;
      }
      auto locked = core::FolderLock::try_acquire(folder);
      if (!locked) return core::err(fmt::format("start recording: {}", locked.error()));
      if (*locked && (*locked)->still_at(folder)) live_lock = std::move(*locked);
    }
    if (!live_lock) return core::err("start recording: no free name for the take folder");
  }

  RecordingPass pass;
  pass.temp_folder = folder;
  // The pass owns the lock from here on, so the folder stays locked while commit_main_pass stops
  // the writers, trims the stems and moves them.
  pass.live_lock = std::move(live_lock);
  pass.rate = rate;
  RecordingTap tap;
  for (const auto& stem : stems) {
    // The channel is shared by the sender, the receiver and the writer's record in the pass. The
    // record keeps it alive so that stop_stem_writers can still read the dropped count after the
    // writer has ended.
    auto channel = std::make_shared<StemChannel>(stem_channel_capacity(rate));
    StemSender sender(channel);
    StemReceiver receiver(channel);
    const fs::path wav = folder / fmt::format("{}.wav", stem);
    // Stem, rate and hook are captured by value because the callback can run long after start_take
    // has returned.
    StemWriterFailed on_failed = [stem, rate, hook = ctx.write_failed](const StemWriterResult& r) {
      // Widened to 64 bits before multiplying: in 32 bits, frames * 1000 would overflow after
      // about 89 seconds at 48000 Hz. The maximum with 1 avoids a division by zero.
      TakeWriteFailure f{stem, r.error, r.disk_full, std::uint64_t{r.outcome.frames} * 1000 / std::max<std::uint32_t>(rate, 1)};
      core::log::error(kSessionLog, "[rec] stem {} writer stopped mid-take: {} ({} ms kept)", stem, r.error, f.kept_ms);
      if (hook) hook(f);
    };
    auto writer = start_stem_writer(stem, wav, std::move(receiver), pass.stop, rate, std::move(on_failed));
    if (!writer) {
      // Without its writer the take cannot record: undo what was made.
      pass.stop->store(true);
      // Writers started earlier are joined before the folder goes, since they write into it. The
      // tap is not installed or parked yet, so there is nothing to clear there.
      for (auto& w : pass.writers) (void)w.writer.join();
      fs::remove_all(folder, ec);
      return core::err(fmt::format("start recording: {}", writer.error()));
    }
    pass.writers.push_back({stem, wav, std::move(*writer), channel});
    if (stem == "master") tap.slots[RecordingTap::Master] = std::move(sender);
  }

  RecordingSession session;
  session.recordings = recordings;
  // Both names start out equal. commit_main_pass may change take_name to a free one such as
  // "solo_TAKE2", while take_id keeps the requested name so that finalize_take can recognise it.
  session.take_name = take_id;
  session.take_id = take_id;
  session.pass = std::move(pass);
  {
    std::lock_guard lock(state.mutex);
    // An armed take has its writers ready, but its tap is only parked, so no audio reaches them
    // until the tap is fetched and installed. Tap and session are set under the same state lock,
    // so no other holder of it sees one without the other.
    if (armed) {
      auto& p = parked();
      std::lock_guard plock(p.mutex);
      p.tap = std::move(tap);
    } else {
      install_take_tap(ctx, std::move(tap));
    }
    state.session = std::move(session);
  }
  std::string listed = "[";
  for (std::size_t i = 0; i < stems.size(); ++i) listed += fmt::format("{}\"{}\"", i ? ", " : "", stems[i]);
  listed += "]";
  core::log::info(kSystemLog, "[rec] started take {} stems {} @ {} Hz{}", take_id, listed, rate, armed ? " (armed)" : "");
  return {};
}

// --- stop --------------------------------------------------------------------------------------

void stop_stem_writers(RecordingPass& pass) {
  // Ends writers whose channel is connected but silent; not joined.
  if (auto t = core::spawn_thread({"stem-join-timer", 0}, [stop = pass.stop] {
        // The writers get 400 ms to finish by themselves before the flag forces them. The lambda
        // holds its own copy of pass.stop because the detached thread can outlive the pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stop->store(true);
      })) {
    t->detach();
  } else {
    // Without a timer thread the flag is set at once; otherwise the joins below could wait forever
    // on a silent channel.
    pass.stop->store(true);
  }
  // The pass is left with no writers, so a second call finds nothing to join.
  auto writers = std::move(pass.writers);
  pass.writers.clear();
  const std::uint32_t rate = std::max<std::uint32_t>(pass.rate, 1);
  for (auto& w : writers) {
    StemWriterResult r = w.writer.join();
    // Frames the callback sent after a writer ended are not a slow disk.
    const std::uint64_t dropped = w.channel && r.kind == StemWriterResult::Kind::Done ? w.channel->dropped.load() : 0;
    if (dropped > 0) {
      // For example, 2400 dropped frames at 48000 Hz are reported as 50 ms.
      const std::uint64_t ms = dropped * 1000 / rate;
      core::log::warn(kSessionLog, "[rec] stem {} dropped {} frames ({} ms)", w.stem, dropped, ms);
      pass.warnings.push_back(fmt::format("{}: {} ms dropped (disk too slow), padded with silence", w.stem, ms));
    }
    // A failed stem goes into failed and not into kept. commit_main_pass then moves whatever WAV
    // remains under the label FAILED and returns an error.
    if (r.kind == StemWriterResult::Kind::Panicked) {
      core::log::error(kSessionLog, "[rec] stem {} writer panicked", w.stem);
      repair_partial_wav(w.wav);
      pass.failed.emplace_back(w.stem, "writer thread panicked");
      continue;
    }
    if (r.kind == StemWriterResult::Kind::Error) {
      core::log::error(kSessionLog, "[rec] stem {} writer error: {}", w.stem, r.error);
      repair_partial_wav(w.wav);
      // A full disk with some audio written counts as a kept stem with a warning, so the commit
      // can still succeed. The silence check is not applied here. With no frames or no file, the
      // stem is treated as failed like after any other error.
      if (r.disk_full && r.outcome.frames > 0 && entry_exists(w.wav)) {
        // The disk filled up: what was written before is the stem's audio, cut where it stopped.
        const std::uint64_t s = r.outcome.frames / rate;
        pass.warnings.push_back(fmt::format("{}: the disk is full; recording stopped at {}:{:02}, the audio before it is kept",
                                            w.stem, s / 60, s % 60));
        pass.outcomes[w.stem] = r.outcome;
        pass.kept.push_back(w.stem);
        continue;
      }
      pass.failed.emplace_back(w.stem, r.error);
      continue;
    }
    // This time reads hours:minutes, while the full-disk message above reads minutes:seconds. At
    // 48000 Hz and 6 bytes per frame, 4 GB is reached after about 14913 seconds, shown as 4:08.
    if (r.outcome.truncated) {
      const std::uint64_t s = r.outcome.frames / rate;
      pass.warnings.push_back(fmt::format("{} reached the 4 GB WAV limit at {}:{:02}; later audio not saved", w.stem,
                                          s / 3600, (s / 60) % 60));
    }
    pass.outcomes[w.stem] = r.outcome;
    if (r.outcome.peak >= kKeepPeak) {
      pass.kept.push_back(w.stem);
    } else {
      std::error_code ec;
      fs::remove(w.wav, ec);
    }
  }
  // This order carries over to the file list and the stem list of the summary. Stems of equal rank
  // keep the order in which they were started.
  std::stable_sort(pass.kept.begin(), pass.kept.end(),
                   [](const std::string& a, const std::string& b) { return stem_sort_rank(a) < stem_sort_rank(b); });
}

// A pass that is still running is thrown away with its temporary folder, but a committed folder
// stays on disk and is only listed. The result is empty when nothing was committed.
std::optional<TakeSummary> retire_stale_take(RecordingSession session) {
  if (session.pass) {
    RecordingPass pass = std::move(*session.pass);
    session.pass.reset();
    stop_stem_writers(pass);
    std::error_code ec;
    fs::remove_all(pass.temp_folder, ec);
  }
  if (!session.committed_folder) return std::nullopt;
  const std::string name = session.committed_folder->filename().string();
  if (name.empty()) return std::nullopt;
  TakeSummary s;
  s.take_id = name;
  for (const auto& f : plain_files(*session.committed_folder)) s.files.push_back(fmt::format("{}/{}", name, f));
  std::sort(s.files.begin(), s.files.end());
  core::log::warn(kSessionLog, "[rec] stale take {} kept on disk ({} files)", name, s.files.size());
  return s;
}

// --- commit ------------------------------------------------------------------------------------

std::optional<std::string> chord_progression_text(const std::vector<std::string>& chords) {
  // Writes one trimmed chord per line and skips blank entries: " C ", "" and "Am" give the two
  // lines "C" and "Am". If nothing is left the result is empty, and the commit writes no chord
  // file.
  std::string out;
  for (const auto& c : chords) {
    const auto t = core::trim(c);
    if (t.empty()) continue;
    out += t;
    out += '\n';
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns one name per entry in the same order, which finalize_stem_files relies on when it pairs
// them by index. An entry without a stem is the MIDI file. With take "solo", suffix "_(120bpm)"
// and a main stem labelled "Piano", the folder layout gives
// "solo_(120bpm)/solo_(120bpm)_chords_(Piano).wav".
std::vector<std::string> take_file_name(std::string_view take_name, std::string_view bpm_suffix,
                                        const std::vector<TakeEntry>& entries, bool folder_layout) {
  const std::string base = fmt::format("{}{}", take_name, bpm_suffix);
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string name;
    if (!e.stem) name = fmt::format("{}.mid", base);
    else if (e.label) name = fmt::format("{}_{}_({}).wav", base, stem_in_file_name(*e.stem), *e.label);
    else name = fmt::format("{}_{}.wav", base, stem_in_file_name(*e.stem));
    out.push_back(folder_layout ? fmt::format("{}/{}", base, name) : name);
  }
  return out;
}

// Returns the created names relative to the recordings folder. An error returns at once: files
// already moved stay at their new place, and the temporary folder is not removed.
core::Result<std::vector<std::string>> finalize_stem_files(RecordingPass& pass, const fs::path& recordings,
                                                           std::string_view take_name, std::string_view bpm_suffix,
                                                           const std::vector<TakeEntry>& entries,
                                                           const std::optional<std::vector<std::uint8_t>>& midi,
                                                           bool folder_layout) {
  const auto names = take_file_name(take_name, bpm_suffix, entries, folder_layout);
  std::vector<std::string> created;
  fs::path sources = pass.temp_folder;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const fs::path dest = recordings / names[i];
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec && folder_layout && sources == pass.temp_folder && dest.parent_path() != recordings &&
        !entry_exists(dest.parent_path())) {
      // A full disk may have no room for a new folder: the take's own temporary folder, which
      // holds its stems, becomes the take folder instead (a rename needs no new space).
      if (::renameat2(AT_FDCWD, pass.temp_folder.c_str(), AT_FDCWD, dest.parent_path().c_str(), RENAME_NOREPLACE) == 0) {
        core::log::warn(kSessionLog, "[rec] could not make the take folder ({}); the recording folder was renamed to it",
                        ec.message());
        // Later stems are now read from the renamed folder. Because sources has changed, the
        // removal of the temporary folder at the end is skipped.
        sources = dest.parent_path();
        ec.clear();
      }
    }
    if (ec) return core::err(ec.message());
    if (entries[i].stem) {
      const fs::path source = sources / fmt::format("{}.wav", *entries[i].stem);
      if (entry_exists(dest)) return core::err(fmt::format("{} already exists", dest.string()));
      // Never over an existing file, even one that appeared since the check.
      if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return core::err(fmt::format("{} already exists", dest.string()));
        // A rename also fails when the two paths are on different file systems, so the file is
        // copied instead. copy_options::none makes the copy fail if the target exists, which keeps
        // the rule of never overwriting.
        fs::copy_file(source, dest, fs::copy_options::none, ec);
        if (ec) return core::err(ec.message());
        fs::remove(source, ec);
      }
    } else {
      const std::string bytes(midi ? std::string(midi->begin(), midi->end()) : std::string());
      if (auto r = write_bytes(dest, bytes); !r) return core::err(r.error());
    }
    created.push_back(names[i]);
  }
  std::error_code ec;
  if (sources == pass.temp_folder) fs::remove_all(pass.temp_folder, ec);
  return created;
}

// Shortens each kept stem in place and fades out its new end. It needs the kept list and outcomes
// that stop_stem_writers fills in, so it must run after it. A failure is only logged, and the next
// stem is still handled.
void idle_stop_trim(RecordingPass& pass, double t_ms) {
  const std::uint32_t r = pass.rate;
  const double frames_d = std::max(t_ms, 0.0) / 1000.0 * r;
  // Converting a double beyond the 64-bit range is undefined, so values near 2^64 (about 1.845e19)
  // are replaced by the maximum.
  const std::uint64_t T = frames_d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(frames_d);
  const auto F = static_cast<std::uint32_t>(r * 0.25);
  for (const auto& stem : pass.kept) {
    const auto it = pass.outcomes.find(stem);
    // A stem that ends at or before T is left as it is, including any silent tail.
    if (it == pass.outcomes.end() || it->second.frames <= T) continue;
    const auto& out = it->second;
    // Keeps one second after the last audible frame, but never goes past T. At 48000 Hz with T =
    // 480000 and the last audible frame 239999, N is 288000, or 6 seconds. A stem with no audible
    // frame keeps at most one second.
    std::uint64_t N = out.last_audible_frame ? std::min<std::uint64_t>(T, std::uint64_t{r} + *out.last_audible_frame + 1)
                                             : std::min<std::uint64_t>(T, r);
    // T can be 0, and at least one frame must remain in the file.
    N = std::max<std::uint64_t>(N, 1);
    const fs::path wav = pass.temp_folder / fmt::format("{}.wav", stem);
    auto fail = [&](const std::string& e) {
      core::log::warn(kSessionLog, "[rec] idle-stop trim {} failed (kept untrimmed): {}", stem, e);
    };
    const int fd = ::open(wav.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      fail(core::os_error_text(errno));
      continue;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    const std::uint64_t length = ok ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The length comes from the file itself: a 44-byte header, then 6 bytes per frame (two
    // channels of 3 bytes). A file shorter than its header counts as 0 frames, which avoids an
    // unsigned underflow. A file with no more than N frames is left alone, since ftruncate would
    // otherwise lengthen it.
    const std::uint64_t file_frames = length < 44 ? 0 : (length - 44) / 6;
    std::string error;
    if (ok && file_frames > N) {
      const std::uint64_t n = std::min<std::uint64_t>(F, N);
      if (n > 0) {
        std::string block(static_cast<std::size_t>(n * 6), '\0');
        // The fade covers the last n frames before the cut. With N = 288000 and n = 12000 it
        // starts at byte 44 + 276000 * 6 = 1656044.
        const off_t at = static_cast<off_t>(44 + (N - n) * 6);
        ok = ::pread(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size());
        for (std::uint64_t s = 0; ok && s < n; ++s) {
          // The gain falls in a straight line and is exactly 0 on the last kept frame, so the cut
          // makes no click.
          const double gain = 1.0 - static_cast<double>(s + 1) / static_cast<double>(n);
          for (int ch = 0; ch < 2; ++ch) {
            auto* b = reinterpret_cast<unsigned char*>(block.data() + s * 6 + ch * 3);
            std::int32_t v = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
            // The samples are 24-bit little-endian. Bit 23 is the sign, so the bytes FF FF FF read
            // as 16777215 and become -1.
            if (v & 0x800000) v -= 0x1000000;
            const double scaled = v * gain;
            // Rounds halves away from zero, so positive and negative samples are treated alike:
            // 2.5 gives 3 and -2.5 gives -3.
            const auto w = static_cast<std::int32_t>(scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5));
            const auto u = static_cast<std::uint32_t>(w);
            b[0] = u & 0xFF;
            b[1] = (u >> 8) & 0xFF;
            b[2] = (u >> 16) & 0xFF;
          }
        }
        if (ok) ok = ::pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size());
      }
      if (ok) ok = ::ftruncate(fd, static_cast<off_t>(44 + 6 * N)) == 0;
      if (ok) {
        char v[4];
        // The header sizes must match the new length. N = 288000 gives 1728000 data bytes, stored
        // at offset 40, and 1728036 for the RIFF size at offset 4.
        const auto data = static_cast<std::uint32_t>(6 * N);
        for (int i = 0; i < 4; ++i) v[i] = static_cast<char>(((data + 36) >> (8 * i)) & 0xFF);
        ok = ::pwrite(fd, v, 4, 4) == 4;
        for (int i = 0; i < 4; ++i) v[i] = static_cast<char>((data >> (8 * i)) & 0xFF);
        if (ok) ok = ::pwrite(fd, v, 4, 40) == 4;
      }
    }
    // The error text is taken before close, which may overwrite errno.
    if (!ok) error = core::os_error_text(errno);
    ::close(fd);
    if (!error.empty()) {
      fail(error);
      continue;
    }
    core::log::info(kSessionLog, "[rec] idle-stop trim {}: {} → {} frames", stem, out.frames, N);
  }
}

// Stops the writers, trims, picks one free name for the whole take and then moves the files. The
// pass leaves the session at the start, so however this ends, a second call reports that there is
// no active pass.
core::Result<TakeSummary> commit_main_pass(RecordingSession& session, const CommitOptions& options) {
  // Stored in the session because finalize_take and rename_take need the same suffix to find and
  // build the names later.
  session.bpm_suffix = options.bpm ? fmt::format("_({}bpm)", *options.bpm) : std::string();
  if (!session.pass) return core::err("no active pass");
  RecordingPass pass = std::move(*session.pass);
  session.pass.reset();
  stop_stem_writers(pass);
  if (options.trim_ms) idle_stop_trim(pass, *options.trim_ms);

  std::vector<TakeEntry> entries;
  for (const auto& stem : pass.kept) {
    TakeEntry e{stem, std::nullopt};
    // The label becomes part of a file name, so it gets the same cleaning as a take name, with a
    // shorter limit of 80 bytes.
    if (auto label = stem_label(options.labels, stem)) e.label = truncate_take_name(sanitize_take_name(*label), 80);
    entries.push_back(e);
  }
  std::vector<std::string> failed_present;
  for (const auto& [stem, error] : pass.failed) {
    // A failed stem that left no file gets no entry here, but it is still named in the error
    // returned at the end.
    if (!entry_exists(pass.temp_folder / fmt::format("{}.wav", stem))) continue;
    entries.push_back({stem, std::string("FAILED")});
    failed_present.push_back(stem);
  }
  if (options.midi) entries.push_back({std::nullopt, std::nullopt});
  // A single stem without looping becomes a plain file in the recordings folder; a stem plus MIDI
  // makes two entries and so gets a folder. The chord text does not count towards this.
  const bool folder_layout = options.looping || entries.size() > 1;
  const auto progression = chord_progression_text(options.chords);

  // Checks each name the commit would create, including the folder and the chord file, so that the
  // parts of a take share one free name.
  auto taken = [&](const std::string& candidate) {
    const std::string base = candidate + session.bpm_suffix;
    if (folder_layout && entry_exists(session.recordings / base)) return true;
    for (const auto& n : take_file_name(candidate, session.bpm_suffix, entries, folder_layout))
      if (entry_exists(session.recordings / n)) return true;
    if (progression) {
      const std::string file = candidate + "_(chord_progression).txt";
      if (entry_exists(folder_layout ? session.recordings / base / file : session.recordings / file)) return true;
    }
    return false;
  };
  std::string candidate = session.take_name;
  if (taken(candidate)) {
    for (int n = 2;; ++n) {
      // Numbering starts at 2 and builds on the original name each time, so "solo" is followed by
      // "solo_TAKE2" and "solo_TAKE3", not by stacked endings.
      candidate = fmt::format("{}_TAKE{}", session.take_name, n);
      if (!taken(candidate)) break;
    }
    core::log::warn(kSessionLog, "[rec] {} already on disk — committing as {}", session.take_name, candidate);
  }
  session.take_name = candidate;

  TakeSummary summary;
  summary.stems = pass.kept;
  summary.stems.insert(summary.stems.end(), failed_present.begin(), failed_present.end());
  auto files = finalize_stem_files(pass, session.recordings, session.take_name, session.bpm_suffix, entries,
                                   options.midi, folder_layout);
  if (!files) return core::err(files.error());
  summary.files = std::move(*files);
  const std::string base = session.take_name + session.bpm_suffix;
  if (progression) {
    const std::string file = session.take_name + "_(chord_progression).txt";
    // This is the same choice as folder_layout, because finalize_stem_files returns one name per
    // entry.
    const std::string rel = summary.files.size() < 2 && !options.looping ? file : fmt::format("{}/{}", base, file);
    std::error_code ec;
    // A looping take with no entries has no folder yet, so it is made here.
    fs::create_directories((session.recordings / rel).parent_path(), ec);
    if (ec) return core::err(ec.message());
    if (auto r = write_bytes(session.recordings / rel, *progression); !r) return core::err(r.error());
    summary.files.push_back(rel);
  }
  std::error_code ec;
  // Stays unset when no such folder exists, as with a take saved as one plain file; finalize_take
  // then has nothing to rename.
  if (fs::is_directory(session.recordings / base, ec)) session.committed_folder = session.recordings / base;
  // By now the files are in place and any committed folder is recorded in the session. The error
  // reports the failed stems together and replaces the summary.
  if (!pass.failed.empty()) {
    std::vector<std::string> parts;
    for (const auto& [stem, error] : pass.failed) parts.push_back(fmt::format("{}: {}", stem, error));
    return core::err(fmt::format("stem writer failed ({}) — partial audio kept as *_(FAILED).wav",
                                 fmt::join(parts.begin(), parts.end(), "; ")));
  }
  summary.take_id = base;
  summary.warnings = pass.warnings;
  return summary;
}

// --- finalize and cancel -----------------------------------------------------------------------

namespace {

// Undoes the renames newest first. One that fails is logged, and the rest are still tried.
void roll_back_take_file(const std::vector<std::pair<fs::path, fs::path>>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->second, it->first, ec);
    if (ec) core::log::error(kSessionLog, "[rec] could not roll back {}: {}", it->second.string(), ec.message());
  }
}

// Renames the take folder and its files to `new_name`; on failure nothing stays renamed.
core::Result<void> rename_take(RecordingSession& s, const std::string& new_name) {
  const fs::path folder = *s.committed_folder;
  std::vector<std::pair<fs::path, fs::path>> planned;
  for (const auto& f : plain_files(folder)) {
    // Only the leading take name is replaced: "solo_(120bpm)_master.wav" becomes
    // "intro_(120bpm)_master.wav". Files that do not start with the old name keep theirs.
    if (f.starts_with(s.take_name)) planned.emplace_back(folder / f, folder / (new_name + f.substr(s.take_name.size())));
  }
  std::vector<std::pair<fs::path, fs::path>> done;
  for (const auto& [from, to] : planned) {
    // Checked first because a plain rename silently replaces an existing file.
    if (entry_exists(to)) {
      roll_back_take_file(done);
      return core::err(fmt::format("{} already exists", to.string()));
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      roll_back_take_file(done);
      return core::err(fmt::format("rename {}: {}", from.filename().string(), ec.message()));
    }
    done.emplace_back(from, to);
  }
  // The folder is renamed last, so the paths in done stay valid for a rollback until this point.
  const fs::path new_folder = s.recordings / (new_name + s.bpm_suffix);
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, new_folder.c_str(), RENAME_NOREPLACE) != 0) {
    // Read before the rollback, whose own file calls may overwrite errno.
    const std::string e = core::os_error_text(errno);
    roll_back_take_file(done);
    return core::err(e);
  }
  s.take_name = new_name;
  s.committed_folder = new_folder;
  return {};
}

// Works from file names alone: keys are stem names or "midi", and they are matched against the
// current take_name and suffix. It therefore has to run after a rename has updated the session.
void drop_stems(const RecordingSession& s, const std::vector<std::string>& drops) {
  const fs::path folder = *s.committed_folder;
  const std::string base = s.take_name + s.bpm_suffix;
  const auto files = plain_files(folder);
  std::vector<std::string> wavs, scheduled;
  for (const auto& f : files) {
    // Collected before the name check, so a WAV with another name also counts as one that would
    // remain.
    if (f.ends_with(".wav")) wavs.push_back(f);
    // Only the take's own files: a file of another name in the folder is never dropped.
    if (!f.starts_with(base)) continue;
    if (f.ends_with(".mid")) {
      if (std::find(drops.begin(), drops.end(), "midi") != drops.end()) scheduled.push_back(f);
      continue;
    }
    if (!f.starts_with(base + "_")) continue;
    // With base "solo_(120bpm)", the file "solo_(120bpm)_bass_(Slap).wav" leaves "bass_(Slap).wav"
    // to compare.
    const std::string rest = f.substr(base.size() + 1);
    for (const auto& key : drops) {
      if (key == "midi") continue;
      const std::string k = key == "main" ? "chords" : key;
      // The character after the key must be "." or "_", so "bass" matches "bass.wav" but not
      // "bassoon.wav".
      if (rest.starts_with(k + ".") || rest.starts_with(k + "_")) {
        scheduled.push_back(f);
        break;
      }
    }
  }
  const bool all_wavs = !wavs.empty() && std::all_of(wavs.begin(), wavs.end(), [&](const std::string& w) {
    return std::find(scheduled.begin(), scheduled.end(), w) != scheduled.end();
  });
  // If the drops would take every WAV in the folder, the master is spared so that the take keeps
  // some audio.
  if (all_wavs) {
    std::erase_if(scheduled, [&](const std::string& f) {
      if (!f.ends_with(".wav") || !f.starts_with(base + "_master")) return false;
      core::log::warn(kSessionLog, "[rec] not dropping {}: it is the take's only WAV", f);
      return true;
    });
  }
  for (const auto& f : scheduled) {
    std::error_code ec;
    fs::remove(folder / f, ec);
  }
}

}  // namespace

// Holds the state lock throughout, file work included. An empty result means there was no session
// or no committed folder. On success the session is gone.
core::Result<std::optional<std::string>> finalize_take(RecordingState& state, RecordingContext& ctx,
                                                       std::string_view name, const std::vector<std::string>& drops) {
  std::lock_guard lock(state.mutex);
  if (!state.session) return std::optional<std::string>{};
  RecordingSession session = std::move(*state.session);
  state.session.reset();
  if (session.pass) {
    // Finalizing while a pass still records: the writers are stopped first, and the pass's
    // folder is left for the recovery rather than deleted.
    clear_take_tap(ctx);
    RecordingPass pass = std::move(*session.pass);
    session.pass.reset();
    stop_stem_writers(pass);
  }
  if (!session.committed_folder) return std::optional<std::string>{};
  std::string new_name = sanitize_take_name(name);
  // Getting the requested name back means it was left unchanged. If the commit had to use
  // "solo_TAKE2", the answer "solo" keeps that name and starts no new search.
  if (new_name == session.take_id) new_name = session.take_name;
  if (new_name != session.take_name) {
    std::string candidate = new_name;
    for (int n = 2; take_name_in_use(session.recordings, candidate, session.bpm_suffix); ++n)
      candidate = fmt::format("{}_TAKE{}", new_name, n);
    if (auto r = rename_take(session, candidate); !r) {
      state.session = std::move(session);  // the player may try again
      return core::err(fmt::format("finalize take: {}", r.error()));
    }
  }
  if (!drops.empty()) drop_stems(session, drops);
  return std::optional<std::string>(session.committed_folder->string());
}

// Deletes the take in whatever stage it is: the committed folder, the running pass, or both. The
// tap is cleared before the session is taken out of the state.
void cancel_take(RecordingState& state, RecordingContext& ctx) {
  clear_take_tap(ctx);
  std::optional<RecordingSession> session;
  {
    std::lock_guard lock(state.mutex);
    session = std::move(state.session);
    state.session.reset();
  }
  if (!session) return;
  std::error_code ec;
  if (session->committed_folder) fs::remove_all(*session->committed_folder, ec);
  // The stop flag is set at once, without the 400 ms that stop_stem_writers allows, because the
  // remaining audio is thrown away.
  if (session->pass) {
    // The writers end first: one still starting up would otherwise create its file while (or
    // after) the folder is removed and leave a stray take folder behind.
    session->pass->stop->store(true);
    for (auto& w : session->pass->writers) (void)w.writer.join();
    fs::remove_all(session->pass->temp_folder, ec);
  }
  core::log::info(kSystemLog, "[rec] cancelled take");
}

// Does not wait for the state: if another thread holds the lock, the result is empty, just as when
// no pass is running. Otherwise it holds the commit's summary or its error.
std::optional<core::Result<TakeSummary>> commit_interrupted_take(RecordingState& state, RecordingContext& ctx) {
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (!state.session || !state.session->pass) return std::nullopt;
  clear_take_tap(ctx);
  auto outcome = commit_main_pass(*state.session, CommitOptions{});
  // The session is dropped whether or not the commit worked, so a later finalize_take finds
  // nothing to rename.
  state.session.reset();
  core::log::warn(kSystemLog, "[rec] take ended: the audio device was rebuilt mid-recording");
  if (!outcome) return core::Result<TakeSummary>(core::err(fmt::format("commit interrupted take: {}", outcome.error())));
  return core::Result<TakeSummary>(std::move(*outcome));
}

}  // namespace velmora::audio
