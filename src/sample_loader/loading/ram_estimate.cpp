#include "sample_loader/loading/ram_estimate.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/text.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/loading/gap_plan.hpp"
#include "sample_loader/loading/sample_measure.hpp"
#include "vfs/access.hpp"
#include "vfs/filemap.hpp"
#include "vfs/sample_listing.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
namespace {

struct FolderStamp {
  bool present = false;
  std::int64_t mtime_ns = 0;
};

FolderStamp stamp_of(const std::optional<fs::path>& folder) {
  FolderStamp s;
  struct stat st {};
  if (folder && ::stat(folder->c_str(), &st) == 0) {
    s.present = true;
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return s;
}

std::uint64_t converted_bytes(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& file_rates,
                              std::uint64_t gap_bytes, std::uint32_t device_rate) {
  unsigned __int128 sum = 0;
  for (const auto& [rate, bytes] : file_rates) {
    if (rate <= device_rate) {
      sum += bytes;
    } else {
      sum += static_cast<unsigned __int128>(bytes) * device_rate / rate;
    }
  }
  return static_cast<std::uint64_t>(sum / 2) + gap_bytes;
}

std::uint16_t tone_code_for_payload(Tone tone) {
  if (tone.is_dynamic()) return tone.dynamic_code();
  for (std::uint16_t c = 0; c < 256; ++c) {
    if (tone::tone_from_code(c) == tone) return c;
  }
  return 0;
}

bool has_filemap_file(const fs::path& folder) {
  struct stat st {};
  return ::stat((folder / vfs::kFilemapFileName).c_str(), &st) == 0;
}

// Processors this thread may run on: helpers beyond them only take turns with the caller on the
// same processors, which makes the probes slower than probing alone.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The sample folders of an instrument (`list_sample_folders`) that hold a sample map file. Only a
// folder with a map adds paths to the estimate, and the map is only ever read from disk, so this
// looks at folders on disk alone: the instrument folder, its digit-named sub-folders (symbolic
// links excluded, as in the listing) and the four articulation folders. A plain read of the
// folder's names serves, without the status query and sorting of every file that the full
// listing does.
std::vector<fs::path> sample_folders_with_map(const fs::path& instrument) {
  std::vector<fs::path> out;
  auto consider = [&](fs::path f) {
    if (has_filemap_file(f)) out.push_back(std::move(f));
  };
  consider(instrument);
  if (DIR* dir = ::opendir(instrument.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (!all_digits(name)) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat((instrument / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) consider(instrument / name);
    }
    ::closedir(dir);
  }
  for (const char* name : {"har", "ghost", "stac", "x"}) consider(instrument / name);
  return out;
}

// Paths are handled by address into the scans and listings that hold them, which stay alive for the
// whole estimate; hashing and equality look at the paths themselves (component by component, as
// path equality does), so each path is copied nowhere.
struct PathPtrHash {
  std::size_t operator()(const fs::path* p) const noexcept { return fs::hash_value(*p); }
};
struct PathPtrEqual {
  bool operator()(const fs::path* a, const fs::path* b) const noexcept { return *a == *b; }
};

constexpr std::size_t kMaxProbeThreads = 8;
constexpr std::size_t kFilesPerProbeThread = 16;

std::size_t probe_thread_count(std::size_t processors, std::size_t files) {
  return std::min({processors, kMaxProbeThreads, files / kFilesPerProbeThread});
}

/// "sample-probe" helpers kept parked between estimates: a thread start costs the caller more
/// than a tenth of a millisecond on a busy machine (the new thread often takes the caller's
/// processor first), while waking a parked helper costs next to nothing. Helpers are started on
/// first use and live as long as the program. One estimate uses them at a time; another that
/// finds them busy starts threads of its own.
class ParkedHelpers {
 public:
  static ParkedHelpers& instance() {
    static ParkedHelpers* helpers = new ParkedHelpers;  // never freed: helpers may be parked at exit
    return *helpers;
  }

  /// Hands `body` to up to `count` helpers, starting helpers that do not exist yet; false (and
  /// nothing handed out) while another caller has them.
  bool try_begin(std::size_t count, std::function<void()> body) {
    std::unique_lock g(m_);
    if (busy_) return false;
    busy_ = true;
    body_ = std::move(body);
    add_locked(count);
    return true;
  }

  /// Up to `count` more helpers for the same body.
  void add(std::size_t count) {
    std::unique_lock g(m_);
    add_locked(count);
  }

  /// Withdraws the turns no helper has taken yet and waits for those taken to end; after this no
  /// helper runs the body.
  void end() {
    std::unique_lock g(m_);
    tickets_ = 0;
    done_.wait(g, [&] { return running_ == 0; });
    body_ = nullptr;
    busy_ = false;
  }

 private:
  void add_locked(std::size_t count) {
    while (threads_ < tickets_ + running_ + count && threads_ < kMaxProbeThreads - 1) {
      if (!core::spawn_thread({"sample-probe", 0}, [this] { loop(); })) break;  // detached at once
      ++threads_;
    }
    tickets_ = std::min(tickets_ + count, threads_ - running_);
    wake_.notify_all();
  }

  void loop() {
    std::unique_lock g(m_);
    while (true) {
      wake_.wait(g, [&] { return tickets_ > 0; });
      --tickets_;
      ++running_;
      const std::function<void()>* body = &body_;
      g.unlock();
      (*body)();
      g.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void()> body_;
  std::size_t threads_ = 0;
  std::size_t tickets_ = 0;
  std::size_t running_ = 0;
  bool busy_ = false;
};

/// `sample_file_kind` of a list of paths known in two steps. Opening and probing a file is mostly
/// waiting on the file system, so a long list is shared out to up to seven "sample-probe" helpers
/// next to the calling thread. The first part of the list (the loader's folder scan) is known at
/// once: the helpers start on it while the caller is still working out the rest (sample maps,
/// other folders), which `finish` hands over. Helpers end once the whole list is taken.
class ProbeCrew {
 public:
  ProbeCrew(std::vector<const fs::path*> early, std::size_t processors)
      : early_(std::move(early)), early_out_(early_.size()), processors_(processors) {
    start_helpers(probe_thread_count(processors_, early_.size()));
  }
  ProbeCrew(const ProbeCrew&) = delete;
  ProbeCrew& operator=(const ProbeCrew&) = delete;
  /// Helpers still waiting for the rest of the list are released with nothing more to do.
  ~ProbeCrew() {
    if (!published_.load(std::memory_order_relaxed)) publish({});
    join();
  }

  /// Probes `rest` as well, with the calling thread taking part, and waits for every helper.
  /// Returns the figures of the first part and of `rest`, each in its list order.
  std::pair<std::vector<SampleFileInfo>, std::vector<SampleFileInfo>> finish(std::vector<const fs::path*> rest) {
    publish(std::move(rest));
    // A longer list than the first part alone gets the helpers it would have had on its own.
    start_helpers(probe_thread_count(processors_, early_.size() + rest_.size()));
    work();
    join();
    return {std::move(early_out_), std::move(rest_out_)};
  }

 private:
  /// Brings the helpers up to `threads - 1` (the caller is the last thread).
  void start_helpers(std::size_t threads) {
    if (threads < 2 || threads - 1 <= helpers_) return;
    const std::size_t more = threads - 1 - helpers_;
    helpers_ = threads - 1;
    if (parked_) {
      ParkedHelpers::instance().add(more);
      return;
    }
    if (own_.empty() && ParkedHelpers::instance().try_begin(more, [this] { work(); })) {
      parked_ = true;
      return;
    }
    for (std::size_t i = 0; i < more; ++i) {
      if (auto t = core::spawn_thread({"sample-probe", 0}, [this] { work(); })) own_.push_back(std::move(*t));
    }
  }

  void publish(std::vector<const fs::path*> rest) {
    rest_ = std::move(rest);
    rest_out_.assign(rest_.size(), SampleFileInfo{});
    published_.store(true, std::memory_order_release);
    published_.notify_all();
  }

  void join() {
    if (parked_) ParkedHelpers::instance().end();
    parked_ = false;
    for (auto& t : own_) t.join();
    own_.clear();
  }

  void work() {
    const std::size_t first = early_.size();
    for (std::size_t i = next_.fetch_add(1);; i = next_.fetch_add(1)) {
      if (i < first) {
        early_out_[i] = sample_file_kind(*early_[i]);
        continue;
      }
      published_.wait(false, std::memory_order_acquire);
      if (i - first >= rest_.size()) return;
      rest_out_[i - first] = sample_file_kind(*rest_[i - first]);
    }
  }

  const std::vector<const fs::path*> early_;
  std::vector<SampleFileInfo> early_out_;
  std::vector<const fs::path*> rest_;
  std::vector<SampleFileInfo> rest_out_;
  const std::size_t processors_;
  std::size_t helpers_ = 0;
  bool parked_ = false;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> published_{false};
  std::vector<core::Thread> own_;
};

RamScanRecord scan_tone(SampleLibrary& lib, const fs::path& root, Tone tone, bool gap_fill_enabled,
                        const std::vector<instrument_samples::ScannedSample>* tone_scan,
                        const std::optional<fs::path>& second_location) {
  RamScanRecord rec;
  std::vector<Tone> tones{tone};
  if (auto p = tone::tone_pair_partner(tone, *lib.tones)) tones.push_back(*p);
  std::vector<const fs::path*> paths;
  // Per entry of `paths`: its place in the handed-in scan the probe crew started on, or kNotEarly.
  constexpr std::size_t kNotEarly = SIZE_MAX;
  std::vector<std::size_t> early_slot;
  std::optional<ProbeCrew> crew;
  // Hashed by components like path equality, so each insert costs one comparison at most.
  std::unordered_set<const fs::path*, PathPtrHash, PathPtrEqual> seen;
  // What the paths point into.
  std::deque<std::vector<instrument_samples::ScannedSample>> own_scans;
  std::deque<vfs::SampleListing> listings;
  std::map<std::uint32_t, std::uint64_t> rates;
  // Generated notes of a tone: how many, and the regular samples whose average size they take.
  struct GapShare {
    std::size_t renders = 0;
    std::vector<const fs::path*> paths;
  };
  std::vector<GapShare> gap_shares;
  for (Tone t : tones) {
    const auto folder = library_entry::tone_folder_path(root, t, *lib.tones);
    if (!folder || !vfs::vfs_is_dir(*folder)) continue;
    const std::vector<instrument_samples::ScannedSample>* scan_of_tone = tone_scan;
    const bool given = t == tone && tone_scan != nullptr;
    if (given) {
      // The handed-in scan is all known now: its files are probed while the rest is worked out.
      std::vector<const fs::path*> early;
      early.reserve(tone_scan->size());
      for (const auto& s : *tone_scan) early.push_back(&s.path);
      crew.emplace(std::move(early), usable_processors());
    } else {
      const auto noise = instrument_samples::piano_noise_folder(t, root, second_location, *lib.tones);
      scan_of_tone = &own_scans.emplace_back(instrument_samples::scan_instrument_samples(*folder, noise));
    }
    const auto& scanned = *scan_of_tone;
    // Each file counts once, also when a folder's sample map lists the same files again.
    auto add = [&](const fs::path& p, std::size_t slot) {
      if (seen.insert(&p).second) {
        paths.push_back(&p);
        early_slot.push_back(slot);
      }
    };
    for (std::size_t i = 0; i < scanned.size(); ++i) add(scanned[i].path, given ? i : kNotEarly);
    for (const auto& sub : sample_folders_with_map(*folder)) {
      const auto& listing = listings.emplace_back(vfs::load_filemap(sub));
      if (!listing.filemap) continue;
      for (const auto& e : listing.entries) add(e.path, kNotEarly);
    }
    if (!gap_fill_enabled) continue;
    if (discovery::is_satb_set(*folder) || (folder->has_parent_path() && discovery::is_satb_set(folder->parent_path()))) {
      continue;
    }
    // Regular samples: no special-sample marks.
    std::vector<const instrument_samples::ScannedSample*> regular;
    for (const auto& s : scanned) {
      if (!s.is_stab && !s.is_round_robin && !s.has_letter_suffix && !s.is_release && !s.is_numbered_release &&
          !s.is_pedal_down) {
        regular.push_back(&s);
      }
    }
    std::array<std::map<std::uint8_t, std::size_t>, 4> maps;
    const bool first_flag = tone::tone_flag_for_loading(t, *lib.tones);
    for (std::size_t i = 0; i < regular.size(); ++i) {
      if (regular[i]->layer && *regular[i]->layer < 4) maps[*regular[i]->layer][regular[i]->note] = i;
    }
    for (std::size_t i = 0; i < regular.size(); ++i) {
      const auto& s = *regular[i];
      if (!s.layer || *s.layer >= 4) continue;
      if (first_flag && *s.layer == 0) continue;
      for (std::size_t k = 0; k < 3; ++k) {
        if (k == *s.layer || (first_flag && k == 0)) continue;
        maps[k].try_emplace(s.note, i);
      }
    }
    for (std::size_t i = 0; i < regular.size(); ++i) {
      if (regular[i]->layer) continue;
      for (auto& m : maps) m.try_emplace(regular[i]->note, i);
    }
    std::array<std::vector<std::pair<std::uint8_t, std::size_t>>, 4> lists;
    for (std::size_t l = 0; l < 4; ++l) lists[l].assign(maps[l].begin(), maps[l].end());
    const auto renders = plan_gap_fill(lists, !has_fret_layer_folders(*folder));
    if (!renders.empty() && !regular.empty()) {
      GapShare share{renders.size(), {}};
      for (const auto* s : regular) share.paths.push_back(&s->path);
      gap_shares.push_back(std::move(share));
    }
  }
  // Every file is probed once, the files spread over a few threads; the figures below are sums,
  // so the order in which the probes finish does not matter.
  std::vector<const fs::path*> probe_list = paths;
  for (const auto& g : gap_shares) {
    for (const auto& p : g.paths) {
      if (seen.insert(p).second) {
        probe_list.push_back(p);
        early_slot.push_back(kNotEarly);
      }
    }
  }
  // The crew has been probing the handed-in scan meanwhile; it takes the other files now.
  if (!crew) crew.emplace(std::vector<const fs::path*>{}, usable_processors());
  std::vector<const fs::path*> rest;
  for (std::size_t i = 0; i < probe_list.size(); ++i) {
    if (early_slot[i] == kNotEarly) rest.push_back(probe_list[i]);
  }
  const auto [early_infos, rest_infos] = crew->finish(std::move(rest));
  std::vector<SampleFileInfo> infos;
  infos.reserve(probe_list.size());
  for (std::size_t i = 0, r = 0; i < probe_list.size(); ++i) {
    infos.push_back(early_slot[i] == kNotEarly ? rest_infos[r++] : early_infos[early_slot[i]]);
  }
  std::unordered_map<const fs::path*, const SampleFileInfo*, PathPtrHash, PathPtrEqual> info_of;
  if (!gap_shares.empty()) {
    info_of.reserve(probe_list.size());
    for (std::size_t i = 0; i < probe_list.size(); ++i) info_of.emplace(probe_list[i], &infos[i]);
  }
  for (const auto& g : gap_shares) {
    std::uint64_t sum = 0;
    for (const auto& p : g.paths) {
      const auto& info = *info_of.at(p);
      sum += info.frames * info.stored_channels;
    }
    rec.gap_bytes += g.renders * (sum / g.paths.size()) * 2;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& info = infos[i];
    rec.file_float_bytes += info.float_bytes;
    rates[info.sample_rate] += info.float_bytes;
  }
  rec.file_count = paths.size();
  rec.file_rates.assign(rates.begin(), rates.end());
  return rec;
}

}  // namespace

RamPolicy ram_policy_from_text(std::string_view text) {
  const std::string lower = core::to_ascii_lower(text);
  if (lower == "force") return RamPolicy::Force;
  if (lower == "off") return RamPolicy::Off;
  return RamPolicy::Auto;
}

std::string_view ram_policy_name(RamPolicy p) {
  switch (p) {
    case RamPolicy::Force: return "force";
    case RamPolicy::Off: return "off";
    default: return "auto";
  }
}

RamEstimate estimate_tone_ram(SampleLibrary& lib, const fs::path& root, Tone tone, const RamEnvironment& env,
                              const std::vector<instrument_samples::ScannedSample>* scanned) {
  const auto folder = library_entry::tone_folder_path(root, tone, *lib.tones);
  const FolderStamp stamp = stamp_of(folder);
  const std::uint64_t generation = vfs::pack_generation();
  std::optional<RamScanRecord> scan;
  bool gap_enabled = true;
  {
    std::shared_lock g(lib.lock);
    gap_enabled = lib.gap_fill_enabled;
    const auto it = lib.ram_scan_cache.find(tone);
    if (it != lib.ram_scan_cache.end() && it->second.pack_generation == generation &&
        it->second.folder_present == stamp.present && (!stamp.present || it->second.folder_mtime_ns == stamp.mtime_ns)) {
      scan = it->second;
    }
  }
  if (!scan) {
    scan = scan_tone(lib, root, tone, gap_enabled, scanned, env.second_location_now());
    scan->pack_generation = generation;
    scan->folder_present = stamp.present;
    scan->folder_mtime_ns = stamp.mtime_ns;
    std::unique_lock g(lib.lock);
    lib.ram_scan_cache[tone] = *scan;
  }
  return decide_ram_plan(scan->file_rates, scan->file_float_bytes, scan->gap_bytes, scan->file_count, env.memory(),
                         env.device_rate(), env.policy);
}

RamEstimate decide_ram_plan(std::vector<std::pair<std::uint32_t, std::uint64_t>> file_rates, std::uint64_t file_bytes,
                            std::uint64_t gap_bytes, std::uint64_t file_count, platform::MemoryStatus mem,
                            std::uint32_t device_rate, RamPolicy policy) {
  RamEstimate e;
  e.file_rates = std::move(file_rates);
  e.file_count = file_count;
  e.gap_bytes = gap_bytes;
  e.bytes_native_f32 = file_bytes + gap_bytes;
  e.total_ram_bytes = mem.total_bytes;
  e.available_ram_bytes = mem.available_bytes;
  e.device_rate = device_rate;
  auto convert = [&] {
    e.downsample_to = e.device_rate;
    e.store_i16 = true;
    e.bytes_after = converted_bytes(e.file_rates, e.gap_bytes, e.device_rate);
    e.needs_confirm = e.bytes_after > kConfirmThreshold;
  };
  e.bytes_after = e.bytes_native_f32;
  switch (policy) {
    case RamPolicy::Off: break;
    case RamPolicy::Force:
      if (e.device_rate != 0) convert();
      break;
    case RamPolicy::Auto:
      if (e.bytes_native_f32 > kAutoNativeThreshold && e.total_ram_bytes != 0 &&
          e.available_ram_bytes < kAutoAvailableLimit && e.device_rate != 0) {
        convert();
      }
      break;
  }
  return e;
}

DecodeOptions decode_options_for_tone(SampleLibrary& lib, const fs::path& root, Tone tone, const RamEnvironment& env,
                                      const std::vector<instrument_samples::ScannedSample>* scanned) {
  {
    std::shared_lock g(lib.lock);
    if (auto it = lib.decode_plans.find(tone); it != lib.decode_plans.end()) return it->second;
  }
  const RamEstimate e = estimate_tone_ram(lib, root, tone, env, scanned);
  if (e.file_count > 0) {
    const std::uint32_t target = e.downsample_to.value_or(e.device_rate);
    bool above = false;
    if (e.downsample_to) {
      for (const auto& [rate, _] : e.file_rates) above = above || rate > *e.downsample_to;
    }
    const char* suffix = env.policy == RamPolicy::Force ? " [VELMORA_RAM_POLICY=force]"
                         : env.policy == RamPolicy::Off ? " [VELMORA_RAM_POLICY=off]"
                                                        : "";
    core::log::info(kRamTarget,
                    "[ram] {}: native {:.0f} MB over {} files, available {:.1f} GB of {:.1f} GB → downsample to {}: {}, "
                    "i16: {}, confirm: {}{}",
                    tone::tone_debug_name(tone), static_cast<double>(e.bytes_native_f32) / 1048576.0, e.file_count,
                    static_cast<double>(e.available_ram_bytes) / 1073741824.0,
                    static_cast<double>(e.total_ram_bytes) / 1073741824.0, target, above ? "yes" : "no",
                    e.store_i16 ? "yes" : "no", e.needs_confirm ? "yes" : "no", suffix);
  }
  const DecodeOptions plan{e.downsample_to, e.store_i16, e.bytes_after, e.needs_confirm};
  const auto partner = tone::tone_pair_partner(tone, *lib.tones);
  std::unique_lock g(lib.lock);
  const auto [it, inserted] = lib.decode_plans.try_emplace(tone, plan);
  if (partner) lib.decode_plans.try_emplace(*partner, plan);
  return it->second;
}

nlohmann::ordered_json ser_file_rates(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& file_rates) {
  nlohmann::ordered_json rates = nlohmann::ordered_json::array();
  for (const auto& [rate, bytes] : file_rates) {
    nlohmann::ordered_json entry;
    entry["rate"] = rate;
    entry["bytes"] = bytes;
    rates.push_back(std::move(entry));
  }
  return rates;
}

nlohmann::json ser_downsample_to(const std::optional<std::uint32_t>& downsample_to) {
  return downsample_to ? nlohmann::json(*downsample_to) : nlohmann::json();
}

nlohmann::json ser_ram_policy_mode(RamPolicy policy) { return nlohmann::json(ram_policy_name(policy)); }

namespace {

// The payload's members in their documented order; the confirmation payload leads with "tone" and
// takes the plan's figures in place of the estimate's.
nlohmann::ordered_json ram_payload(std::optional<std::uint32_t> tone, const RamEstimate& e, std::uint64_t bytes_after,
                                   const std::optional<std::uint32_t>& downsample_to, bool store_i16, bool needs_confirm,
                                   RamPolicy policy) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (tone) j["tone"] = *tone;
  j["bytesNativeF32"] = e.bytes_native_f32;
  j["bytesAfter"] = bytes_after;
  j["fileCount"] = e.file_count;
  j["fileRates"] = ser_file_rates(e.file_rates);
  j["downsampleTo"] = ser_downsample_to(downsample_to);
  j["storeI16"] = store_i16;
  j["needsConfirm"] = needs_confirm;
  j["totalRamBytes"] = e.total_ram_bytes;
  j["availableRamBytes"] = e.available_ram_bytes;
  j["deviceRate"] = e.device_rate;
  j["mode"] = ser_ram_policy_mode(policy);
  return j;
}

}  // namespace

nlohmann::ordered_json ram_estimate_json(const RamEstimate& e, RamPolicy policy) {
  return ram_payload(std::nullopt, e, e.bytes_after, e.downsample_to, e.store_i16, e.needs_confirm, policy);
}

nlohmann::ordered_json ram_confirm_payload(Tone tone, const RamEstimate& e, const DecodeOptions& plan, RamPolicy policy) {
  return ram_payload(tone_code_for_payload(tone), e, plan.bytes_after, plan.downsample_to, plan.store_i16,
                     plan.needs_confirm, policy);
}

bool announce_ram_confirm(SampleLibrary& lib, const fs::path& root, Tone tone, const DecodeOptions& plan, bool emit,
                          const RamEnvironment& env) {
  if (!plan.needs_confirm) return false;
  bool already = false;
  {
    std::unique_lock g(lib.lock);
    if (lib.approved_tones.count(tone)) return false;
    if (!emit) return true;
    already = !lib.confirm_pending.insert(tone).second;
  }
  const auto mem = env.memory();
  core::log::info(kRamTarget,
                  "[ram] {}: load needs confirmation ({:.1f} GB after conversion, {:.1f} GB available) — waiting for "
                  "approval",
                  tone::tone_debug_name(tone), static_cast<double>(plan.bytes_after) / 1073741824.0,
                  static_cast<double>(mem.available_bytes) / 1073741824.0);
  if (already) return true;
  const RamEstimate fresh = estimate_tone_ram(lib, root, tone, env);
  if (env.events) {
    (void)env.events->emit_ordered("instrument-ram-confirm", ram_confirm_payload(tone, fresh, plan, env.policy));
  }
  return true;
}

}  // namespace velmora::sample_loader::loading
