// factory_finish: turns the rendered sample folders into the finished factory library, with the
// library's own code doing the library's work:
//   1. copies the rendered library into a fresh folder;
//   2. generates the instrument sidecars with the library's sidecar generation, then gives each
//      instrument its factory tone code and id;
//   3. runs the start-up passes over the library (self-heal passes, registry);
//   4. runs the analysis pool as start-up fills it (loudness, timbre, release points from
//      tailprobe; loop points from cyclescout for the sustained instruments, asked for with the
//      trigger file the pool honours), and tailprobe over the string folders of the guitars;
//   5. checks that the library scans into the instruments it should hold.
//
//   factory_finish --render <library> --out <library>
//                  --tailprobe <program> --cyclescout <program> [--jobs <n>] [--stamp <file>]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/log.hpp"
#include "factory/instruments.hpp"
#include "factory/note_names.hpp"
#include "factory/process_pool.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/loading/analysis_pool.hpp"
#include "sample_loader/sidecar_autogen.hpp"
#include "tone/instrument_type.hpp"

namespace fs = std::filesystem;
namespace sl = velmora::sample_loader;
namespace vlog = velmora::core::log;

namespace {

/// Warnings and errors of the library go to standard error, so a failed step is visible in the
/// build log; information lines are dropped.
class StderrLogger final : public vlog::Logger {
 public:
  bool enabled(vlog::Level level, std::string_view) const override { return level <= vlog::Level::Warn; }
  void log(const vlog::Record& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(vlog::level_word(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
  }
  void flush() override { std::fflush(stderr); }

 private:
  std::mutex mutex_;
};

struct Args {
  fs::path render, out, tailprobe, cyclescout, stamp;
  int jobs = factory::processor_count();
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (k == "--render") a.render = v;
    else if (k == "--out") a.out = v;
    else if (k == "--tailprobe") a.tailprobe = v;
    else if (k == "--cyclescout") a.cyclescout = v;
    else if (k == "--stamp") a.stamp = v;
    else if (k == "--jobs") a.jobs = std::max(1, std::atoi(v.c_str()));
    else return false;
  }
  return !a.render.empty() && !a.out.empty() && !a.tailprobe.empty() && !a.cyclescout.empty();
}

int fail(const std::string& text) {
  std::fprintf(stderr, "factory_finish: %s\n", text.c_str());
  return 1;
}

/// Whether the instrument keeps sounding while its key is held (and so gets loop points).
bool sustains(const factory::InstrumentSpec& spec) { return spec.sustained; }

/// Reads an instrument's sidecar, lets `edit` change it and writes it back; false on failure.
template <typename F>
bool edit_sidecar(const fs::path& folder, const std::string& label, F edit) {
  const fs::path file = folder / "instrument.json";
  auto text = velmora::core::read_file_capped(file, 4u << 20);
  if (!text) return false;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return false;
  edit(doc);
  return sl::sidecar_autogen::write_sidecar_json(file, doc, label, nullptr);
}

/// Gives one generated sidecar the instrument's factory tone code and id.
bool stamp_identity(const fs::path& folder, const factory::InstrumentSpec& spec) {
  return edit_sidecar(folder, fmt::format("factory (tone {})", spec.tone_code), [&](nlohmann::json& doc) {
    doc["rustTone"] = spec.tone_code;
    doc["id"] = spec.id;
    // The piano's pedal-down samples lie in the shared piano-noise folder.
    if (spec.kind == "piano") doc["behavior"]["supportsPedalDown"] = true;
  });
}

/// The instruments are rendered with one gain for the whole set, so they stand to each other as
/// in the SoundFont; the loudness pass levels each instrument on its own (from one note's first
/// half second, which makes a slow attack or a wide piano read quiet). Every instrument gets the
/// median of the measured gains instead, marked as analysed so that the pass keeps it: the set
/// plays as loud as the pass aims for, in the SoundFont's balance.
bool share_loudness_gain(const fs::path& root) {
  std::vector<double> measured;
  for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
    auto text = velmora::core::read_file_capped(root / spec.folder / "instrument.json", 4u << 20);
    const nlohmann::json doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    const nlohmann::json gain = doc.is_object() && doc.contains("behavior") ? doc["behavior"].value("gain", nlohmann::json())
                                                                            : nlohmann::json();
    if (!gain.is_number()) return false;
    measured.push_back(gain.get<double>());
  }
  std::sort(measured.begin(), measured.end());
  const std::size_t n = measured.size();
  const double median = n % 2 ? measured[n / 2] : 0.5 * (measured[n / 2 - 1] + measured[n / 2]);
  const double shared = std::round(median * 100.0) / 100.0;
  for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
    const bool ok = edit_sidecar(root / spec.folder, fmt::format("factory (gain {:+.2f} dB)", shared), [&](nlohmann::json& doc) {
      doc["behavior"]["gain"] = shared;
      doc["behavior"]["gainAnalyzed"] = true;
    });
    if (!ok) return false;
  }
  std::printf("factory_finish: every instrument plays at the median loudness gain, %+.2f dB\n", shared);
  return true;
}

/// Checks the scanned library against the factory set; the problems found.
std::vector<std::string> check_scan(const sl::library_entry::LibraryScan& scan) {
  std::vector<std::string> problems;
  for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
    auto it = std::find_if(scan.instruments.begin(), scan.instruments.end(),
                           [&](const auto& i) { return i.folder == fs::path(spec.folder); });
    if (it == scan.instruments.end()) {
      problems.push_back(spec.folder + ": not in the registry");
      continue;
    }
    const auto kind = velmora::tone::instrument_type_name(it->kind);
    if (it->tone_code != spec.tone_code) problems.push_back(fmt::format("{}: tone {}", spec.folder, it->tone_code));
    if (!kind || *kind != spec.kind) problems.push_back(fmt::format("{}: kind {}", spec.folder, kind.value_or("unknown")));
  }
  if (scan.instruments.size() != factory::factory_instruments().size()) {
    problems.push_back(fmt::format("{} instruments in the registry", scan.instruments.size()));
  }
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: factory_finish --render <library> --out <library> --tailprobe "
                 "<program> --cyclescout <program> [--jobs <n>] [--stamp <file>]\n");
    return 2;
  }
  vlog::set_logger(std::make_unique<StderrLogger>());
  vlog::set_max_level(vlog::Level::Warn);

  std::error_code ec;
  if (!args.stamp.empty()) fs::remove(args.stamp, ec);
  fs::remove_all(args.out, ec);
  const fs::path root = args.out;
  fs::create_directories(root.parent_path(), ec);
  fs::copy(args.render, root, fs::copy_options::recursive, ec);
  if (ec) return fail("cannot copy " + args.render.string() + ": " + ec.message());

  // 2. Sidecars by the library's own generation, then the factory identities.
  const auto generated = sl::sidecar_autogen::ensure_instrument_sidecars(root, false);
  if (!generated.warnings.empty()) return fail("sidecar generation warned: " + generated.warnings.front());
  for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
    if (!stamp_identity(root / spec.folder, spec)) return fail("no generated sidecar in " + spec.folder);
  }

  // 3. The start-up passes, with the registry installed for the loudness measurement.
  sl::library_entry::LibraryScanOptions options;
  options.install = true;
  const auto first = sl::library_entry::scan_library(root, options);
  if (auto problems = check_scan(first); !problems.empty()) return fail("after the passes: " + problems.front());

  // 4. The analysis pool as start-up fills it.
  for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
    if (sustains(spec) && !velmora::core::write_file_atomically(root / spec.folder / "addloops.json", "{}\n")) {
      return fail("cannot write the loop trigger of " + spec.folder);
    }
  }
  auto queue = std::make_shared<sl::loading::AnalysisQueue>();
  queue->library_root = root;
  queue->release_finder = args.tailprobe;
  queue->loop_finder = args.cyclescout;
  std::vector<fs::path> folders;
  std::vector<fs::path> relative;
  sl::discovery::find_instrument_sidecars(root, root, relative);
  for (const fs::path& r : relative) folders.push_back(root / r);
  sl::loading::fill_analysis_queue(*queue, folders, sl::loading::AnalysisFill::StartUp);
  {
    // The trigger walk lists folders that the sidecar list already queued; two workers on one
    // folder would run cyclescout twice over the same samples.json at once.
    std::lock_guard<std::mutex> lock(queue->mutex);
    std::set<std::pair<std::string, int>> seen;
    std::vector<sl::loading::AnalysisItem> unique;
    for (const auto& item : queue->items) {
      if (seen.insert({item.folder.string(), static_cast<int>(item.kind)}).second) unique.push_back(item);
    }
    queue->items = std::move(unique);
  }
  std::printf("factory_finish: analysing %zu item(s) with %d worker(s)\n", queue->size(), args.jobs);
  std::fflush(stdout);
  {
    std::vector<std::thread> workers;
    for (int i = 0; i < args.jobs; ++i) workers.emplace_back([queue] { sl::loading::analysis_worker(queue); });
    for (std::thread& t : workers) t.join();
  }
  if (!share_loudness_gain(root)) return fail("no loudness gain measured for every instrument");
  // The string folders of the guitars: the pool's release pass covers an instrument's own folder.
  {
    std::vector<fs::path> strings;
    for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
      if (spec.open_strings.empty()) continue;
      for (const std::string& sub : factory::sample_folders(spec)) strings.push_back(root / spec.folder / sub);
    }
    std::mutex m;
    bool ok = true;
    std::vector<std::thread> workers;
    std::size_t next = 0;
    for (int i = 0; i < args.jobs; ++i) {
      workers.emplace_back([&] {
        for (;;) {
          fs::path folder;
          {
            std::lock_guard<std::mutex> lock(m);
            if (next >= strings.size()) return;
            folder = strings[next++];
          }
          const bool done = sl::loading::run_sidecar_tool(args.tailprobe, folder, "tailprobe", "release points", {});
          std::lock_guard<std::mutex> lock(m);
          ok = ok && done;
        }
      });
    }
    for (std::thread& t : workers) t.join();
    if (!ok) return fail("tailprobe failed on a string folder");
  }

  // 5. The finished library: every trigger consumed, every sample folder analysed, the registry
  // as it should be.
  for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
    if (fs::exists(root / spec.folder / "addloops.json")) return fail("loop analysis did not run for " + spec.folder);
    for (const std::string& sub : factory::sample_folders(spec)) {
      const fs::path file = root / spec.folder / sub / "samples.json";
      auto text = velmora::core::read_file_capped(file, 16u << 20);
      const nlohmann::json doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
      // Either per-sample entries, or the release finder's mark of a folder with release samples.
      if (!doc.is_object() || (doc.size() < 2 && !doc.contains("skip_folder"))) {
        return fail("no analysis in " + file.string());
      }
    }
  }
  // The loop count of each sustained instrument, so that a note without a loop shows in the log.
  for (const factory::InstrumentSpec& spec : factory::factory_instruments()) {
    if (!sustains(spec)) continue;
    std::size_t notes = 0, looped = 0, crossfaded = 0;
    for (const std::string& sub : factory::sample_folders(spec)) {
      auto text = velmora::core::read_file_capped(root / spec.folder / sub / "samples.json", 16u << 20);
      const nlohmann::json doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
      for (int note : factory::instrument_notes(spec, spec.open_strings.empty() ? -1 : std::stoi(sub) - 1)) {
        for (const factory::VelocityLayer& layer : factory::kLayers) {
          ++notes;
          const std::string stem = factory::sample_stem(note) + "_" + std::string(layer.tag);
          if (!doc.is_object() || !doc.contains(stem) || !doc[stem].is_object()) continue;
          const nlohmann::json& e = doc[stem];
          if (!e.contains("loop_start") || !e["loop_start"].is_number_unsigned()) continue;
          ++looped;
          if (e.contains("loop_crossfade")) ++crossfaded;
        }
      }
    }
    std::printf("factory_finish: %s: %zu of %zu notes looped (%zu with a crossfaded seam)\n", spec.folder.c_str(), looped,
                notes, crossfaded);
  }
  std::fflush(stdout);
  const auto last = sl::library_entry::scan_library(root);
  if (auto problems = check_scan(last); !problems.empty()) return fail("finished library: " + problems.front());
  std::printf("factory_finish: %zu instruments ready under %s\n", last.instruments.size(), root.c_str());
  if (!args.stamp.empty() && !velmora::core::write_file_atomically(args.stamp, "finished\n")) return 1;
  return 0;
}
