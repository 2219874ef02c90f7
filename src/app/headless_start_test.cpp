// The desktop program started headless with a fresh home folder: no library, no audio device and
// no display. It must still reach the shell (the page served on loopback) with its checkpoints in
// order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/spawned_program.hpp"
#include "vfs/test_support.hpp"

namespace velmora::app {
namespace {

using vfs::testing_support::TempFolder;
using vfs::testing_support::write_file;

std::map<std::string, std::string> fresh_home(const std::filesystem::path& home) { return fresh_home_env(home); }

// The factory library installed beside the program makes a library root even for a fresh user.
bool factory_library_installed() {
  const std::filesystem::path dir = std::filesystem::path(VELMORA_EXE).parent_path();
  return std::filesystem::exists(dir / "audio") || std::filesystem::exists(dir / ".." / "Resources" / "audio");
}

bool served(const std::string& out, const std::string&) { return out.find("the page is served at http://127.") != std::string::npos; }

std::vector<std::string> checkpoint_labels(const std::string& err) {
  static const std::regex line(R"(\[boot\] +\d+ms \(\+\d+ms\) ([^\n]*))");
  std::vector<std::string> labels;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) labels.push_back((*it)[1]);
  return labels;
}

TEST(HeadlessStart, ReachesTheLoopbackShellWithCheckpointsInOrder) {
  TempFolder home;
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, fresh_home(home.path()));
  ASSERT_TRUE(velmora.running());
  ASSERT_TRUE(velmora.read_until(served, std::chrono::seconds(60))) << velmora.err();
  // The set-up hook runs once the loop has started; wait for its last line.
  velmora.read_until([](const std::string&, const std::string& e) { return e.find("[ui-watchdog] running") != std::string::npos; },
                     std::chrono::seconds(20));
  const std::string err = velmora.err();

  const std::vector<std::string> want = {
      "app-nap disabled",
      "app_paths roots pre-resolved (writable + resource, pre-Builder)",
      "SampleLibrary::new (scan + registry; analysis pool spawned; solfege lazy)",
      "MIDI handle spawned (port connect deferred to bg)",
      "synth wavetables warmed",
      "audio engine started (device open + drum wav scan)",
      "synth preset + app state — entering the application shell's builder (window not shown yet)",
  };
  EXPECT_EQ(checkpoint_labels(err), want) << err;

  const auto at = [&](std::string_view text) { return err.find(text); };
  EXPECT_LT(at("VELMORA starting..."), at("app-nap disabled"));
  EXPECT_LT(at("Using audio buffer size: 256 samples"), at("SampleLibrary::new"));
  if (!factory_library_installed()) {
    // Without a library the phase is skipped with its warning, before checkpoint 3.
    ASSERT_NE(at("Could not find audio directory: "), std::string::npos) << err;
    EXPECT_LT(at("Could not find audio directory: "), at("SampleLibrary::new"));
    EXPECT_EQ(at("[gap-fill] worker thread started"), std::string::npos);
  } else {
    EXPECT_LT(at("Creating sample library with progressive loader"), at("SampleLibrary::new"));
    EXPECT_LT(at("Loaded 0 samples (lazy mode)"), at("SampleLibrary::new"));
  }
  EXPECT_NE(at("[ram] policy auto (set VELMORA_RAM_POLICY=force|off to override)"), std::string::npos);
  EXPECT_LT(at("(window not shown yet)"), at("[ui-watchdog] running (poll 1000 ms, silence 15000 ms, cooldown 60000 ms, max 3 recreates)"));

  // The set-up hook linked the application log folder into the data root.
  const auto link = home.path() / "Music" / "Velmora" / ".data-free" / "logs" / "app logs";
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << err;
  EXPECT_EQ(std::filesystem::read_symlink(link), home.path() / ".local/share/com.velmora.free/logs");
}

TEST(HeadlessStart, WarningsOnlyLogsNoCheckpointsAndWatchdogCanBeSwitchedOff) {
  TempFolder home;
  auto env = fresh_home(home.path());
  env["VELMORA_LOG"] = "warn";
  SpawnedProgram quiet(VELMORA_EXE, {"--serve"}, env);
  ASSERT_TRUE(quiet.read_until(served, std::chrono::seconds(60))) << quiet.err();
  EXPECT_EQ(quiet.err().find("[boot]"), std::string::npos) << quiet.err();
  if (!factory_library_installed()) EXPECT_NE(quiet.err().find("Could not find audio directory"), std::string::npos);
  quiet.stop();

  env["VELMORA_LOG"] = "info";
  env["VELMORA_UI_WATCHDOG"] = "Off";
  SpawnedProgram off(VELMORA_EXE, {"--serve"}, env);
  ASSERT_TRUE(off.read_until(
      [](const std::string&, const std::string& e) { return e.find("[ui-watchdog] disabled by VELMORA_UI_WATCHDOG=off") != std::string::npos; },
      std::chrono::seconds(60)))
      << off.err();
  EXPECT_EQ(off.err().find("[ui-watchdog] running"), std::string::npos);
}

// A loopback port held by this test: bound with address reuse so the kernel hands it to no other
// program, and listening only when `listen` is set (then the program cannot take it either).
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  void listen() { ::listen(fd_, 1); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The address a run printed: "127.a.b.c" and its port.
std::optional<std::pair<std::string, std::uint16_t>> served_at(const std::string& out) {
  static const std::regex at(R"(served at http://(127\.\d+\.\d+\.\d+):(\d+)/)");
  std::smatch m;
  if (!std::regex_search(out, m, at)) return std::nullopt;
  return std::pair{m[1].str(), static_cast<std::uint16_t>(std::stoi(m[2]))};
}

// Each run serves on an origin no one could have served before: a random address of 127.0.0.0/8
// (never 127.0.0.1, where any local user may have left a page or a service worker) and a port that
// no earlier run had, even one that is free again. The ports are listed for the runs after.
TEST(HeadlessStart, ServesEachRunOnAPortNoEarlierRunHad) {
  TempFolder home;
  const auto port_file = home.path() / "Music/Velmora/.data-free/loopback_port.txt";
  HeldPort held;  // bound with address reuse: free for the program to take, were it allowed
  write_file(port_file, std::to_string(held.port()) + "\n");
  std::vector<std::uint16_t> ports;
  std::vector<std::string> addresses;
  for (int run = 0; run < 2; ++run) {
    SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, fresh_home(home.path()));
    ASSERT_TRUE(velmora.read_until(served, std::chrono::seconds(60))) << velmora.err();
    const auto at = served_at(velmora.out());
    ASSERT_TRUE(at) << velmora.out();
    EXPECT_NE(at->first, "127.0.0.1");
    for (const auto& a : addresses) EXPECT_NE(at->first, a);
    addresses.push_back(at->first);
    const std::uint16_t port = at->second;
    EXPECT_NE(port, held.port());
    for (std::uint16_t p : ports) EXPECT_NE(port, p);
    ports.push_back(port);
  }
  std::ifstream in(port_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::to_string(held.port()) + "\n" + std::to_string(ports[0]) + "\n" + std::to_string(ports[1]) + "\n");
}

TEST(HeadlessStart, SettingsFileChoosesTheBufferSize) {
  TempFolder home;
  write_file(home.path() / "Music/Velmora/.data-free/menu_settings.json", R"({"modeSetup_audioBufferSize": 512})");
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, fresh_home(home.path()));
  ASSERT_TRUE(velmora.read_until(served, std::chrono::seconds(60))) << velmora.err();
  EXPECT_NE(velmora.err().find("[audio-boot] buffer size from settings: 512 samples"), std::string::npos);
  EXPECT_NE(velmora.err().find("Using audio buffer size: 512 samples"), std::string::npos);
}

// Started under a file-size limit below 64 MiB (the sound server client's shared-memory files
// pass it): the program still reaches the shell, and a write past the limit ends nothing.
TEST(HeadlessStart, StartsUnderASmallFileSizeLimit) {
  TempFolder home;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);  // inherited by the child, restored at once
  SpawnedProgram velmora(VELMORA_EXE, {"--serve"}, fresh_home(home.path()));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(velmora.running());
  ASSERT_TRUE(velmora.read_until(served, std::chrono::seconds(60))) << velmora.err();
  // Lowered further on the running program, the limit still ends nothing: the program lives on.
  small.rlim_cur = 1;
  ASSERT_EQ(::prlimit(velmora.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
  velmora.read_until([](const std::string&, const std::string& e) { return e.find("[ui-watchdog] running") != std::string::npos; },
                     std::chrono::seconds(20));
  EXPECT_EQ(::kill(velmora.pid(), 0), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(velmora.pid(), &status, WNOHANG), 0) << "the program ended";
}

}  // namespace
}  // namespace velmora::app

namespace velmora::app {
namespace {

TEST(HeadlessStart, HelpPrintsTheOptionsAndStartsNothing) {
  SpawnedProgram help(VELMORA_EXE, {"--help"}, {});
  ASSERT_TRUE(help.read_until([](const std::string& o, const std::string&) { return o.find("-h, --help") != std::string::npos; },
                              std::chrono::seconds(30)))
      << help.err();
  EXPECT_NE(help.out().find("Usage: velmora [--serve] [--help]"), std::string::npos);
  EXPECT_EQ(help.err().find("VELMORA starting"), std::string::npos);
}

}  // namespace
}  // namespace velmora::app
