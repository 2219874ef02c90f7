#include "platform/shell/page_storage.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace velmora::platform::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "velmora::platform::shell";

// Per-entry warnings about a stored file that are logged before the rest is only counted.
constexpr std::size_t kMaxSkipLines = 8;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::size_t total_bytes(const std::map<std::string, std::string>& values) {
  std::size_t n = 0;
  for (const auto& [k, v] : values) n += k.size() + v.size();
  return n;
}

// The checks every change passes.
core::Result<void> check_values(const std::map<std::string, std::string>& values) {
  if (values.size() > kPageStorageMaxNames) return core::err(fmt::format("more than {} names", kPageStorageMaxNames));
  for (const auto& [k, v] : values) {
    if (!valid_name(k)) return core::err("a name is empty, longer than 64 characters or holds other than letters, digits, _, - and .");
    if (v.size() > kPageStorageMaxValueBytes)
      return core::err(fmt::format("the value of {} is larger than {} bytes", k, kPageStorageMaxValueBytes));
  }
  if (total_bytes(values) > kPageStorageMaxTotalBytes)
    return core::err(fmt::format("more than {} bytes in all", kPageStorageMaxTotalBytes));
  return {};
}

// A name from the file as a log shows it: at most 64 bytes of it.
std::string shown_name(std::string_view name) {
  if (name.size() <= 64) return std::string(name);
  return std::string(name.substr(0, 64)) + "…";
}

// Keeps what is at `file` under the first free name of <file>.bad, <file>.bad.1, … A hard link
// keeps it without copying its bytes (a full disk has no room for a copy); a copy is the fallback
// where the file system has no links. Returns the name it is kept under.
core::Result<fs::path> keep_bad_copy(const fs::path& file) {
  for (unsigned n = 0; n < 1000; ++n) {
    fs::path candidate = file;
    candidate += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
    if (::link(file.c_str(), candidate.c_str()) == 0) return candidate;
    const int e = errno;
    if (e == EEXIST) continue;
    if (e == EPERM || e == EXDEV || e == EOPNOTSUPP || e == EMLINK) {
      std::error_code ec;
      if (fs::copy_file(file, candidate, fs::copy_options::none, ec)) return candidate;
      if (ec == std::errc::file_exists) continue;
      return core::err(fmt::format("cannot keep the unreadable file {} as {}: {}", file.string(), candidate.string(),
                                   ec.message()));
    }
    return core::err(fmt::format("cannot keep the unreadable file {} as {}: {}", file.string(), candidate.string(),
                                 core::os_error_text(e)));
  }
  return core::err(fmt::format("cannot keep the unreadable file {}: too many copies", file.string()));
}

}  // namespace

// Runs one task at a time after its delay, on a thread of its own (started with the first task).
class PageStorage::Timer {
 public:
  ~Timer() { stop(); }

  void schedule(std::chrono::milliseconds delay, Task task) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    task_ = std::move(task);
    due_ = std::chrono::steady_clock::now() + delay;
    if (!thread_.joinable()) {
      auto t = core::spawn_thread({"page-storage-retry"}, [this] { run(); });
      if (!t) {
        core::log::warn(kLog, "[webview] no thread to retry keeping the page's choices: {}", t.error());
        task_ = nullptr;
        return;
      }
      thread_ = std::move(*t);
    }
    wake_.notify_one();
  }

  // Drops the waiting task and ends the thread (after the task it may be running).
  void stop() {
    Task dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped = std::move(task_);
      task_ = nullptr;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!task_) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, due_, [this] { return stopping_; })) break;
      if (std::chrono::steady_clock::now() < due_ || !task_) continue;
      Task task = std::move(task_);
      task_ = nullptr;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Task task_;
  std::chrono::steady_clock::time_point due_;
  bool stopping_ = false;
  core::Thread thread_;
};

PageStorage::PageStorage(std::filesystem::path file, std::function<void(std::function<void()>)> spawn, Later later,
                         WriteState write_state)
    : state_(std::make_shared<State>()), spawn_(std::move(spawn)) {
  state_->file = std::move(file);
  state_->write_state = std::move(write_state);
  if (later) {
    state_->later = std::move(later);
  } else {
    timer_ = std::make_shared<Timer>();
    std::weak_ptr<Timer> timer = timer_;
    state_->later = [timer](std::chrono::milliseconds delay, Task task) {
      if (auto t = timer.lock()) t->schedule(delay, std::move(task));
    };
  }
}

PageStorage::~PageStorage() {
  if (timer_) timer_->stop();
  flush();
}

std::size_t PageStorage::max_file_bytes() {
  // `{\n` and `}\n`, and per entry `  "name": "value",\n` (ten bytes besides the name and the
  // value); the writer escapes a byte of a value as at most six ("\u001f").
  return 4 + kPageStorageMaxNames * 10 + 6 * kPageStorageMaxTotalBytes;
}

void PageStorage::read_once(std::unique_lock<std::mutex>&) {
  State& s = *state_;
  if (s.read) return;
  s.read = true;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(s.file, ec);
  if (ec || !fs::exists(st)) return;
  auto fail = [&](const std::string& why) {
    core::log::warn(kLog, "[webview] the page's stored choices in {} could not be read ({}); starting without them",
                    s.file.string(), why);
    // A file whose text could not be read is kept aside; anything else at its place (a folder)
    // is left alone, and the write says why it cannot replace it.
    s.keep_aside = fs::is_regular_file(st) || fs::is_symlink(st);
  };
  auto text = core::read_file_capped(s.file, max_file_bytes());
  if (!text) return fail(text.error());
  auto doc = core::json::parse(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not an object");
  std::map<std::string, std::string> values;
  std::size_t total = 0;
  std::size_t skipped = 0;
  for (const auto& [k, v] : doc->items()) {
    std::string why;
    if (!valid_name(k)) why = "the name is empty, longer than 64 characters or holds other than letters, digits, _, - and .";
    else if (!v.is_string()) why = "the value is not a text";
    else if (values.size() == kPageStorageMaxNames) why = fmt::format("more than {} names", kPageStorageMaxNames);
    else if (v.get_ref<const std::string&>().size() > kPageStorageMaxValueBytes)
      why = fmt::format("the value is larger than {} bytes", kPageStorageMaxValueBytes);
    else if (total + k.size() + v.get_ref<const std::string&>().size() > kPageStorageMaxTotalBytes)
      why = fmt::format("more than {} bytes in all", kPageStorageMaxTotalBytes);
    if (why.empty()) {
      total += k.size() + v.get_ref<const std::string&>().size();
      values.emplace(k, v.get<std::string>());
      continue;
    }
    if (++skipped <= kMaxSkipLines)
      core::log::warn(kLog, "[webview] skipped the stored choice {} in {}: {}", shown_name(k), s.file.string(), why);
  }
  if (skipped > kMaxSkipLines)
    core::log::warn(kLog, "[webview] skipped {} more stored choices in {}", skipped - kMaxSkipLines, s.file.string());
  s.keep_aside = skipped > 0;
  s.values = std::move(values);
  s.kept = true;
}

nlohmann::json PageStorage::load() {
  std::unique_lock lock(state_->mutex);
  read_once(lock);
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [k, v] : state_->values) values[k] = v;
  return {{"kept", state_->kept}, {"values", std::move(values)}};
}

core::Result<void> PageStorage::set(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("changes") || !args["changes"].is_object())
    return core::err("storage.set needs an object of changes");
  std::unique_lock lock(state_->mutex);
  read_once(lock);
  State& s = *state_;
  std::map<std::string, std::string> next = s.values;
  for (const auto& [k, v] : args["changes"].items()) {
    if (!valid_name(k)) return core::err("a name is empty, longer than 64 characters or holds other than letters, digits, _, - and .");
    if (v.is_null()) next.erase(k);
    else if (v.is_string()) next[k] = v.get<std::string>();
    else return core::err(fmt::format("the value of {} is not a text or null", k));
  }
  if (auto ok = check_values(next); !ok) return ok;
  s.values = std::move(next);
  s.kept = true;
  ++s.version;
  core::Result<void> answer{};
  if (s.failure) answer = core::err(fmt::format("the page's choices cannot be kept: {}", *s.failure));
  if (s.writing) return answer;
  s.writing = true;
  lock.unlock();
  auto state = state_;
  spawn_([state] { write_pending(state); });
  return answer;
}

void PageStorage::write_pending(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  std::optional<std::optional<std::string>> heard;  // a change of the write state to pass on
  bool schedule_retry = false;
  while (state->written != state->version) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : state->values) doc[k] = v;
    const std::uint64_t version = state->version;
    const bool keep_aside = state->keep_aside;
    lock.unlock();
    std::error_code ec;
    std::filesystem::create_directories(state->file.parent_path(), ec);
    core::Result<void> r{};
    bool kept_aside = false;
    if (keep_aside) {
      auto bad = keep_bad_copy(state->file);
      if (bad) {
        kept_aside = true;
        core::log::warn(kLog, "[webview] kept the page's earlier choices file {} as {}", state->file.string(),
                        bad->string());
      } else if (!std::filesystem::exists(std::filesystem::symlink_status(state->file, ec))) {
        kept_aside = true;  // gone meanwhile: nothing left to keep
      } else {
        r = core::err(bad.error());
      }
    }
    if (r) r = core::write_private_file_atomically(state->file, core::json::write(doc));
    lock.lock();
    if (kept_aside) state->keep_aside = false;
    if (!r) {
      // The choices stay pending: the next change, the retry below and the flush at exit try again.
      // Said once until a write succeeds again (the texts of retries differ only in their
      // temporary file's name).
      if (!state->failure) {
        core::log::warn(kLog, "[webview] could not keep the page's choices: {}", r.error());
        heard = r.error();
      }
      state->failure = r.error();
      // A change that came during the attempt is tried at once, as any change is.
      if (state->version != version) continue;
      if (!state->retry_scheduled) {
        state->retry_scheduled = true;
        schedule_retry = true;
      }
      break;
    }
    state->written = version;
    if (state->failure) {
      core::log::info(kLog, "[webview] the page's choices are kept again in {}", state->file.string());
      state->failure.reset();
      heard = std::optional<std::string>{};
    }
  }
  state->writing = false;
  lock.unlock();
  state->idle.notify_all();
  if (heard && state->write_state) state->write_state(*heard);
  if (schedule_retry) state->later(kPageStorageRetryDelay, [state] { retry(state); });
}

void PageStorage::retry(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  state->retry_scheduled = false;
  if (state->writing || state->written == state->version) return;
  state->writing = true;
  lock.unlock();
  write_pending(state);
}

void PageStorage::flush() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return !state_->writing; });
  if (state_->written == state_->version) return;
  state_->writing = true;
  lock.unlock();
  write_pending(state_);
}

}  // namespace velmora::platform::shell
