#include "app/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "audio/take_session.hpp"
#include "presets/preset_files.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using vfs::testing_support::TempFolder;

constexpr rlim_t kLimit = 1'000'000;

// What the child reports, one line per step, through the pipe `fd`.
void report(int fd, const std::string& line) { (void)!::write(fd, (line + "\n").data(), line.size() + 1); }

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  return out;
}

// A process that ignores SIGXFSZ as the program does, with a file-size limit set while it runs:
// a 1.5 MB settings save and a 3.5 s take pass the limit. Both fail with the system's reason, and
// the process goes on (a small save afterwards works).
TEST(FileSizeLimit, SaveAndTakePastTheLimitFailAndTheProgramGoesOn) {
  TempFolder home;
  const fs::path data = home.path() / "data";
  const fs::path recordings = home.path() / "recordings";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string big_settings = "{\"x\": \"" + std::string(1'500'000, 'a') + "\"}";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ignore_file_size_signal();
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kLimit;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);

    presets::PresetFolders folders;
    folders.app_data = data;
    auto saved = presets::save_settings_file(folders, presets::SettingsFile::MenuSettings, big_settings);
    report(out[1], saved ? "save ok" : "save: " + saved.error());

    audio::SimpleVoiceLink voices;
    audio::RecordingContext ctx;
    ctx.voices = &voices;
    ctx.tap = audio::make_tap_channel();
    ctx.output_rate = [] { return 48000u; };
    ctx.recordings_dir = [&] { return recordings; };
    audio::RecordingState state;
    if (!audio::start_take(state, ctx, "long", false)) ::_exit(3);
    std::optional<audio::StemSender> master;
    audio::TapMessage m;
    while (ctx.tap->queue.try_pop(m)) master = std::move(m);
    if (!master) ::_exit(4);
    for (int block = 0; block < 35; ++block) {  // 3.5 s in blocks the channel can hold
      for (int i = 0; i < 4800; ++i) master->send_frame(0.5f, -0.5f);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    master.reset();
    {
      std::lock_guard lock(state.mutex);
      auto take = audio::commit_main_pass(*state.session, audio::CommitOptions{});
      report(out[1], take ? "take ok" : "take: " + take.error());
    }
    auto small = presets::save_settings_file(folders, presets::SettingsFile::MenuSettings, "{}");
    report(out[1], small ? "small save ok" : "small save: " + small.error());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text,
            "save: write failed: File too large\n"
            "take: stem writer failed (master: File too large) — partial audio kept as *_(FAILED).wav\n"
            "small save ok\n");
  EXPECT_TRUE(temporaries(home.path()).empty());
  // The part of the take that fitted is kept, its header sized to what the file holds.
  const fs::path partial = recordings / "long_master_(FAILED).wav";
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_LE(fs::file_size(partial), kLimit);
  EXPECT_FALSE(fs::exists(recordings / ".rec_long_0"));
}

}  // namespace
}  // namespace velmora::app
