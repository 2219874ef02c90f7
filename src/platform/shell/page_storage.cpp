#include "platform/shell/page_storage.hpp"

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"

namespace velmora::platform::shell {
namespace {

constexpr std::string_view kLog = "velmora::platform::shell";

// What a file of the limits above can take, with its quoting and layout.
constexpr std::size_t kMaxFileBytes = 4 * kPageStorageMaxTotalBytes;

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

// The checks every stored set of values passes, on reading the file and on each change.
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

}  // namespace

PageStorage::PageStorage(std::filesystem::path file, std::function<void(std::function<void()>)> spawn)
    : state_(std::make_shared<State>()), spawn_(std::move(spawn)) {
  state_->file = std::move(file);
}

PageStorage::~PageStorage() { flush(); }

void PageStorage::read_once(std::unique_lock<std::mutex>&) {
  State& s = *state_;
  if (s.read) return;
  s.read = true;
  std::error_code ec;
  if (!std::filesystem::exists(s.file, ec)) return;
  auto fail = [&](const std::string& why) {
    core::log::warn(kLog, "[webview] the page's stored choices in {} could not be read ({}); starting without them",
                    s.file.string(), why);
  };
  auto text = core::read_file_capped(s.file, kMaxFileBytes);
  if (!text) return fail(text.error());
  auto doc = core::json::parse(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not an object");
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_string()) return fail(fmt::format("the value of {} is not a text", k));
    values.emplace(k, v.get<std::string>());
  }
  if (auto ok = check_values(values); !ok) return fail(ok.error());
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
  if (s.writing) return {};
  s.writing = true;
  lock.unlock();
  auto state = state_;
  spawn_([state] { write_pending(state); });
  return {};
}

void PageStorage::write_pending(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (state->written != state->version) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : state->values) doc[k] = v;
    const std::uint64_t version = state->version;
    lock.unlock();
    std::error_code ec;
    std::filesystem::create_directories(state->file.parent_path(), ec);
    auto r = core::write_private_file_atomically(state->file, core::json::write(doc));
    if (!r) core::log::warn(kLog, "[webview] could not keep the page's choices: {}", r.error());
    lock.lock();
    // A failed write is not retried until the next change: the choices stay in memory meanwhile.
    state->written = version;
  }
  state->writing = false;
  state->idle.notify_all();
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
