#include "audio/recording_recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/take_session.hpp"
#include "audio/take_wav.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "vfs/quoted.hpp"

namespace velmora::audio {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "velmora::recording_recovery";

bool is_stamp_at(const std::string& s, std::size_t i) {
  static constexpr char kPattern[] = "DDDD-DD-DD-DD-DD-DD";
  if (i + 19 > s.size()) return false;
  for (std::size_t k = 0; k < 19; ++k) {
    const char c = s[i + k];
    if (kPattern[k] == 'D' ? !(c >= '0' && c <= '9') : c != '-') return false;
  }
  return true;
}

bool has_recorder_header(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char h[40];
  if (!in.read(h, sizeof h)) return false;
  return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 && std::memcmp(h + 36, "data", 4) == 0;
}

bool is_wav_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.size() - dot == 4 &&
         core::to_ascii_lower(name.substr(dot + 1)) == "wav";
}

// Opens (creating it when missing) the folder the recovered takes go into; -1 with errno set
// (ELOOP when it is a link, ENOTDIR when it is not a folder).
int open_destination(const fs::path& destination) {
  if (::mkdir(destination.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::vector<fs::path> scan_abandoned_takes(const fs::path& recordings) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const auto st = fs::symlink_status(it->path(), sec);
    if (sec || st.type() != fs::file_type::directory) continue;  // links and files are left alone
    const std::string name = core::utf8_lossy(it->path().filename().native());
    if (name.size() < 5 || !name.starts_with(".rec_")) continue;
    if (is_live_take(it->path()) || take_folder_locked(it->path())) continue;
    out.push_back(it->path());
  }
  return out;
}

std::string abandoned_take_stamp(const fs::path& folder) {
  const std::string name = core::utf8_lossy(folder.filename().native());
  for (std::size_t i = 0; i + 19 <= name.size(); ++i)
    if (is_stamp_at(name, i)) return name.substr(i, 19);
  std::error_code ec;
  auto written = fs::last_write_time(folder, ec);
  // file_time_type's clock counts from another epoch: shift by the two clocks' current readings.
  const auto sys = ec ? std::chrono::system_clock::now()
                      : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                            written - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void recording_recovery_worker(const fs::path& recordings) {
  auto folders = scan_abandoned_takes(recordings);
  if (folders.empty()) return;
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) < 0; });
  const fs::path destination = recordings / "Abandoned Recordings";
  // The takes go into a real folder of the recordings folder, never through a link: the folder is
  // opened without following one, and every move is made relative to that open folder.
  const int into = open_destination(destination);
  if (into < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      core::log::warn(kLog, "[rec-recover] {} is a link or not a folder; abandoned takes left where they are",
                      vfs::quoted_form(destination));
    else
      core::log::warn(kLog, "[rec-recover] could not open {}: {}", vfs::quoted_form(destination), core::os_error_text(e));
    return;
  }
  for (const auto& folder : folders) {
    const std::string base = "velmora_" + abandoned_take_stamp(folder);
    // Held while the folder is repaired and moved: a take that another process records there
    // holds this lock, so it is seen (and left alone) however late it started.
    auto lock = core::FolderLock::try_acquire(folder);
    if (!lock || !*lock || !(*lock)->still_at(folder)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (fs::symlink_status(it->path(), sec).type() != fs::file_type::regular) continue;
      const std::string name = it->path().filename().string();
      if (!is_wav_name(name)) continue;
      if (!has_recorder_header(it->path())) {
        core::log::warn(kLog, "[rec-recover] {} has no recorder WAV header; moved as is", vfs::quoted_form(it->path()));
        continue;
      }
      if (auto r = repair_wav_header(it->path()); !r)
        core::log::warn(kLog, "[rec-recover] could not repair {}: {}", vfs::quoted_form(it->path()), r.error());
    }
    std::string name = base;
    struct stat st {};
    for (int k = 2; ::fstatat(into, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++k) name = fmt::format("{}_TAKE{}", base, k);
    const fs::path target = destination / name;
    // Checked again right before the move, under the registry's lock: a take that started
    // meanwhile in a folder of this name is never moved.
    std::error_code mv;
    const bool moved = unless_live_take(folder, [&] {
      if (::renameat2(AT_FDCWD, folder.c_str(), into, name.c_str(), RENAME_NOREPLACE) != 0)
        mv = std::error_code(errno, std::generic_category());
    });
    if (!moved) continue;
    if (mv) core::log::warn(kLog, "[rec-recover] could not recover {}: {}", vfs::quoted_form(folder), mv.message());
    else core::log::warn(kLog, "[rec-recover] recovered abandoned take {} -> {}", vfs::quoted_form(folder), vfs::quoted_form(target));
  }
  ::close(into);
}

}  // namespace velmora::audio
