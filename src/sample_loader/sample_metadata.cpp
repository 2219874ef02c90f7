/*
 * Loads the edit points of the samples in a folder and hands them out through a process-wide
 * cache. load_folder_sample_meta stamps samples.json, returns the cached record while the stamp
 * matches, and otherwise reads samples.json, or didod.json and releases.json when samples.json
 * cannot be read. Names are lower-cased on storing and again on lookup, so ASCII case does not
 * matter. sample_meta_for_file then shifts the positions when the analysed audio and the file at
 * hand differ in MP3 delay. A malformed samples.json is retried without trailing commas and may be
 * written back under a folder lock.
 */
#include "sample_loader/sample_metadata.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/sidecar.hpp"
#include "vfs/access.hpp"

namespace velmora::sample_loader::sample_metadata {

using nlohmann::json;
using sidecar::quoted;

namespace {

std::optional<std::uint32_t> u32_of(const json& v) {
  auto u = sidecar::json_unsigned(v);
  // Positions beyond 32 bits are not frame positions of any sample: absent, never wrapped.
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

std::optional<float> f32_of(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return static_cast<float>(v.get<double>());
}

// Keeps the low 32 bits of an integer, so 4294967295 becomes -1 and 4294967296 becomes 0. Unsigned
// values above the signed 64-bit range and numbers with a fraction part give no value. The
// unsigned test comes first because the library's is_number_integer is also true for unsigned
// numbers.
std::optional<std::int32_t> i32_low_of(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v.is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
  return std::nullopt;
}

// Callers check is_string first, since get_ref throws on another type. Any string but "m" means a
// delay of zero, which is a definite answer and differs from having no calc at all.
std::uint64_t calc_of(const json& v) { return v.get_ref<const std::string&>() == "m" ? kMp3Delay : 0; }

// A boolean "fade" decides, even when it is false. "Fade" is consulted only if "fade" is absent or
// not a boolean, and without either the flag ends up false.
void read_fade(const json& root, bool& fade) {
  auto f = root.find("fade");
  if (f != root.end() && f->is_boolean()) {
    fade = f->get<bool>();
    return;
  }
  auto F = root.find("Fade");
  fade = F != root.end() && F->is_boolean() && F->get<bool>();
}

// Each field is read independently: a value of the wrong type or range leaves just that field
// empty and the rest of the entry still counts.
SampleEdit read_entry(const json& e) {
  SampleEdit s;
  auto take_u32 = [&](const char* key, std::optional<std::uint32_t>& out) {
    if (auto it = e.find(key); it != e.end()) out = u32_of(*it);
  };
  auto take_f32 = [&](const char* key, std::optional<float>& out) {
    if (auto it = e.find(key); it != e.end()) out = f32_of(*it);
  };
  take_u32("start_trim", s.start_trim);
  take_u32("loop_start", s.loop_start);
  take_u32("loop_end", s.loop_end);
  take_u32("loop_crossfade", s.loop_crossfade);
  take_u32("release_point", s.release_point);
  take_u32("end_trim", s.end_trim);
  take_u32("hammer_start", s.hammer_start);
  take_f32("note_gain_correction", s.note_gain_correction);
  take_f32("loop_decay_db", s.loop_decay_db);
  take_f32("loop_lpf_hz", s.loop_lpf_hz);
  if (auto it = e.find("tune_cents"); it != e.end()) s.tune_cents = i32_low_of(*it);
  if (auto it = e.find("loop_crossfade_shape"); it != e.end() && it->is_string() && *it == "equal_power") {
    s.loop_crossfade_shape = CrossfadeShape::EqualPower;
  }
  // Set only when the entry has its own calc string; otherwise it stays empty and
  // sample_meta_for_file uses the folder's value.
  if (auto it = e.find("calc"); it != e.end() && it->is_string()) s.calc_delay = calc_of(*it);
  if (auto it = e.find("loop_dips"); it != e.end() && it->is_array()) s.loop_dips = json_number_pairs(*it);
  return s;
}

FolderSampleMeta meta_from_samples_json(const json& root) {
  FolderSampleMeta meta;
  if (!root.is_object()) return meta;
  // Any string value sets the flag, whatever it says. The entries are still read afterwards.
  if (auto it = root.find("skip_folder"); it != root.end() && it->is_string()) meta.skip_folder = true;
  read_fade(root, meta.fade);
  if (auto it = root.find("calc"); it != root.end() && it->is_string()) meta.calc_delay = calc_of(*it);
  for (const auto& [name, value] : root.items()) {
    if (name == "skip_folder" || name == "fade" || name == "Fade" || name == "calc") continue;
    if (!value.is_object()) continue;
    // When two names differ only in case they share one key, and the later one in the JSON
    // object's key order replaces the whole earlier entry.
    meta.entries.insert_or_assign(core::to_ascii_lower(name), read_entry(value));
  }
  return meta;
}

// Identifies one state of samples.json for the cache. The default value stands for a file that is
// absent, so a missing file can be cached too.
struct Stamp {
  bool present = false;
  std::int64_t time_ns = 0;
  std::uint64_t length = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& file) {
  const vfs::VfsTarget t = vfs::vfs_resolve(file);
  Stamp s;
  if (t.on_disk()) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return s;
    s.present = true;
    s.time_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.length = static_cast<std::uint64_t>(st.st_size);
  } else if (t.in_pack() && t.pack) {
    auto it = t.pack->members.find(t.member);
    if (it == t.pack->members.end()) return s;
    s.present = true;
    // A packed member has no time of its own here, so the pack's is used and a changed pack
    // invalidates its folders. The unit is irrelevant because stamps are only compared for
    // equality.
    s.time_ns = t.pack->modified.count();
    s.length = it->second.length;
  }
  return s;
}

struct CacheRecord {
  Stamp stamp;
  SharedMeta meta;
};

// Guards both the g_cache pointer and the map behind it: shared for lookups, exclusive for
// creating the map or changing a record.
std::shared_mutex g_cache_lock;
std::unordered_map<std::string, CacheRecord>* g_cache = nullptr;

// Makes different spellings of a folder share one record: "a/./b" and "a/b/" both become "a/b". A
// trailing slash leaves an empty last component after normalising, which is why empty parts are
// dropped. Symbolic links are not resolved.
std::string cache_key(const fs::path& folder) {
  fs::path normal;
  for (const auto& c : folder.lexically_normal()) {
    if (c.empty() || c == ".") continue;
    normal /= c;
  }
  return normal.native();
}

struct DidodEntry {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

}  // namespace

// Copies the text but holds back each comma outside a string, together with the white space after
// it, until the next character shows whether it was trailing. In "[1, ]" the comma and space wait
// in pending, then the bracket drops the comma and gives "[1 ]". Commas inside strings are
// untouched because in_string copies everything through, and escape keeps an escaped quote from
// ending the string.
std::string strip_trailing_commas(std::string_view text) {
  std::string out, pending;
  out.reserve(text.size());
  bool in_string = false, escape = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // One UTF-8 character (the caller decoded the text lossily, so it is well formed).
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, text.size() - i);
    const std::string_view ch(text.data() + i, len);
    i += len;
    const char c = len == 1 ? ch[0] : '\0';
    if (in_string) {
      out.append(ch.data(), ch.size());
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ',') {
      if (pending.empty()) {
        pending.push_back(',');
      } else {
        // A second comma in a row is no trailing comma, so both go out. "[1,,]" therefore stays as
        // it is and still fails to parse.
        out.append(pending);
        pending.clear();
        out.push_back(',');
      }
    } else if (core::trim(ch).empty()) {
      (pending.empty() ? out : pending).append(ch.data(), ch.size());
    } else if ((c == ']' || c == '}') && !pending.empty()) {
      for (char p : pending) {
        if (p != ',') out.push_back(p);
      }
      pending.clear();
      out.push_back(c);
    } else {
      out.append(pending);
      pending.clear();
      out.append(ch.data(), ch.size());
      if (c == '"') in_string = true;
    }
  }
  // A comma at the very end of the text has no bracket after it and is kept.
  out.append(pending);
  return out;
}

// Locks the folder and not samples.json, so the lock still holds when the file itself is replaced.
// flock is advisory: it keeps out only writers that take the same lock. It waits until the lock is
// free, and on failure fd_ is -1, so callers must check held().
SamplesJsonLock::SamplesJsonLock(const fs::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  do rc = ::flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SamplesJsonLock::~SamplesJsonLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

// A skipped folder counts as done. Loop points alone do not count, only a start trim, a release
// point or an end trim.
bool has_release_results(const FolderSampleMeta& meta) {
  if (meta.skip_folder) return true;
  return std::any_of(meta.entries.begin(), meta.entries.end(), [](const auto& e) {
    return e.second.start_trim || e.second.release_point || e.second.end_trim;
  });
}

// True only if the folder has no audio of its own and at least one numbered subfolder has audio,
// with results present in each such subfolder. Numbered subfolders without audio are ignored, and
// any keeps a folder with nothing to check from passing.
bool numbered_folders_have_release_results(const fs::path& folder) {
  if (discovery::folder_has_audio(folder)) return false;
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return false;
  bool any = false;
  for (const auto& e : *entries) {
    if (!e.is_dir || e.is_symlink) continue;
    const std::string name = e.path.filename().native();
    if (!discovery::is_numbered_folder_name(name)) continue;
    if (!discovery::folder_has_audio(e.path)) continue;
    const auto meta = read_folder_samples_json(e.path);
    if (!meta || !has_release_results(*meta)) return false;
    any = true;
  }
  return any;
}

// An empty optional means that samples.json could not be read, which sends load_folder_sample_meta
// to the older pair of sidecars. A file that is read but cannot be repaired gives an empty record
// instead, so that fallback does not happen.
std::optional<FolderSampleMeta> read_folder_samples_json(const fs::path& folder) {
  const fs::path path = folder / "samples.json";
  auto bytes = vfs::vfs_read(path, sidecar::kMaxSidecarBytes);
  if (!bytes) return std::nullopt;
  auto doc = sidecar::parse_document(*bytes);
  if (!doc) {
    // Kept for the log, because the message about the original text is more useful than one about
    // the repaired text.
    const std::string first_error = doc.error();
    const std::string lossy = core::utf8_lossy(*bytes);
    const bool replaced = lossy != *bytes;
    auto repaired = sidecar::parse_document(strip_trailing_commas(lossy));
    if (!repaired) {
      core::log::warn(kLogTarget, "[samples] parse failed for {}: {}", quoted(path), first_error);
      return FolderSampleMeta{};
    }
    // The repaired text goes back to disk only for a loose file of an unpacked folder whose bytes
    // were valid UTF-8: rewriting a packed folder or a file with replaced characters would lose data.
    const bool writable = !replaced && vfs::vfs_resolve(path).on_disk() && !vfs::pack_for_folder(folder);
    bool rewritten = false;
    if (writable) {
      // Another writer (an analysis tool, say) may have replaced the file since it was read: the
      // repaired text goes back only while the lock is held and the file is still the one read.
      SamplesJsonLock lock(folder);
      if (lock.held()) {
        auto again = vfs::vfs_read(path, sidecar::kMaxSidecarBytes);
        if (again && *again == *bytes) rewritten = sidecar::write_whole(path, sidecar::document_bytes(*repaired)).has_value();
      }
    }
    if (rewritten) {
      core::log::warn(kLogTarget, "[samples] recovered + rewrote malformed {} (trailing comma?): {}", quoted(path),
                      first_error);
    } else {
      core::log::warn(kLogTarget, "[samples] recovered malformed {} (trailing comma?), left unchanged: {}",
                      quoted(path), first_error);
    }
    doc = std::move(repaired);
  }
  FolderSampleMeta meta = meta_from_samples_json(*doc);
  core::log::info(kLogTarget, "[samples] loaded {} entries from {} (skip_folder={}, fade={}, calc_delay={})",
                  meta.entries.size(), quoted(path), meta.skip_folder, meta.fade, meta.calc_delay);
  return meta;
}

// Gathers loops and release data in separate maps first and merges them at the end, so a sample
// named in both files gets one record with both sets of fields. If either file is missing or
// malformed, the other still counts.
FolderSampleMeta read_point_sidecars(const fs::path& folder) {
  FolderSampleMeta meta;
  std::map<std::string, DidodEntry> loops;
  const fs::path didod = folder / "didod.json";
  if (auto bytes = vfs::vfs_read(didod, sidecar::kMaxSidecarBytes); !bytes) {
    core::log::info(kLogTarget, "[loops] no sidecar at {} ({})", quoted(didod), bytes.error());
  } else {
    static const auto entry_reader = core::json::RecordReader<DidodEntry>("struct Entry")
                                         .field("start", &DidodEntry::start)
                                         .field("end", &DidodEntry::end);
    auto parsed = core::json::read_text<std::map<std::string, DidodEntry>>(*bytes, [](core::json::Reader& r) {
      return core::json::read_string_map(r, [](core::json::Reader& inner) { return entry_reader.read(inner); });
    });
    if (!parsed) {
      core::log::warn(kLogTarget, "[loops] parse failed for {}: {}", quoted(didod), parsed.error());
    } else {
      loops = std::move(*parsed);
      core::log::info(kLogTarget, "[loops] loaded {} pairs from {}", loops.size(), quoted(didod));
    }
  }

  std::map<std::string, std::uint32_t> release_points, end_trims, start_trims;
  const fs::path releases = folder / "releases.json";
  if (auto bytes = vfs::vfs_read(releases, sidecar::kMaxSidecarBytes); !bytes) {
    core::log::info(kLogTarget, "[releases] no sidecar at {} ({})", quoted(releases), bytes.error());
  } else if (auto doc = sidecar::parse_document(*bytes); !doc) {
    core::log::warn(kLogTarget, "[releases] parse failed for {}: {}", quoted(releases), doc.error());
  } else if (doc->is_object()) {
    read_fade(*doc, meta.fade);
    // This drops the points in releases.json only; loops already read from didod.json are still
    // merged below.
    if (auto it = doc->find("skip_folder"); it != doc->end() && it->is_string()) {
      core::log::info(kLogTarget, "[releases] skip_folder for {}", quoted(releases));
      meta.skip_folder = true;
    } else {
      for (const auto& item : doc->items()) {
        const std::string& name = item.key();
        const nlohmann::json& value = item.value();
        if (name == "fade" || name == "Fade" || name == "skip_folder" || !value.is_object()) continue;
        auto take = [&](const char* key, std::map<std::string, std::uint32_t>& out) {
          if (auto v = value.find(key); v != value.end()) {
            // A value that does not fit is left out, so it creates no entry for its sample.
            if (auto u = u32_of(*v)) out[name] = *u;
          }
        };
        take("release_point", release_points);
        take("end_trim", end_trims);
        take("start_trim", start_trims);
      }
      core::log::info(kLogTarget, "[releases] loaded {} release_points, {} end_trims, {} start_trims from {} (fade={})",
                      release_points.size(), end_trims.size(), start_trims.size(), quoted(releases), meta.fade);
    }
  }

  for (const auto& [name, e] : loops) {
    auto& rec = meta.entries[core::to_ascii_lower(name)];
    rec.loop_start = e.start;
    rec.loop_end = e.end;
  }
  for (const auto& [name, v] : release_points) meta.entries[core::to_ascii_lower(name)].release_point = v;
  for (const auto& [name, v] : end_trims) meta.entries[core::to_ascii_lower(name)].end_trim = v;
  for (const auto& [name, v] : start_trims) meta.entries[core::to_ascii_lower(name)].start_trim = v;
  return meta;
}

SharedMeta load_folder_sample_meta(const fs::path& folder) {
  // Taken before the file is read. If the file changes in between, the record carries the old
  // stamp and the next call reads again, whereas a stamp taken afterwards could tie old content to
  // the new state.
  const Stamp stamp = stamp_of(folder / "samples.json");
  const std::string key = cache_key(folder);
  {
    std::shared_lock guard(g_cache_lock);
    if (g_cache) {
      auto it = g_cache->find(key);
      if (it != g_cache->end() && it->second.stamp == stamp) return it->second.meta;
    }
  }
  // Parsing runs without the lock so that slow disk work does not block lookups. Two threads may
  // therefore read the same folder at once, and the check below settles which result is kept.
  auto from_json = read_folder_samples_json(folder);
  auto built = std::make_shared<const FolderSampleMeta>(from_json ? std::move(*from_json) : read_point_sidecars(folder));
  std::unique_lock guard(g_cache_lock);
  if (!g_cache) g_cache = new std::unordered_map<std::string, CacheRecord>();
  auto& slot = (*g_cache)[key];
  // The null test matters: a new slot has a default stamp, which equals that of a missing
  // samples.json. If another thread has stored the same state meanwhile, its record is returned
  // and this one is dropped.
  if (slot.meta && slot.stamp == stamp) return slot.meta;
  slot = CacheRecord{stamp, built};
  return built;
}

const SampleEdit* find_sample_meta(const FolderSampleMeta& meta, std::string_view name) {
  auto it = meta.entries.find(core::to_ascii_lower(name));
  return it == meta.entries.end() ? nullptr : &it->second;
}

// Positions were measured on audio with one delay and may be used on a file with another. An entry
// analysed as MP3 but played from a WAV file moves back by kMp3Delay, the reverse case moves
// forward by it, and equal delays leave the copy unchanged. The shared record is never altered.
std::optional<SampleEdit> sample_meta_for_file(const FolderSampleMeta& meta, std::string_view name,
                                               const fs::path& file) {
  const SampleEdit* found = find_sample_meta(meta, name);
  if (!found) return std::nullopt;
  SampleEdit out = *found;
  const std::uint64_t analysed = out.calc_delay.value_or(meta.calc_delay);
  std::uint64_t file_delay = 0;
  const std::string fname = file.filename().native();
  const auto dot = fname.rfind('.');
  // The extension test ignores case, and a file called just ".mp3" has no extension by this rule.
  if (core::is_valid_utf8(fname) && dot != std::string::npos && dot != 0 &&
      core::to_ascii_lower(std::string_view(fname).substr(dot + 1)) == "mp3") {
    file_delay = kMp3Delay;
  }
  if (analysed == file_delay) return out;
  const std::int64_t shift = static_cast<std::int64_t>(file_delay) - static_cast<std::int64_t>(analysed);
  auto move = [&](std::optional<std::uint32_t>& v) {
    if (!v) return;
    const std::int64_t moved = static_cast<std::int64_t>(*v) + shift;
    // Clamping keeps a point that lies inside the delay at 0, where plain unsigned arithmetic
    // would wrap it to a huge position.
    v = static_cast<std::uint32_t>(std::clamp<std::int64_t>(moved, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  move(out.start_trim);
  move(out.loop_start);
  move(out.loop_end);
  move(out.release_point);
  move(out.end_trim);
  move(out.hammer_start);
  return out;
}

// Bad elements are skipped, not fatal: [[100, 3], [0, 5], [200]] gives just the pair (100, 3).
// Numbers after the second in an element are ignored, and the limit applies to accepted pairs.
std::vector<std::pair<float, float>> json_number_pairs(const json& array) {
  std::vector<std::pair<float, float>> out;
  if (!array.is_array()) return out;
  for (const auto& el : array) {
    if (out.size() >= kMaxLoopDips) break;
    if (!el.is_array() || el.size() < 2 || !el[0].is_number() || !el[1].is_number()) continue;
    const float a = static_cast<float>(el[0].get<double>());
    const float b = static_cast<float>(el[1].get<double>());
    if (!(std::isfinite(a) && std::isfinite(b) && a > 0.0f && b > 0.0f)) continue;
    out.emplace_back(a, b);
  }
  return out;
}

RmsEnvelope rms_envelope(std::span<const float> left, std::span<const float> right, std::uint32_t sample_rate) {
  RmsEnvelope env;
  // Blocks last 50 ms: 2400 frames at 48000 Hz. Rates below 10 round to a block of 0, which must
  // return early because the loop would not advance.
  const auto block = static_cast<std::size_t>(std::llround(static_cast<double>(sample_rate) * 0.05));
  if (left.empty() || block == 0) return env;
  std::size_t frames = left.size();
  if (!right.empty()) frames = std::min(frames, right.size());
  for (std::size_t start = 0; start < frames; start += block) {
    const std::size_t end = std::min(frames, start + block);
    double sum = 0.0;
    for (std::size_t i = start; i < end; ++i) {
      // Stereo is averaged to mono before squaring, so channels of opposite sign cancel out. An
      // empty right channel means mono input.
      const double v = right.empty() ? left[i] : (static_cast<double>(left[i]) + right[i]) * 0.5;
      sum += v * v;
    }
    // Divides by the real block length, so a shorter last block is not made to look quieter.
    env.blocks.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(end - start))));
  }
  if (!env.blocks.empty()) env.first = env.blocks.front();
  return env;
}

}  // namespace velmora::sample_loader::sample_metadata
