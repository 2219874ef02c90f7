#pragma once
// Helpers shared by the vfs tests: unique temporary folders, file writing and a small writer of
// pack files (the program itself never writes packs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <mutex>

#include "core/log.hpp"
#include <nlohmann/json.hpp>

namespace velmora::vfs::testing_support {

namespace fs = std::filesystem;

/// A fresh folder under the test temp dir, removed with everything in it at the end of the scope.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "vfs";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = fs::path(::testing::TempDir()) /
            ("velmora-vfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    // Read-only files and folders made by a test must not stop the clean-up.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

/// A pack file from a raw index text and the bytes that follow it.
inline std::string raw_pack(std::string_view index, std::string_view after = {}) {
  return "VELMORA1" + le64(index.size()) + std::string(index) + std::string(after);
}

struct Member {
  std::string path;
  std::string data;
};

/// A valid pack: header, index, then the members' data one after another in the given order.
inline std::string build_pack(const std::vector<Member>& members) {
  std::size_t index_len = 64;
  while (true) {
    nlohmann::json files = nlohmann::json::array();
    std::uint64_t offset = 16 + index_len;
    for (const auto& m : members) {
      files.push_back({{"p", m.path}, {"o", offset}, {"l", m.data.size()}});
      offset += m.data.size();
    }
    std::string index = nlohmann::json{{"v", 1}, {"files", files}}.dump();
    if (index.size() <= index_len) {
      index.resize(index_len, ' ');
      std::string data;
      for (const auto& m : members) data += m.data;
      return raw_pack(index, data);
    }
    index_len = index.size();
  }
}

/// Sets a file's last-write time to `seconds` after the epoch.
inline void set_mtime(const fs::path& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/// Collects every log record of the process (installed once, at the first call).
class CapturedLogs final : public core::log::Logger {
 public:
  struct Line {
    core::log::Level level;
    std::string target;
    std::string message;
  };
  static CapturedLogs& get() {
    static CapturedLogs* logs = [] {
      auto owned = std::make_unique<CapturedLogs>();
      CapturedLogs* raw = owned.get();
      core::log::set_logger(std::move(owned));
      core::log::set_max_level(core::log::Level::Trace);
      return raw;
    }();
    return *logs;
  }
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}
  /// Lines whose message contains `needle`.
  std::vector<Line> matching(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.message.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace velmora::vfs::testing_support
