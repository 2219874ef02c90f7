/*
 * Sorts instrument folders of a category by measured timbre. Folders that need measuring are first
 * worked through by a few threads sharing one list, and after these are joined, the results are
 * read from each folder's instrument.json. Names with a usable record are then sorted, and the
 * rest are left out of the answer.
 */
#include "presets/timbre_order.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "sample_loader/loading/loudness_timbre.hpp"

namespace velmora::presets {
namespace fs = std::filesystem;
namespace loading = sample_loader::loading;

namespace {
constexpr std::string_view kAnalysisLog = "velmora::sample_loader::analysis";

// Integers count as numbers too; a missing key and a value of another type give the same empty
// answer.
std::optional<float> number_of(const nlohmann::json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}
}  // namespace

int timbre_band(float brightness) { return loading::brightness_band(brightness); }

// Amounts to band ascending, then pluckiness descending, then name without case. Both names must
// be in the map, since at() throws otherwise.
bool timbre_order_less(const TimbreMap& map, const std::string& a, const std::string& b) {
  const TimbreRecord& ra = map.at(a);
  const TimbreRecord& rb = map.at(b);
  const int ba = timbre_band(ra.brightness), bb = timbre_band(rb.brightness);
  // The pluckier one goes first within a band, but a lower band still beats it: with bands 2 and
  // 1, a is not less than b.
  if (ra.pluckiness > rb.pluckiness) return ba <= bb;
  if (ra.pluckiness < rb.pluckiness) return ba < bb;
  if (ba != bb) return ba < bb;
  return core::to_lower(a) < core::to_lower(b);
}

std::optional<TimbreRecord> read_timbre_record(const fs::path& folder) {
  auto text = core::read_file_capped(folder / "instrument.json", 4u << 20);
  if (!text) return std::nullopt;
  auto doc = core::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto t = doc->find("timbre");
  if (t == doc->end() || !t->is_object()) return std::nullopt;
  auto v = t->find("version");
  // The version must be written as a plain integer: 2.0 or "2" is refused like a missing one.
  if (v == t->end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 2) return std::nullopt;
  auto brightness = number_of(*t, "brightness");
  auto pluckiness = number_of(*t, "pluckiness");
  // The sort depends on these two, so they are required, while the other measures fall back to 0.
  if (!brightness || !pluckiness) return std::nullopt;
  TimbreRecord r;
  r.brightness = *brightness;
  r.pluckiness = *pluckiness;
  r.centroid_ratio = number_of(*t, "centroidRatio").value_or(0.0f);
  r.hf_ratio = number_of(*t, "hfRatio").value_or(0.0f);
  r.attack_ms = number_of(*t, "attackMs").value_or(0.0f);
  r.decay_db = number_of(*t, "decayDb").value_or(0.0f);
  if (auto s = t->find("samples"); s != t->end() && s->is_number_unsigned())
    r.samples = static_cast<std::uint32_t>(s->get<std::uint64_t>());
  if (r.samples == 0) return std::nullopt;
  return r;
}

unsigned timbre_worker_count(unsigned processors, std::size_t pending) {
  if (pending == 0) return 0;
  // Leaves two processors free but keeps at least one worker: 8 give 6, and 3 or fewer give 1.
  // Zero means the count is unknown. The result is then capped by the number of folders.
  const unsigned want = processors == 0 ? 1u : std::max(processors, 3u) - 2u;
  return static_cast<unsigned>(std::min<std::size_t>(want, pending));
}

std::vector<std::string> timbre_order(const fs::path& category, const std::vector<std::string>& names) {
  std::vector<fs::path> pending;
  for (const auto& n : names)
    if (loading::timbre_needs_measuring(category / n)) pending.push_back(category / n);
  if (!pending.empty()) {
    const unsigned workers = timbre_worker_count(std::thread::hardware_concurrency(), pending.size());
    core::log::info(kAnalysisLog, "[timbre] measuring {} folder(s) across {} worker(s)", pending.size(), workers);
    // Shared ownership keeps the list and its mutex alive for as long as a worker holds them.
    auto list = std::make_shared<std::pair<std::mutex, std::vector<fs::path>>>();
    list->second = std::move(pending);
    std::vector<core::Thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
      auto t = core::spawn_thread({"timbre-pass", 0}, [list] { loading::timbre_job(list); });
      if (!t) {
        // The folders still get measured, on this thread, rather than the program stopping.
        core::log::warn(kAnalysisLog, "[timbre] could not start a timbre-pass worker: {}", t.error());
        break;
      }
      threads.push_back(std::move(*t));
    }
    if (threads.empty()) loading::timbre_job(list);
    // Joining comes before the records are read below, so measuring is over by then.
    for (auto& t : threads) t.join();
  }
  TimbreMap map;
  std::vector<std::string> ordered;
  for (const auto& n : names) {
    // A name given twice is listed once.
    if (map.count(n) != 0) continue;
    if (auto r = read_timbre_record(category / n)) {
      map.emplace(n, *r);
      ordered.push_back(n);
    }
  }
  // Names that differ only in case can tie, and a stable sort keeps those in the order given.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const std::string& a, const std::string& b) { return timbre_order_less(map, a, b); });
  return ordered;
}

}  // namespace velmora::presets
