#include "platform/desktop/desktop.hpp"

#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace velmora::platform::desktop {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/velmora-desktop-XXXXXX";
    // Canonical from the start, because the openers refuse a path that differs from its canonical
    // form; a symlinked /tmp would otherwise make the valid cases fail.
    path = fs::canonical(mkdtemp(tmpl));
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(DesktopOs, VersionAndJoinedText) {
  EXPECT_EQ(os_version_text("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-9-amd64"),
            "Debian GNU/Linux 12 (bookworm) (6.1.0-9-amd64)");
  // Without PRETTY_NAME the plain NAME is used, and an empty kernel release adds no parentheses.
  EXPECT_EQ(os_version_text("NAME=Alpine\n", ""), "Alpine");
  EXPECT_EQ(os_version_text("", "6.1.0"), "6.1.0");
  EXPECT_EQ(os_version_text("", ""), "");
  EXPECT_EQ(os_text({"linux", "Debian 12 (6.1)", "x86_64"}), "linux Debian 12 (6.1) x86_64");
  // Empty and blank parts are left out; the kept parts are not trimmed.
  EXPECT_EQ(os_text({"linux", "  ", "x86_64"}), "linux x86_64");
  // Two spaces: the joining one and the part's own leading blank. The empty last part adds no
  // separator.
  EXPECT_EQ(os_text({"linux", " v ", ""}), "linux  v ");
  auto here = os_parts();
  EXPECT_EQ(here.system, "linux");
  EXPECT_FALSE(here.arch.empty());
}

// The answer `open_folder` gives (the test launcher answers at once).
core::Result<void> opened(const fs::path& folder) {
  // Captured by reference, which holds only while `done` runs before `open_folder` returns, so a
  // test launcher must be set; the real one may answer later from its watcher thread.
  std::optional<core::Result<void>> answer;
  open_folder(folder, [&answer](core::Result<void> r) { answer = std::move(r); });
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(core::err("no answer"));
}

TEST(DesktopFileManager, OpensOnlyCanonicalFoldersFromAnArgumentVector) {
  std::vector<std::vector<std::string>> started;
  set_process_launcher([&](const std::vector<std::string>& argv) -> core::Result<void> {
    started.push_back(argv);
    return {};
  });
  TempDir dir;
  fs::create_directory(dir.path / "a b");
  std::ofstream(dir.path / "file.txt") << "x";
  EXPECT_TRUE(opened(dir.path / "a b").has_value());
  ASSERT_EQ(started.size(), 1u);
  // The space in the name needs no quoting, as no shell splits the arguments.
  EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", (dir.path / "a b").string()}));
  EXPECT_FALSE(opened("relative/folder").has_value());
  // This names an existing folder, yet it is refused because the text differs from the canonical
  // path.
  EXPECT_FALSE(opened(dir.path / "a b" / ".." / "a b").has_value());
  EXPECT_FALSE(opened(dir.path / "file.txt").has_value());
  EXPECT_FALSE(opened(dir.path / "missing").has_value());
  // Still one start: the refusals came before the launcher was reached.
  EXPECT_EQ(started.size(), 1u);
  // Files go the same way, and only files.
  EXPECT_TRUE(open_file(dir.path / "file.txt").has_value());
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1], (std::vector<std::string>{"xdg-open", (dir.path / "file.txt").string()}));
  EXPECT_FALSE(open_file(dir.path / "a b").has_value());
  EXPECT_FALSE(open_file("file.txt").has_value());
  EXPECT_FALSE(open_file(dir.path / "a b" / ".." / "file.txt").has_value());
  EXPECT_EQ(started.size(), 2u);
  // The installed launcher refers to the local `started`, so it must be gone before this test
  // returns.
  set_process_launcher(nullptr);
}

TEST(DesktopFileManager, RealLauncherReportsAStartFailure) {
  auto r = launch_detached({"/nonexistent/velmora-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  // Success here means only that the program started; its exit status is not part of the answer.
  EXPECT_TRUE(launch_detached({"true"}).has_value());
}

// The real launcher, watched: how the program ends is the answer, and what it writes is kept from
// the terminal (the test's own standard error stays empty).
TEST(DesktopFileManager, WatchedProgramsAnswerHowTheyEndedAndWriteNothingOnTheTerminal) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::chrono::milliseconds watch;
    std::optional<std::string> error;  // none: success
  };
  const std::chrono::hours forever(1);  // long enough for every program here to end first
  // Standard output and error share one pipe, so the last non-blank line of either wins over the
  // exit status: the first case gives the echoed line, not status 3. With a watch of 0 ms the
  // deadline has passed at the first look, so a program still running counts as started.
  const Case cases[] = {
      {"the opener's last line", {"sh", "-c", "echo 'looking for a handler'; echo 'xdg-open: no method available for opening /x' >&2; exit 3"},
       forever, "xdg-open: no method available for opening /x"},
      {"blank lines after it", {"sh", "-c", "printf 'first\\n  gone wrong  \\n\\n \\n' >&2; exit 1"}, forever, "gone wrong"},
      {"the exit status when it wrote nothing", {"sh", "-c", "exit 4"}, forever, "sh ended with status 4"},
      {"a signal", {"sh", "-c", "kill -9 $$"}, forever, "sh was ended by signal 9"},
      {"a clean end", {"sh", "-c", "echo opened; echo 'some warning' >&2"}, forever, std::nullopt},
      // Still running when the watch runs out: it counts as started, its later failure unseen.
      {"a program that outlives the watch", {"sh", "-c", "sleep 5; exit 5"},
       std::chrono::milliseconds(0), std::nullopt},
      {"a program that cannot start", {"/nonexistent/velmora-opener"}, forever, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Shared because `std::function` needs a copyable callable and a promise can only be moved. A
    // second answer would throw in `set_value`, so this also holds `done` to one call.
    auto answer = std::make_shared<std::promise<core::Result<void>>>();
    auto future = answer->get_future();
    ::testing::internal::CaptureStderr();
    launch_watched(c.argv, c.watch, [answer](core::Result<void> r) { answer->set_value(std::move(r)); });
    // Blocks until the watcher answers; for a program that cannot start, the value is already
    // there.
    const auto r = future.get();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

TEST(DesktopFolderPicker, StandInAnswersTheConfiguredFolderOrCancelled) {
  set_folder_picker_stand_in(FolderPickerStandIn{fs::path("/music/library")});
  EXPECT_EQ(pick_folder({"Select audio folder", {}}), fs::path("/music/library"));
  set_folder_picker_stand_in(FolderPickerStandIn{std::nullopt});
  EXPECT_EQ(pick_folder({"Select audio folder", {}}), std::nullopt);
  set_folder_picker_stand_in(std::nullopt);
  // No display was opened in this process: the environment's answer, else cancelled.
  unsetenv("VELMORA_PICK_FOLDER");
  EXPECT_EQ(pick_folder({"Select audio folder", {}}), std::nullopt);
  setenv("VELMORA_PICK_FOLDER", "/srv/audio", 1);
  EXPECT_EQ(pick_folder({"Select audio folder", {}}), fs::path("/srv/audio"));
  unsetenv("VELMORA_PICK_FOLDER");
}

}  // namespace
}  // namespace velmora::platform::desktop
