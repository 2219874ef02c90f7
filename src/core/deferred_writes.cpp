#include "core/deferred_writes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"

namespace velmora::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmora::core::files";
// A kept file holds one edit of one file (a whole settings file at most, with its member changes).
constexpr std::uint64_t kMaxKeptFileBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{1} << 20;

struct KindRegistry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<WriteKind>> kinds;
};

// Never destroyed: kinds are registered during static initialisation and used until the end.
KindRegistry& kind_registry() {
  static KindRegistry* r = new KindRegistry();
  return *r;
}

const WriteKind* find_kind(const std::string& name) {
  KindRegistry& r = kind_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.kinds.find(name);
  return it == r.kinds.end() ? nullptr : it->second.get();
}

std::string place_of(const fs::path& file) {
  return (file.has_parent_path() ? file.parent_path() : fs::path(".")).string();
}

struct KeptFile {
  std::string kind;
  nlohmann::ordered_json edit;
};

// What a kept file holds: none when there is none; an error when it cannot be read or is not one.
Result<std::optional<KeptFile>> read_kept_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<KeptFile>{};
  auto text = read_file_capped(path, kMaxKeptFileBytes);
  if (!text) return err(text.error());
  json::ParseOptions options;
  options.max_bytes = kMaxKeptFileBytes;
  auto doc = json::parse_ordered(*text, options);
  if (!doc) return err(doc.error());
  if (!doc->is_object() || !doc->contains("kind") || !(*doc)["kind"].is_string() || !doc->contains("edit"))
    return err("not a kept write");
  return std::optional<KeptFile>(KeptFile{(*doc)["kind"].get<std::string>(), std::move((*doc)["edit"])});
}

Result<void> write_kept_file(const fs::path& path, const std::string& kind, const nlohmann::ordered_json& edit) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["kind"] = kind;
  doc["edit"] = edit;
  return write_private_file_atomically(path, json::write(doc));
}

// The index: one file path a line.
std::vector<fs::path> read_index(const fs::path& index) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(index, ec))) return out;
  auto text = read_file_capped(index, kMaxIndexBytes);
  if (!text) {
    log::warn(kLog, "the list of kept writes {} cannot be read: {}", index.string(), text.error());
    return out;
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const fs::path file{std::string(line)};
    if (file.is_absolute() && std::find(out.begin(), out.end(), file) == out.end()) out.push_back(file);
  }
  return out;
}

// Rewrites the index with the files of `files` whose kept file is still there (none: no index).
void write_index(const fs::path& index, const std::vector<fs::path>& files) {
  std::string text;
  std::set<fs::path> seen;
  for (const auto& file : files) {
    std::error_code ec;
    if (!seen.insert(file).second || !fs::exists(fs::symlink_status(kept_file_of(file), ec))) continue;
    text += file.string();
    text += '\n';
  }
  std::error_code ec;
  if (text.empty()) {
    fs::remove(index, ec);
    return;
  }
  if (auto r = write_private_file_atomically(index, text); !r)
    log::warn(kLog, "the list of kept writes {} cannot be written: {}", index.string(), r.error());
}

}  // namespace

const WriteKind& register_write_kind(WriteKind kind) {
  KindRegistry& r = kind_registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.kinds[kind.name];
  slot = std::make_unique<WriteKind>(std::move(kind));
  return *slot;
}

fs::path kept_file_of(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".kept");
}

void DeferredWrites::done(const Kept& entry, const Result<void>& outcome) {
  const std::string place = place_of(entry.file);
  if (!outcome) log::warn(entry.kind->log_target, "a kept write into {} failed: {}", place, outcome.error());
  else log::info(entry.kind->log_target, "a kept write into {} was done now that the folder is free", place);
  if (entry.from_kept_file) {
    std::error_code ec;
    fs::remove(kept_file_of(entry.file), ec);
  }
}

bool DeferredWrites::drain(const std::string& place, std::chrono::milliseconds wait) {
  auto it = kept_.find(place);
  if (it == kept_.end()) return true;
  while (!it->second.empty()) {
    Kept& front = it->second.front();
    auto outcome = front.kind->apply(front.file, front.edit, wait);
    if (!outcome) return false;
    done(front, *outcome);
    it->second.pop_front();
  }
  kept_.erase(it);
  return true;
}

std::optional<Result<void>> DeferredWrites::run_or_keep(Kept entry, std::chrono::milliseconds wait) {
  const std::string place = place_of(entry.file);
  // A folder that already has kept writes is not waited for again: they are tried once at once,
  // and while it is still held the new write joins them.
  if (drain(place, std::chrono::milliseconds(0))) {
    auto outcome = entry.kind->apply(entry.file, entry.edit, wait);
    if (outcome) return *outcome;
  }
  auto& writes = kept_[place];
  auto same = std::find_if(writes.begin(), writes.end(),
                           [&](const Kept& k) { return k.kind == entry.kind && k.file == entry.file; });
  if (same != writes.end()) {
    // Writes into other files of the folder are independent of this one: folding it into the
    // file's earlier edit keeps the outcome, and one edit per file.
    entry.kind->fold(entry.file, same->edit, entry.edit);
    same->from_kept_file = same->from_kept_file || entry.from_kept_file;
  } else {
    writes.push_back(std::move(entry));
  }
  start_helper();
  return std::nullopt;
}

Result<void> DeferredWrites::run(const WriteKind& kind, const fs::path& file, nlohmann::ordered_json edit,
                                 std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (auto outcome = run_or_keep(Kept{&kind, file, std::move(edit), false}, wait)) return *outcome;
  return err(fmt::format("{}; the change is kept and written as soon as it is free", folder_busy_text(place_of(file))));
}

std::size_t DeferredWrites::retry() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> places;
  for (const auto& [place, writes] : kept_) places.push_back(place);
  for (const auto& place : places) drain(place, std::chrono::milliseconds(0));
  std::size_t n = 0;
  for (const auto& [place, writes] : kept_) n += writes.size();
  return n;
}

std::size_t DeferredWrites::kept() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [place, writes] : kept_) n += writes.size();
  return n;
}

void DeferredWrites::set_index_file(fs::path index) {
  std::lock_guard lock(mutex_);
  index_ = std::move(index);
}

std::size_t DeferredWrites::finish(std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> places;
  for (const auto& [place, writes] : kept_) places.push_back(place);
  for (const auto& place : places) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    drain(place, std::max(left, std::chrono::milliseconds(0)));
  }
  std::vector<fs::path> listed = index_ ? read_index(*index_) : std::vector<fs::path>{};
  std::size_t stored = 0;
  for (auto& [place, writes] : kept_) {
    for (auto& entry : writes) {
      const fs::path path = kept_file_of(entry.file);
      nlohmann::ordered_json edit = std::move(entry.edit);
      if (!entry.from_kept_file) {
        // Another run of the program kept an earlier write into the file: this one comes after it.
        auto earlier = read_kept_file(path);
        if (earlier && *earlier && (*earlier)->kind == entry.kind->name) {
          entry.kind->fold(entry.file, (*earlier)->edit, edit);
          edit = std::move((*earlier)->edit);
        }
      }
      if (auto r = write_kept_file(path, entry.kind->name, edit); !r) {
        log::warn(entry.kind->log_target, "a kept write into {} could not be kept for the next start: {}", place,
                  r.error());
        continue;
      }
      ++stored;
      if (entry.file.string().find('\n') == std::string::npos) listed.push_back(entry.file);
    }
  }
  kept_.clear();
  if (index_) write_index(*index_, listed);
  if (stored > 0)
    log::warn(kLog,
              "{} kept write(s) not done at exit: their folder is still locked by another program; they are kept "
              "beside their files and done at the next start",
              stored);
  return stored;
}

std::size_t DeferredWrites::resume(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (!index_) return 0;
  const std::vector<fs::path> listed = read_index(*index_);
  std::size_t done_now = 0;
  for (const auto& file : listed) {
    const fs::path path = kept_file_of(file);
    auto kept = read_kept_file(path);
    if (!kept) {
      // It can never be done: said once, and not read again.
      log::warn(kLog, "the kept write {} cannot be read ({}); it is left out", path.string(), kept.error());
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    if (!*kept) continue;
    const WriteKind* kind = find_kind((*kept)->kind);
    if (!kind) {
      log::warn(kLog, "the kept write {} is of an unknown sort \"{}\"; it is left as it is", path.string(), (*kept)->kind);
      continue;
    }
    Kept entry{kind, file, std::move((*kept)->edit), true};
    // run_or_keep keeps the entry when its folder is held; it is needed again for the outcome.
    Kept copy{entry.kind, entry.file, entry.edit, true};
    auto outcome = run_or_keep(std::move(entry), wait);
    if (outcome) {
      done(copy, *outcome);
      ++done_now;
    }
  }
  write_index(*index_, listed);
  return done_now;
}

void DeferredWrites::start_helper() {
  if (helper_started_ || retry_every_.count() <= 0) return;
  helper_started_ = true;
  const auto every = retry_every_;
  auto started = shutdown::spawn_helper({"deferred-writes", 0}, [this, every] {
    while (shutdown::sleep_for(every)) retry();
    // The program stops: a last bounded wait, and what is still not written is kept for the
    // next start.
    finish(kKeptWritesExitWait);
  });
  if (!started) {
    helper_started_ = false;
    log::warn(kLog, "kept writes cannot be retried ({})", started.error());
  }
}

DeferredWrites& deferred_writes() {
  // Never destroyed: the helper may still run while static objects are destroyed after a stop
  // that did not join it in time.
  static DeferredWrites* queue = new DeferredWrites();
  return *queue;
}

}  // namespace velmora::core
