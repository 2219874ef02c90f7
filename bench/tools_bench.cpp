// Throughput of the two analysis tools over a generated instrument: 88 notes (MIDI 21-108) at
// 48 kHz, each a sustained tone that ends in a decaying tail. tailprobe's folder release pass and
// cyclescout's loop search (normal and extend mode) are timed on one core (one folder, processed on
// the calling thread) and on all cores (one folder per worker, drained by the tools' own worker
// pool with default_worker_count() threads). The figure of interest is the counter
// "files_per_second"; "with_result" is the share of notes that got a release point or loop, which
// shows the runs did real analysis rather than an early exit.
//
// Every iteration works on fresh folders made from the fixture (audio files hard-linked, the JSON
// files copied), so each run starts without samples.json and results of one run never make the
// next one skip work. Only the tool calls are timed (manual time: wall clock, so the "Time" column
// is what counts; the "CPU" column holds only the calling thread, which waits in the all-cores
// runs). The console output of the tools goes to a file that is checked for error lines after each
// run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tools/common/samples_json.hpp"
#include "tools/common/worker_pool.hpp"
#include "tools/cyclescout/loop_folder.hpp"
#include "tools/tailprobe/release_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::tools;

constexpr int kRate = 48000;
constexpr int kFirstNote = 21;
constexpr int kLastNote = 108;
constexpr std::size_t kNotes = kLastNote - kFirstNote + 1;

// ---------------------------------------------------------------------------------------------
// Fixture

std::string note_stem(int note) {
  static const char* const kNames[] = {"C", "Cs", "D", "Ds", "E", "F", "Fs", "G", "Gs", "A", "As", "B"};
  return fmt::format("{:03}_{}{}", note, kNames[note % 12], note / 12 - 1);
}

// One note as interleaved stereo: 3 ms of silence, a 15 ms attack, a sustain that droops by
// 3 dB/s, and from 65 % of the length a tail that reaches about -60 dB at the end of the file,
// upper partials dying away faster than the fundamental. Low notes last 3 s, high notes 2 s. The
// right channel has shifted partial phases and a slightly lower level, as a stereo pair would. A
// noise floor near -80 dB keeps the silence from being digital zero.
std::vector<float> make_note(int note) {
  const double seconds = 3.0 - static_cast<double>(note - kFirstNote) / static_cast<double>(kNotes - 1);
  const std::size_t n = static_cast<std::size_t>(std::llround(seconds * kRate));
  const double f0 = 440.0 * std::pow(2.0, (note - 69) / 12.0);
  const double lead = 0.003, attack = 0.015, release_at = 0.65 * seconds;
  const double tail_db_per_s = 60.0 / (seconds - release_at);

  struct Partial {
    std::complex<double> rotor, left, right;
    double amp, tail_db_per_s;
  };
  std::vector<Partial> partials;
  for (int h = 1; h <= 8 && h * f0 < 0.45 * kRate; ++h) {
    const double w = 2.0 * M_PI * h * f0 / kRate;
    partials.push_back({std::polar(1.0, w), std::polar(1.0, 0.3 * h), std::polar(1.0, 0.3 * h + 0.4),
                        0.2 / h, tail_db_per_s * (1.0 + 0.35 * (h - 1))});
  }

  std::vector<float> out(2 * n);
  std::uint32_t noise = 0x9E3779B9u ^ static_cast<std::uint32_t>(note);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double l = 0.0, r = 0.0;
    if (t >= lead) {
      const double rise = std::min(1.0, (t - lead) / attack);
      const double droop = std::pow(10.0, -3.0 * t / 20.0);
      for (auto& p : partials) {
        const double tail = t < release_at ? 1.0 : std::pow(10.0, -p.tail_db_per_s * (t - release_at) / 20.0);
        const double a = p.amp * rise * droop * tail;
        l += a * p.left.imag();
        r += 0.95 * a * p.right.imag();
      }
    }
    for (auto& p : partials) {
      p.left *= p.rotor;
      p.right *= p.rotor;
    }
    noise = noise * 1664525u + 1013904223u;
    const double floor = 1e-4 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    out[2 * i] = static_cast<float>(t >= lead ? l + floor : 0.0);
    out[2 * i + 1] = static_cast<float>(t >= lead ? r + floor : 0.0);
    if ((i & 4095) == 4095)  // keep the rotating phasors on the unit circle
      for (auto& p : partials) {
        p.left /= std::abs(p.left);
        p.right /= std::abs(p.right);
      }
  }
  return out;
}

bool write_stereo_wav(const fs::path& path, const std::vector<float>& interleaved, std::string& error) {
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = kRate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    error = fmt::format("cannot write {}: {}", path.string(), sf_strerror(nullptr));
    return false;
  }
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / 2);
  const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
  if (!ok) error = fmt::format("short write to {}", path.string());
  sf_close(f);
  return ok;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The generated instrument, made on first use in a private temp folder and removed at exit.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }
  const std::string& error() const { return error_; }
  const fs::path& notes() const { return notes_; }
  const fs::path& root() const { return root_; }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  Fixture() {
    // The debug switches of the tools would add their trace lines to what is timed.
    ::unsetenv("DIDOD_DEBUG");
    ::unsetenv("EXTEND_FIT_DEBUG");
    root_ = fs::temp_directory_path() / fmt::format("velmora_tools_bench_{}", ::getpid());
    notes_ = root_ / "fixture";
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(notes_, ec);
    if (ec) {
      error_ = fmt::format("cannot create {}: {}", notes_.string(), ec.message());
      return;
    }
    for (int note = kFirstNote; note <= kLastNote && error_.empty(); ++note)
      write_stereo_wav(notes_ / (note_stem(note) + ".wav"), make_note(note), error_);
    // A gain key gives tailprobe's folder gain edit a line to insert after.
    write_text(notes_ / "instrument.json", "{\n  \"gain\": 1,\n  \"name\": \"bench\"\n}\n");
  }

  fs::path root_, notes_;
  std::string error_;
};

// `count` fresh copies of the fixture under root/run: audio hard-linked (copied where links are
// refused), instrument.json copied, no samples.json.
bool fresh_folders(std::size_t count, std::vector<fs::path>& folders, std::string& error) {
  const Fixture& fixture = Fixture::get();
  const fs::path run = fixture.root() / "run";
  std::error_code ec;
  fs::remove_all(run, ec);
  folders.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const fs::path folder = run / fmt::format("instrument_{:02}", k);
    fs::create_directories(folder, ec);
    if (ec) {
      error = fmt::format("cannot create {}: {}", folder.string(), ec.message());
      return false;
    }
    for (const auto& entry : fs::directory_iterator(fixture.notes())) {
      const fs::path target = folder / entry.path().filename();
      if (entry.path().extension() == ".wav") {
        fs::create_hard_link(entry.path(), target, ec);
        if (!ec) continue;
      }
      fs::copy_file(entry.path(), target, ec);
      if (ec) {
        error = fmt::format("cannot copy {}: {}", entry.path().string(), ec.message());
        return false;
      }
    }
    folders.push_back(folder);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Running a tool pass with its console output sent to files

class ConsoleToFiles {
 public:
  explicit ConsoleToFiles(const fs::path& dir) : out_path_(dir / "stdout.txt"), err_path_(dir / "stderr.txt") {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int o = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o >= 0) ::dup2(o, 1), ::close(o);
    if (e >= 0) ::dup2(e, 2), ::close(e);
  }
  ~ConsoleToFiles() { restore(); }

  /// Puts the console back; returns the first error line the tools wrote, or an empty text.
  std::string restore() {
    if (saved_out_ < 0) return first_error_;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
    std::istringstream err(read_text(err_path_));
    for (std::string line; std::getline(err, line);)
      if (!line.empty()) {
        first_error_ = line;
        break;
      }
    return first_error_;
  }

 private:
  fs::path out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
  std::string first_error_;
};

enum class Cores { One, All };
enum class Tool { Tailprobe, CyclescoutNormal, CyclescoutExtend };

void run_tool(Tool tool, const fs::path& folder) {
  switch (tool) {
    case Tool::Tailprobe:
      tailprobe::process_release_folder(folder, /*force=*/false, /*dry_run=*/false);
      break;
    case Tool::CyclescoutNormal:
      cyclescout::process_loop_folder(folder, folder.filename().string(), /*force=*/false, /*dry_run=*/false,
                                      /*strings_ladder=*/false, /*extend=*/false);
      break;
    case Tool::CyclescoutExtend:
      cyclescout::process_loop_folder(folder, folder.filename().string(), /*force=*/false, /*dry_run=*/false,
                                      /*strings_ladder=*/false, /*extend=*/true);
      break;
  }
}

// Notes of a folder whose samples.json holds the tool's result for them.
std::size_t notes_with_result(Tool tool, const fs::path& folder) {
  const SamplesObject samples = read_samples_json(folder);
  const char* key = tool == Tool::Tailprobe ? "release_point" : "loop_start";
  std::size_t found = 0;
  for (int note = kFirstNote; note <= kLastNote; ++note)
    if (entry_u32(samples, note_stem(note), key)) ++found;
  return found;
}

void BM_ToolPass(benchmark::State& state, Tool tool, Cores cores) {
  const Fixture& fixture = Fixture::get();
  if (!fixture.error().empty()) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  const std::size_t workers = cores == Cores::One ? 1 : default_worker_count();
  std::vector<fs::path> folders;
  std::string error;
  double seconds = 0.0;
  std::size_t files = 0, found = 0;

  for (auto _ : state) {
    if (!fresh_folders(workers, folders, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    ConsoleToFiles console(fixture.root());
    bool pool_ok = true;
    const auto start = std::chrono::steady_clock::now();
    if (cores == Cores::One) {
      run_tool(tool, folders.front());
    } else {
      WorkQueue<fs::path> queue(std::deque<fs::path>(folders.begin(), folders.end()));
      pool_ok = run_worker_pool(workers, [&] {
        while (auto folder = queue.take()) run_tool(tool, *folder);
      });
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string tool_error = console.restore();
    state.SetIterationTime(elapsed);
    if (!pool_ok || !tool_error.empty()) {
      error = tool_error.empty() ? std::string("worker pool failed") : tool_error;
      state.SkipWithError(error.c_str());
      break;
    }
    seconds += elapsed;
    files += folders.size() * kNotes;
    for (const auto& folder : folders) found += notes_with_result(tool, folder);
  }
  state.counters["files_per_second"] = benchmark::Counter(seconds > 0.0 ? static_cast<double>(files) / seconds : 0.0);
  state.counters["with_result"] =
      benchmark::Counter(files > 0 ? static_cast<double>(found) / static_cast<double>(files) : 0.0);
  state.counters["workers"] = benchmark::Counter(static_cast<double>(workers));
  state.counters["files"] = benchmark::Counter(static_cast<double>(files));
}

#define TOOL_BENCH(name, tool, cores, iterations)                                                          \
  BENCHMARK_CAPTURE(BM_ToolPass, name, tool, cores)                                                         \
      ->UseManualTime()                                                                                     \
      ->Iterations(iterations)                                                                              \
      ->Unit(benchmark::kMillisecond)

TOOL_BENCH(tailprobe_release_one_core, Tool::Tailprobe, Cores::One, 3);
TOOL_BENCH(tailprobe_release_all_cores, Tool::Tailprobe, Cores::All, 3);
TOOL_BENCH(cyclescout_loops_one_core, Tool::CyclescoutNormal, Cores::One, 3);
TOOL_BENCH(cyclescout_loops_all_cores, Tool::CyclescoutNormal, Cores::All, 3);
TOOL_BENCH(cyclescout_extend_one_core, Tool::CyclescoutExtend, Cores::One, 3);
TOOL_BENCH(cyclescout_extend_all_cores, Tool::CyclescoutExtend, Cores::All, 3);

}  // namespace
