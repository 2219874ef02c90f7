#pragma once
// Helpers of the tools' tests: synthetic audio written with libsndfile into per-test temporary
// folders, and running the tool programs with captured output. Test-only; header-only so that the
// tool libraries do not carry it.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"

extern char** environ;

namespace velmora::tools::testing {

namespace fs = std::filesystem;

/// A fresh folder under the system temp folder, removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("velmora_tools_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

/// Writes interleaved float frames as a file (16-bit PCM WAV unless `format` says otherwise).
inline bool write_audio(const fs::path& path, const std::vector<float>& interleaved, int channels, int rate,
                        int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // Keep full-scale float values exactly representable in the integer format.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
  sf_close(f);
  return ok;
}

inline bool write_mono(const fs::path& path, const std::vector<float>& samples, int rate,
                       int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  return write_audio(path, samples, 1, rate, format);
}

/// n samples of amp * env(t) * sum of harmonics, t in seconds.
inline std::vector<float> tone(int rate, double seconds, double hz, double amp,
                               const std::function<double(double)>& env = [](double) { return 1.0; },
                               const std::vector<double>& harmonics = {1.0}) {
  const std::size_t n = static_cast<std::size_t>(std::llround(seconds * rate));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (std::size_t h = 0; h < harmonics.size(); ++h)
      v += harmonics[h] * std::sin(2.0 * M_PI * hz * static_cast<double>(h + 1) * t + 0.3);
    out[i] = static_cast<float>(amp * env(t) * v);
  }
  return out;
}

inline double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

/// The JSON document in a file (null, with a test failure, when it does not parse).
inline nlohmann::json read_json(const fs::path& path) {
  auto doc = core::json::parse(read_text(path));
  EXPECT_TRUE(doc) << path;
  return doc ? *doc : nlohmann::json();
}

struct Captured {
  std::string out, err;
};

/// Runs `f` with the standard streams captured.
template <typename F>
Captured capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  Captured c;
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

struct RunResult {
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

/// Runs `exe` with `args` in `cwd` (no shell), capturing both streams through files. With
/// `file_size_limit` (bytes) the program runs under that RLIMIT_FSIZE, with SIGXFSZ at its default
/// action as a shell leaves it, and `signal` tells the signal that ended it (0 when it exited).
inline RunResult run_program(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd,
                             const std::vector<std::string>& extra_env = {}, long file_size_limit = -1) {
  TempFolder capture;
  const fs::path out_path = capture / "out", err_path = capture / "err";
  // Everything the child needs is made before the fork: tests run programs from several threads
  // at once, and a child that allocated could hang on an allocator lock that another thread of
  // this process held at the moment of the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
      const auto eq = x.find('=');
      return eq != std::string::npos && kv.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
    });
    if (!replaced) env_text.emplace_back(kv);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (file_size_limit >= 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  RunResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  return r;
}

}  // namespace velmora::tools::testing
