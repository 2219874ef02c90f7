/*
 * Checks the path derivations first on plain values: a made-up environment, folder sets and roots
 * are passed in, and the resulting paths are compared without touching the disk. The tests on the
 * fixture then work on real directories below the temporary folder, because modes, links and
 * canonical forms need a file system. Two tests use process-wide state. The one for the root slots
 * has to be the first to fill them in its process, and the one for the second location empties its
 * slot again before it ends.
 */
#include "app/app_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "app/test_log_capture.hpp"

namespace velmora::app {
namespace {

using Env = std::map<std::string, std::string>;

// Runs `known_folders_from` on a map instead of the real environment. A name missing from the map
// reads as unset, while an empty value is passed on as set but empty. `user_dirs` is handed back
// whatever path is asked for, with none standing for an unreadable file, and `read_paths` collects
// the paths asked for so that a test can check where the file was looked up.
KnownFolders known_from(const Env& env, std::optional<std::string> user_dirs = std::nullopt,
                        std::vector<fs::path>* read_paths = nullptr) {
  return known_folders_from(
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [&](const fs::path& p) -> std::optional<std::string> {
        if (read_paths != nullptr) read_paths->push_back(p);
        return user_dirs;
      });
}

TEST(AppPaths, KnownFoldersFollowTheXdgLayout) {
  std::vector<fs::path> read;
  KnownFolders k = known_from({{"HOME", "/home/ann"}}, std::nullopt, &read);
  EXPECT_EQ(k.profile, fs::path("/home/ann"));
  EXPECT_EQ(k.music, fs::path("/home/ann/Music"));
  EXPECT_EQ(k.roaming_app_data, fs::path("/home/ann/.config"));
  EXPECT_EQ(k.local_app_data, fs::path("/home/ann/.local/share"));
  // One read is expected, below the default configuration folder. It yields no text here, which is
  // why music fell back to ~/Music above.
  EXPECT_EQ(read, std::vector<fs::path>{"/home/ann/.config/user-dirs.dirs"});

  KnownFolders x = known_from({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}},
                              "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n", &read);
  EXPECT_EQ(x.music, fs::path("/home/ann/Tunes"));
  EXPECT_EQ(x.roaming_app_data, fs::path("/cfg"));
  EXPECT_EQ(x.local_app_data, fs::path("/data"));
  // `read` still holds the path of the first call, so the last entry is the one to look at. The
  // file is sought under XDG_CONFIG_HOME, not under ~/.config.
  EXPECT_EQ(read.back(), fs::path("/cfg/user-dirs.dirs"));

  // Relative XDG values do not count; without HOME nothing else can be derived.
  KnownFolders r = known_from({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}});
  // "cfg" is relative and the data variable is set but empty. Neither is an absolute path, so both
  // take the default below HOME.
  EXPECT_EQ(r.roaming_app_data, fs::path("/home/ann/.config"));
  EXPECT_EQ(r.local_app_data, fs::path("/home/ann/.local/share"));
  KnownFolders none = known_from({});
  EXPECT_FALSE(none.music || none.profile || none.roaming_app_data || none.local_app_data);
  // XDG_CONFIG_HOME alone is enough to locate user-dirs.dirs, and an absolute music entry in it
  // needs no home folder to expand.
  KnownFolders cfg_only = known_from({{"XDG_CONFIG_HOME", "/cfg"}}, "XDG_MUSIC_DIR=\"/srv/music\"\n");
  EXPECT_EQ(cfg_only.music, fs::path("/srv/music"));
  EXPECT_FALSE(cfg_only.profile);
}

TEST(AppPaths, ParsesTheXdgMusicEntry) {
  struct Case {
    const char* text;
    std::optional<fs::path> want;
  };
  // The rows also fix the finer rules: an escaped quote inside the value is unescaped, a missing
  // final newline does no harm, `$HOMEX` is not taken as `$HOME` plus a rest, and of two entries
  // the later one wins.
  const Case cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n", fs::path("/home/ann/Musik")},
      {"XDG_MUSIC_DIR=\"/mnt/music lib\"", fs::path("/mnt/music lib")},
      {"XDG_MUSIC_DIR=\"$HOME/My \\\"Music\\\"\"", fs::path("/home/ann/My \"Music\"")},
      {"XDG_MUSIC_DIR=\"$HOME/\"", std::nullopt},  // the home folder itself means unset
      {"XDG_MUSIC_DIR=\"$HOMEX/m\"", std::nullopt},
      {"XDG_MUSIC_DIR=\"relative/m\"", std::nullopt},
      {"XDG_MUSIC_DIR=$HOME/m", std::nullopt},  // unquoted
      {"XDG_MUSIC_DIR=\"/a\"\nXDG_MUSIC_DIR=\"/b\"", fs::path("/b")},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_xdg_music_dir(c.text, "/home/ann"), c.want) << c.text;
  }
}

TEST(AppPaths, WritableRootFallsBackFromMusicToProfileToRoaming) {
  struct Case {
    KnownFolders known;
    std::optional<fs::path> want;
  };
  // The fields are music, profile, roaming and local, in that order, and the first one present
  // among the first three decides. Local application data does not count for the writable root, so
  // the last row gives none although a folder is known.
  const Case cases[] = {
      {{fs::path("/m"), fs::path("/p"), fs::path("/r"), std::nullopt}, fs::path("/m/Velmora")},
      {{std::nullopt, fs::path("/p"), fs::path("/r"), std::nullopt}, fs::path("/p/Music/Velmora")},
      {{std::nullopt, std::nullopt, fs::path("/r"), std::nullopt}, fs::path("/r/velmora")},
      {{std::nullopt, std::nullopt, std::nullopt, fs::path("/l")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(user_music_root(c.known), c.want);

  EXPECT_EQ(app_log_folder({std::nullopt, std::nullopt, std::nullopt, fs::path("/l")}),
            fs::path("/l/com.velmora.free/logs"));
  EXPECT_EQ(app_log_folder({}), std::nullopt);
}

TEST(AppPaths, DerivedFoldersWithBothRoots) {
  const PathRoots roots{fs::path("/w"), fs::path("/r")};
  std::atomic<bool> warned{false};
  EXPECT_EQ(app_data_root(roots), fs::path("/w/.data-free"));
  EXPECT_EQ(resource_path(roots, "audio/IR/cab12inch.wav"), fs::path("/r/audio/IR/cab12inch.wav"));
  EXPECT_EQ(user_recordings_dir(roots), fs::path("/w/user_recordings_free"));
  EXPECT_EQ(user_audio_dir(roots), fs::path("/w/audio"));
  EXPECT_EQ(midi_maps_dir(roots), fs::path("/w/.data-free/presets/midi_maps"));

  struct Case {
    PresetKind kind;
    const char* user_dir;
    std::optional<fs::path> factory;
  };
  // The "user" sub-folder appears for app and drum, where it keeps the user's presets apart from
  // the kind's own folder. Song is the one kind without a factory folder.
  const Case cases[] = {
      {PresetKind::App, "/w/.data-free/presets/app_presets/user", fs::path("/r/app_presets")},
      {PresetKind::Song, "/w/.data-free/presets/song_presets", std::nullopt},
      {PresetKind::Drum, "/w/.data-free/presets/drum_presets/user", fs::path("/r/drum_presets")},
      {PresetKind::Synth, "/w/.data-free/presets/synth_presets", fs::path("/r/synth_presets")},
      {PresetKind::Fx, "/w/.data-free/presets/fx_presets", fs::path("/r/fx_presets")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preset_dir(roots, c.kind, warned), fs::path(c.user_dir));
    EXPECT_EQ(app_preset_subdir(roots, c.kind), c.factory);
  }
  // Drum was among the kinds above, but with a writable root there is no fallback to warn about,
  // so the flag stays down.
  EXPECT_FALSE(warned.load());
}

TEST(AppPaths, FallbacksWithoutRootsAndTheDrumWarningOnce) {
  auto& capture = testing_support::capture_logger();
  const PathRoots none{};
  std::atomic<bool> warned{false};
  EXPECT_EQ(app_data_root(none), std::nullopt);
  EXPECT_EQ(resource_path(none, "audio"), std::nullopt);
  EXPECT_EQ(user_recordings_dir(none), fs::path("../public/user_recordings"));
  EXPECT_EQ(user_audio_dir(none), fs::path("../public/audio"));
  EXPECT_EQ(midi_maps_dir(none), fs::path("../public/midi_maps"));

  struct Case {
    PresetKind kind;
    const char* want;
  };
  // Drum comes twice on purpose: the first call raises `warned` and logs, the second finds it
  // raised and stays silent. Together with the silent other kinds that makes the single record
  // expected below.
  const Case cases[] = {
      {PresetKind::App, "../public/app_presets/user"}, {PresetKind::Song, "../public/song_presets"},
      {PresetKind::Synth, "../public/synth_presets"},  {PresetKind::Fx, "../public/fx_presets"},
      {PresetKind::Drum, "../public/drum_presets/user"}, {PresetKind::Drum, "../public/drum_presets/user"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preset_dir(none, c.kind, warned), fs::path(c.want));
    EXPECT_EQ(app_preset_subdir(none, c.kind), std::nullopt);
  }
  auto records = capture.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::log::Level::Warn);
  EXPECT_EQ(records[0].target, "velmora::app_paths");
  // `rfind` with position 0 can match at the very start and nowhere else, so this is a starts-with
  // test.
  EXPECT_EQ(records[0].message.rfind("[paths] ", 0), 0u);
  EXPECT_NE(records[0].message.find("../public/drum_presets/user"), std::string::npos);
}

// The slots cannot be emptied once filled, so the first `init_path_roots` here must also be the
// first in the process. A test added to this program that sets a root earlier would break the
// expectations below.
TEST(AppPaths, RootSlotsAreFilledOnce) {
  // Unescaped, the program folder is \\?\C:\prog, so the resource root also shows that the
  // verbatim prefix is removed on the way into the slot.
  init_path_roots({fs::path("/m"), std::nullopt, std::nullopt, std::nullopt}, fs::path("\\\\?\\C:\\prog"));
  EXPECT_EQ(path_roots().writable, fs::path("/m/Velmora"));
  EXPECT_EQ(path_roots().resource, fs::path("C:\\prog"));
  EXPECT_FALSE(set_writable_root(fs::path("/other")));
  init_path_roots({fs::path("/n"), std::nullopt, std::nullopt, std::nullopt}, fs::path("/x"));
  EXPECT_EQ(path_roots().writable, fs::path("/m/Velmora"));
  EXPECT_EQ(app_data_root(), fs::path("/m/Velmora/.data-free"));
  // On Linux a backslash is an ordinary character in a file name, so the relative part is joined
  // with a forward slash.
  EXPECT_EQ(resource_path("audio"), fs::path("C:\\prog/audio"));
}

TEST(AppPaths, StripsVerbatimPrefixes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The prefix with drive and backslash takes 7 bytes, and 7 + 293 = 300. Stripping removes 4, and
  // the 296 left exceed the limit of 259, so the path must come back unchanged.
  const std::string long_drive = "\\\\?\\C:\\" + std::string(293, 'x');  // 300 bytes
  // A drive counts when it is a letter, a colon and a backslash, so "1:\x" and a bare "C:" keep
  // their prefix, as does a volume name. The UNC form gets two backslashes in place of its prefix.
  // The last row is exactly at the limit: 7 + 256 - 4 = 259.
  const Case cases[] = {
      {"\\\\?\\C:\\Program Files\\velmora", "C:\\Program Files\\velmora"},
      {"\\\\?\\d:\\", "d:\\"},
      {"\\\\?\\UNC\\server\\share\\dir", "\\\\server\\share\\dir"},
      {"\\\\?\\Volume{1234}\\dir", "\\\\?\\Volume{1234}\\dir"},
      {"\\\\?\\1:\\x", "\\\\?\\1:\\x"},
      {"\\\\?\\C:", "\\\\?\\C:"},
      {"C:\\plain", "C:\\plain"},
      {"/usr/lib/velmora", "/usr/lib/velmora"},
      {"abc", "abc"},
      {"\\\\?\\C:\\\xff", "\\\\?\\C:\\\xff"},  // not UTF-8
      {long_drive, long_drive},
      {"\\\\?\\C:\\" + std::string(256, 'x'), "C:\\" + std::string(256, 'x')},  // 259 bytes after stripping
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_verbatim_prefix(c.in).native(), c.want) << c.in;
  }
}

TEST(AppPaths, SecondLocationSlotHandsOutCopies) {
  EXPECT_EQ(second_audio_location(), std::nullopt);
  ACTIVE_SECOND_LOCATION.set(fs::path("/lib2"));
  EXPECT_EQ(second_audio_location(), fs::path("/lib2"));
  // The slot belongs to the whole process, so it is emptied again. The first expectation of this
  // test relies on finding it empty.
  ACTIVE_SECOND_LOCATION.set(std::nullopt);
  EXPECT_EQ(second_audio_location(), std::nullopt);
}

// Gives a test an empty directory of its own. The process id and test name in its path keep
// parallel runs apart, and `SetUp` clears what an earlier process with the same id may have left.
// `remove_all` deletes links without following them.
class AppPathsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("velmora_paths_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates `rel` with its missing parents below the test directory and returns the full path. A
  // folder that exists already is no error.
  fs::path mk(const fs::path& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  fs::path dir_;
};

// The data folders end up the user's alone: made so when missing, tightened when others could
// enter, and a link is left as it is.
TEST_F(AppPathsFolders, DataFoldersAreTheUsersAlone) {
  // `lstat` looks at a link itself, not at its target. A failed call gives 0, which matches none
  // of the modes expected here.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const fs::path fresh = dir_ / "Music" / "Velmora";
  EXPECT_EQ(make_private_folder(fresh), PrivateFolder::Created);
  EXPECT_EQ(mode(fresh), 0700u);
  EXPECT_EQ(make_private_folder(fresh), PrivateFolder::AlreadyPrivate);

  const fs::path open = mk("share/com.velmora.free");
  // The mode from `mk` depends on the umask, so it is set explicitly to have permissions that must
  // be taken away.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  EXPECT_EQ(make_private_folder(open), PrivateFolder::Tightened);
  EXPECT_EQ(mode(open), 0700u);

  const fs::path target = mk("elsewhere");
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, dir_ / "link");
  EXPECT_EQ(make_private_folder(dir_ / "link"), PrivateFolder::NotOurs);
  // The target belongs to this user and is open to others, yet it must keep its mode: a link is
  // not followed to tighten what lies behind it.
  EXPECT_EQ(mode(target), 0755u);

  PathRoots roots{fresh, std::nullopt};
  KnownFolders known;
  known.local_app_data = dir_ / "share";
  // The writable root comes first. From local application data it is the identifier folder that is
  // listed, not the logs folder inside it, so making it private covers its whole content.
  EXPECT_EQ(private_data_folders(roots, known), (std::vector<fs::path>{fresh, open}));
}

TEST_F(AppPathsFolders, ResolvesLibraryFolders) {
  // This folder qualifies at both levels, by its own `chords` and by `audio/bass`, so the result
  // shows which level is preferred.
  const fs::path both = mk("both");
  mk("both/chords");
  mk("both/audio/bass");
  EXPECT_EQ(resolve_library_folder(both), both / "audio");  // the audio sub-folder comes first

  const fs::path plain = mk("plain");
  mk("plain/melody");
  mk("plain/audio/other");  // an audio folder that is no library root is passed over
  EXPECT_EQ(resolve_library_folder(plain), plain);

  const fs::path file_only = mk("file_only");
  // The right name is not enough: a regular file called `chords` does not make a library root.
  std::ofstream(file_only / "chords") << "not a folder";
  EXPECT_FALSE(is_library_root(file_only));
  EXPECT_EQ(resolve_library_folder(file_only), std::nullopt);

  const fs::path linked = mk("linked");
  fs::create_directory_symlink(both / "chords", linked / "bass");  // links are followed
  EXPECT_TRUE(is_library_root(linked));

  EXPECT_EQ(resolve_library_folder(dir_ / "missing"), std::nullopt);
}

TEST_F(AppPathsFolders, ComparesFoldersByCanonicalForm) {
  const fs::path a = mk("a");
  // `b` has to exist so that the path through `b/..` below leads to a real folder.
  mk("b");
  fs::create_directory_symlink(a, dir_ / "link");
  EXPECT_FALSE(same_folder(a, std::nullopt));
  EXPECT_TRUE(same_folder(a, a));
  EXPECT_TRUE(same_folder(a, dir_ / "b" / ".." / "a"));
  EXPECT_TRUE(same_folder(dir_ / "link", a));
  EXPECT_FALSE(same_folder(a, dir_ / "b"));
  EXPECT_FALSE(same_folder(a, dir_ / "A"));  // case-sensitive
  EXPECT_TRUE(same_folder(dir_ / "gone", dir_ / "gone"));  // kept as given when it cannot resolve
}

}  // namespace
}  // namespace velmora::app
