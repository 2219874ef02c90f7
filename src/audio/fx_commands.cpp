/*
 * Answers the effect panel's commands with JSON values or error texts. Work on the chain happens
 * under the lock of the shared state, and setters for routes, gains, bypass and calibration end
 * the idle state within the same locked section. Impulse files are checked and decoded without
 * that lock, then the finished source is handed to the effect host. The meter read does not wait
 * for the lock and falls back on a process-wide copy of its last full result. The asset lookups
 * touch no shared state: they list a folder and compare file names.
 */
#include "audio/fx_commands.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "audio/audio_engine.hpp"
#include "core/text.hpp"
#include "fx/param_dispatch.hpp"
#include "nam_inference/dispatcher.hpp"
#include "nam_inference/model_files.hpp"
#include "platform/decode.hpp"
#include "vfs/access.hpp"
#include "vfs/stream.hpp"

namespace velmora::audio::fx_host {
namespace {

using Lock = std::unique_lock<std::mutex>;

// JSON has no NaN or infinity, so such a value becomes null and its neighbours in an array keep
// their positions.
Json num(float v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Runs a change under the lock and ends the idle state.
template <class F>
void change(fx::FxShared& s, F&& f) {
  // One lock covers both the change and the end of the idle state, so another holder never sees
  // the new setting with the old idle state. The mutex is not recursive: `f` must not lock it
  // again.
  Lock lock(s.mutex);
  f(*s.chain);
  s.chain->idle.clear();
}

// Guards the snapshot below and is separate from the chain's mutex, so a reader that failed to get
// the chain can still fetch the last meters.
std::mutex& snapshot_mutex() {
  static std::mutex m;
  return m;
}
// Empty until the first full meter read. There is one for the process, not one per `FxShared`, and
// it is only to be touched with `snapshot_mutex` held.
std::optional<std::vector<float>>& last_meter_snapshot() {
  static std::optional<std::vector<float>> v;
  return v;
}

// The extension of a file name: the text after its last dot, a leading dot not counting.
std::optional<std::string> extension_of(const std::string& name) {
  // "hall.v2.wav" gives "wav" and ".wav" gives none, while "hall." gives an empty extension rather
  // than none.
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// The wanted extensions are written without a dot. Case is ignored for ASCII letters, so
// "Brit.WAV" matches "wav"; an empty list matches nothing.
bool extension_matches(const std::string& name, const std::vector<std::string>& extensions) {
  auto ext = extension_of(name);
  if (!ext) return false;
  const std::string e = core::to_ascii_lower(*ext);
  for (const auto& want : extensions)
    if (core::to_ascii_lower(want) == e) return true;
  return false;
}

// Where one kind of asset lives and which extensions count as that kind; the order of the
// extensions gives no preference.
struct AssetKind {
  std::filesystem::path folder;
  std::vector<std::string> extensions;
};

// `kind` is only compared with fixed words and never becomes part of a path. An unknown kind and a
// missing root both give none, which the callers answer as null.
std::optional<AssetKind> asset_kind(const std::optional<std::filesystem::path>& app_data, const std::string& kind) {
  if (!app_data) return std::nullopt;
  if (kind == "nam") return AssetKind{*app_data / "amps", {"nam", "namb"}};
  if (kind == "cab") return AssetKind{*app_data / "audio/IR" / "cab", {"wav"}};
  if (kind == "rev") return AssetKind{*app_data / "audio/IR" / "rev", {"wav"}};
  return std::nullopt;
}

// A loose file must be a regular file (links followed) and a pack member must exist, both within
// the size cap, before anything reads them.
core::Result<void> check_effect_file(const std::filesystem::path& path) {
  const vfs::VfsTarget t = vfs::vfs_resolve(path);
  if (t.on_disk()) {
    std::error_code ec;
    // Taking the error code keeps a failed lookup an error text instead of an exception. The type
    // is tested before the size because a folder or a pipe has no meaningful file size.
    const auto st = std::filesystem::status(path, ec);
    if (ec) return core::err(ec.message());
    if (!std::filesystem::is_regular_file(st)) return core::err(fmt::format("{} is not a regular file", path.string()));
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return core::err(ec.message());
    // The cap itself is still allowed: 256 << 20 is 268435456 bytes, and a file of exactly that
    // size passes.
    if (size > kMaxEffectFileBytes)
      return core::err(fmt::format("{} is larger than {} bytes", path.string(), kMaxEffectFileBytes));
    return {};
  }
  if (t.in_pack()) {
    auto len = vfs::vfs_file_len(path);
    if (!len) return core::err(len.error());
    if (*len > kMaxEffectFileBytes)
      return core::err(fmt::format("{} is larger than {} bytes", path.string(), kMaxEffectFileBytes));
  }
  return {};  // not found: the opener gives its own error
}

// Copies the rate and lets go of the lock on return, so the slow file work that follows does not
// hold up the audio thread.
float chain_rate(fx::FxShared& s) {
  Lock lock(s.mutex);
  return s.chain->sample_rate;
}

std::uint32_t rounded(float rate) {
  // Written as a negated comparison so that NaN also ends here and gives 0, together with zero and
  // negative rates.
  if (!(rate > 0.0f)) return 0;
  // As a float this limit is 4294967296, so anything from there up saturates before the conversion
  // could overflow. The next smaller float, 4294967040, still fits.
  if (rate >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(std::lround(rate));
}

}  // namespace

// ---- routing, bypass, parameters, analysis ------------------------------------------------------

Json fx_get_routes(fx::FxShared& s) {
  Lock lock(s.mutex);
  return Json(std::vector<int>(s.routes.begin(), s.routes.end()));
}

core::Result<Json> fx_set_route(fx::FxShared& s, std::uint64_t stream, std::uint8_t route) {
  // Streams are 0 to 3 and routes 0 to 2. The check comes before the lock, so a refused call
  // leaves routes and idle state untouched.
  if (stream >= 4 || route >= 3) return core::err(fmt::format("invalid fx route {} for stream {}", route, stream));
  Lock lock(s.mutex);
  s.routes[stream] = route;
  s.chain->idle.clear();
  return Json(nullptr);
}

Json fx_get_stream_gains(fx::FxShared& s) {
  Lock lock(s.mutex);
  Json out = Json::array();
  for (float g : s.stream_gain_db) out.push_back(num(g));
  return out;
}

core::Result<Json> fx_set_stream_gain(fx::FxShared& s, std::uint64_t stream, float db) {
  // Clamping would let NaN through and turn an infinity into 24 dB unnoticed, so both are refused.
  // A finite gain out of range is accepted and limited: 30 becomes 24.
  if (stream >= 4 || !std::isfinite(db)) return core::err(fmt::format("invalid fx stream gain {} for stream {}", db, stream));
  Lock lock(s.mutex);
  s.stream_gain_db[stream] = std::clamp(db, -24.0f, 24.0f);
  s.chain->idle.clear();
  return Json(nullptr);
}

Json fx_get_stream_meters() {
  Json out = Json::array();
  // The exchange reads and zeroes in one atomic step, so a peak raised in between is not lost. The
  // meters hold the bits of a float, and zero bits are 0.0f. Each peak reaches one caller only, so
  // two pollers would take values from each other.
  for (auto& m : stream_peak_meters()) out.push_back(num(std::bit_cast<float>(m.exchange(0))));
  return out;
}

Json fx_get_bypass_states(fx::FxShared& s) {
  Lock lock(s.mutex);
  return Json(std::vector<bool>(s.chain->bypass.begin(), s.chain->bypass.end()));
}

Json fx_set_bypass(fx::FxShared& s, std::uint64_t module, bool bypassed) {
  // Modules are numbered 0 to 11. Any other number is ignored and answered with null like a
  // success, unlike a bad route, which is an error.
  if (module > 11) return nullptr;
  change(s, [&](fx::FxChain& c) { fx::set_bypass(c, module, bypassed); });
  return nullptr;
}

Json fx_set_param(fx::FxShared& s, const std::string& module, const std::string& param, float value) {
  fx::dispatch_fx_param(s, module, param, value);
  return nullptr;
}

Json fx_set_spectrum_enabled(fx::FxShared& s, bool on) {
  // Both analysers switch under one lock, so they do not disagree between blocks. The idle state
  // stays as it is because this changes the analysis and not the sound.
  Lock lock(s.mutex);
  s.chain->spectrum_post.set_enabled(on);
  s.chain->spectrum_pre.set_enabled(on);
  return nullptr;
}

Json fx_set_spectrum_smoothing(fx::FxShared& s, bool on) {
  Lock lock(s.mutex);
  s.chain->spectrum_post.set_smoothing(on);
  s.chain->spectrum_pre.set_smoothing(on);
  return nullptr;
}

Json fx_get_spectrum(fx::FxShared& s) {
  auto arrays = fx::fx_get_spectrum(s);
  // Null stands for the whole spectrum when the host gives none; a single value that is not finite
  // becomes null inside its own array.
  if (!arrays) return nullptr;
  Json out = Json::array();
  for (const auto& a : *arrays) {
    Json v = Json::array();
    for (float x : a) v.push_back(num(x));
    out.push_back(std::move(v));
  }
  return out;
}

Json fx_get_lufs_short(fx::FxShared& s) {
  auto v = fx::fx_get_lufs_short(s);
  return v ? num(*v) : Json(nullptr);
}

// ---- meters and calibration -------------------------------------------------------------------

std::vector<float> fx_meter_vector(fx::FxShared& s) {
  // Taken before the lock is tried, so an output clip is reported even when the chain is busy. The
  // exchange also clears it, so each clip shows in one vector.
  const float clip = output_clip_flag().exchange(false) ? 1.0f : 0.0f;
  Lock lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    std::lock_guard snap(snapshot_mutex());
    std::vector<float> v(kMeterValues, 0.0f);
    // Before the first full read there is no snapshot and the zeros stay. The snapshot's own clip
    // entries are zero, so entry 84 is filled from the flag just read.
    if (last_meter_snapshot() && last_meter_snapshot()->size() == kMeterValues) v = *last_meter_snapshot();
    v[84] = clip;
    return v;
  }
  fx::FxChain& c = *s.chain;
  std::vector<float> v(kMeterValues, 0.0f);
  // Read and cleared under the same lock, so no clip is lost between the two steps and none is
  // shown again by the next read.
  const std::uint16_t clips = c.clip_flags;
  c.clip_flags = 0;
  // Each module owns one slot in every group. Module 3 writes entries 6 and 7 for its peaks, 36
  // for the hold, 48 and 60 for its level and 75 for the clip. The groups are spaced for twelve
  // modules: a thirteenth would write its input peak into entry 24, which belongs to the
  // compressor.
  for (std::size_t m = 0; m < fx::kModules; ++m) {
    v[2 * m] = c.peak_in[m];
    v[2 * m + 1] = c.peak_out[m];
    v[33 + m] = c.peak_hold[m];
    v[45 + m] = c.level[m].peak;
    // The lower bound keeps a mean square that rounding made slightly negative from becoming NaN.
    v[57 + m] = std::sqrt(std::max(c.level[m].mean_square, 0.0f));
    v[72 + m] = (clips >> m) & 1u ? 1.0f : 0.0f;
  }
  // The first compressor kind fills 24 and 25, the others fill 26 and 27 with the two values in
  // swapped order. The pair not in use stays 0.
  const auto [a, b] = c.comp.meters();
  if (c.comp.kind.index() == 0) {
    v[24] = a;
    v[25] = b;
  } else {
    v[26] = b;  // vintage
    v[27] = a;  // digital
  }
  for (std::size_t i = 0; i < 3; ++i) {
    v[28 + i] = c.ott.bands[i].reduction_meter;
    v[69 + i] = c.ott.bands[i].lift_meter;
  }
  // Entries 31 and 32 (automatic gains of modules 0 and 8) stay 0: this chain has none.
  lock.unlock();
  // The chain is already unlocked here, so the copy and its allocation do not delay the audio
  // thread, and the two mutexes are not held at the same time.
  std::vector<float> snap = v;
  // Clears the twelve module clips and the output clip, entries 72 to 84. Otherwise a later read
  // that finds the chain busy would show the same clips again.
  std::fill(snap.begin() + 72, snap.end(), 0.0f);
  {
    std::lock_guard g(snapshot_mutex());
    last_meter_snapshot() = std::move(snap);
  }
  v[84] = clip;
  return v;
}

Json fx_get_meters(fx::FxShared& s) {
  Json out = Json::array();
  for (float x : fx_meter_vector(s)) out.push_back(num(x));
  return out;
}

Json fx_get_module_output_gain_db(fx::FxShared& s, std::uint64_t module) {
  Lock lock(s.mutex, std::try_to_lock);
  // Null means the chain is busy now; an unknown module answers 0 instead.
  if (!lock.owns_lock()) return nullptr;
  if (module > 11) return 0;
  const float g = s.chain->out_gain[module];
  // The threshold keeps the logarithm away from zero, where it would be minus infinity; gains that
  // small answer -24. A gain of 0.5 gives about -6 dB.
  return num(g > 1e-6f ? 20.0f * std::log10(g) : -24.0f);
}

// This command and the four after it forward the module number inside `change`, so each one ends
// the idle state and answers null whatever the chain did with the number.
Json fx_calibrate_module(fx::FxShared& s, std::uint64_t m) {
  change(s, [m](fx::FxChain& c) { fx::module_calibrate(c, m); });
  return nullptr;
}
Json fx_clip_compensate(fx::FxShared& s, std::uint64_t m) {
  change(s, [m](fx::FxChain& c) { fx::clip_compensate(c, m); });
  return nullptr;
}
Json fx_start_gain_capture(fx::FxShared& s, std::uint64_t m) {
  change(s, [m](fx::FxChain& c) { fx::gain_capture_start(c, m); });
  return nullptr;
}
Json fx_stop_gain_capture(fx::FxShared& s, std::uint64_t m) {
  change(s, [m](fx::FxChain& c) { fx::gain_capture_stop(c, m); });
  return nullptr;
}
Json fx_cancel_gain_capture(fx::FxShared& s, std::uint64_t m) {
  change(s, [m](fx::FxChain& c) { fx::gain_capture_cancel(c, m); });
  return nullptr;
}

// ---- impulses, amp models, assets --------------------------------------------------------------

core::Result<fx::IrSource> load_ir_file(const std::filesystem::path& path, double keep_seconds) {
  // Must come before the open: opening a pipe for reading can block until someone writes to it.
  if (auto ok = check_effect_file(path); !ok) return core::err(ok.error());
  auto stream = vfs::open_vfs_reader(path);
  if (!stream) return core::err(stream.error());
  const std::string name = path.filename().string();
  std::string ext = extension_of(name).value_or("");
  platform::decode::DecodeOptions opts;
  opts.max_channels = 2;
  // Rounded up to whole seconds plus one to spare: a cabinet's 0.085 s decodes up to 2 s and a
  // reverb's 3 s up to 4. The exact cut to length comes later.
  opts.stop_after_seconds = static_cast<std::uint32_t>(std::ceil(std::max(keep_seconds, 0.0))) + 1;
  auto pcm = platform::decode::decode_stream(**stream, ext, opts);
  // Recognised by its exact text, so a change of wording in the decoder would turn empty files
  // into errors.
  if (!pcm && pcm.error() == "no samples decoded") {
    // A file without frames loads as an empty impulse: the stage then holds nothing.
    fx::IrSource empty;
    empty.sample_rate = 44100;
    empty.name = fx::file_name_of(path.string());
    return empty;
  }
  if (!pcm) return core::err(pcm.error() == "no audio track" ? std::string("No audio track") : pcm.error());
  fx::IrSource src;
  src.sample_rate = pcm->sample_rate ? pcm->sample_rate : 44100;
  src.name = fx::file_name_of(path.string());
  if (!pcm->planes.empty()) {
    const auto& l = pcm->planes[0];
    // A mono file uses its one plane for both sides. The loop runs over the left plane, so the
    // right one must be at least as long.
    const auto& r = pcm->planes.size() > 1 ? pcm->planes[1] : pcm->planes[0];
    src.frames.resize(2 * l.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
      src.frames[2 * i] = l[i];
      src.frames[2 * i + 1] = r[i];
    }
  }
  return src;
}

core::Result<Json> fx_load_ir(fx::FxShared& s, const std::string& path) {
  // 4096 frames at 48000 Hz, about 85 ms, written as a time because the file may have another
  // rate.
  auto src = load_ir_file(path, 4096.0 / 48000.0);
  if (!src) return core::err(src.error());
  src->name = fx::file_name_of(path);
  return Json(fx::fx_set_cab_source(s, std::move(*src)));
}

Json fx_unload_ir(fx::FxShared& s) {
  fx::fx_unload_ir(s);
  return nullptr;
}

core::Result<Json> fx_load_reverb_ir(fx::FxShared& s, const std::string& path) {
  // Used only to work out the length in the answer; the source itself is handed over with the
  // file's own rate.
  const std::uint32_t rate = rounded(chain_rate(s));
  auto src = load_ir_file(path, 3.0);
  if (!src) return core::err(src.error());
  src->name = fx::file_name_of(path);
  // The length the slot keeps, for the answer (also when the reverb is algorithmic and nothing
  // is built).
  const std::size_t frames =
      fx::prepare_ir_channels(src->frames, src->sample_rate, rate, fx::reverb_max_frames(rate)).left.size();
  // Copied before the source is moved away, since the answer still needs it.
  const std::string name = src->name;
  fx::fx_set_reverb_source(s, std::move(*src));
  // 144000 frames at 48000 Hz give 3000 ms. A chain without a usable rate has rate 0 and answers 0
  // ms instead of dividing by it.
  const double ms = rate ? double(frames) / (double(rate) / 1000.0) : 0.0;
  return Json(fmt::format("{} ({} samples, {:.0f} ms)", name, frames, ms));
}

Json fx_unload_reverb_ir(fx::FxShared& s) {
  fx::fx_unload_reverb_ir(s);
  return nullptr;
}

Json fx_get_reverb_ir_info(fx::FxShared& s) {
  auto info = fx::fx_get_reverb_ir_info(s);
  if (!info) return nullptr;
  return Json::array({info->first, num(info->second)});
}

core::Result<Json> fx_load_nam(fx::FxShared& s, const std::string& path,
                               const std::optional<std::filesystem::path>& app_data) {
  if (auto ok = check_effect_file(path); !ok) return core::err(ok.error());
  std::optional<std::string> cab;
  // Only the path is built here, without looking whether the file exists; without a resource root
  // no cabinet is passed at all.
  if (app_data) cab = (*app_data / "audio/IR/cab" / "12inch.wav").string();
  auto r = fx::fx_load_nam(s, path, cab);
  if (!r) return core::err(r.error());
  return Json(*r);
}

Json fx_unload_nam(fx::FxShared& s) {
  fx::fx_unload_nam(s);
  return nullptr;
}

Json fx_get_nam_output_gain_db(fx::FxShared& s) {
  auto v = fx::fx_get_nam_output_gain_db(s);
  return v ? num(*v) : Json(nullptr);
}

std::optional<std::string> default_fx_asset_path(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& extensions) {
  if (!vfs::vfs_is_dir(folder)) return std::nullopt;
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& e : *entries)
    if (extension_matches(e.path.filename().string(), extensions)) paths.push_back(core::utf8_lossy(e.path.string()));
  if (paths.empty()) return std::nullopt;
  // Picks the smallest path, so the choice does not depend on the order of the listing. Bytes are
  // compared, so capitals come first: "Brit.wav" before "american.wav".
  return *std::min_element(paths.begin(), paths.end());
}

Json fx_resolve_asset(const std::optional<std::filesystem::path>& app_data, const std::string& kind,
                      const std::string& name) {
  auto k = asset_kind(app_data, kind);
  if (!k) return nullptr;
  // The folder is listed and `name` only compared, never joined to a path, so "../rev/aaa" finds
  // nothing.
  auto entries = vfs::vfs_read_dir(k->folder);
  if (!entries) return nullptr;
  const std::string want = core::to_lower(name);
  for (const auto& e : *entries) {
    const std::string file = e.path.filename().string();
    if (!extension_matches(file, k->extensions)) continue;
    // The extension matched, so there is a dot and it is not the first character: the stem is
    // never empty.
    const std::string stem = file.substr(0, file.find_last_of('.'));
    if (core::to_lower(stem) == want) return e.path.string();
  }
  return nullptr;
}

Json fx_default_reverb_ir_path(const std::optional<std::filesystem::path>& app_data) {
  auto k = asset_kind(app_data, "rev");
  if (!k) return nullptr;
  // The preferred hall must match in exact case. Otherwise, or when the folder cannot be listed
  // here, the first file in byte order is taken.
  if (auto entries = vfs::vfs_read_dir(k->folder))
    for (const auto& e : *entries)
      if (e.path.filename().string() == "oldhall_long.wav") return e.path.string();
  auto p = default_fx_asset_path(k->folder, k->extensions);
  return p ? Json(*p) : Json(nullptr);
}

Json fx_default_cab_ir_path(const std::optional<std::filesystem::path>& app_data) {
  auto k = asset_kind(app_data, "cab");
  if (!k) return nullptr;
  auto p = default_fx_asset_path(k->folder, k->extensions);
  return p ? Json(*p) : Json(nullptr);
}

Json fx_default_nam_path(const std::optional<std::filesystem::path>& app_data) {
  auto k = asset_kind(app_data, "nam");
  if (!k) return nullptr;
  // When a model has both forms, "x.nam" is chosen, since it sorts before the longer "x.namb".
  auto p = default_fx_asset_path(k->folder, k->extensions);
  return p ? Json(*p) : Json(nullptr);
}

Json fx_adjacent_path(const std::string& current, const std::vector<std::string>& extensions, std::int32_t delta) {
  const std::filesystem::path cur(current);
  // A bare file name gives no folder to list, so there is nothing to step through.
  if (!cur.has_parent_path()) return nullptr;
  std::vector<std::string> paths;
  if (auto entries = vfs::vfs_read_dir(cur.parent_path())) {
    for (const auto& e : *entries) {
      const std::string p = e.path.string();
      // Paths that are not valid UTF-8 are left out because the JSON library throws when it writes
      // such text.
      if (extension_matches(e.path.filename().string(), extensions) && core::is_valid_utf8(p)) paths.push_back(p);
    }
  }
  if (paths.empty()) return nullptr;
  std::sort(paths.begin(), paths.end());
  // One step per amp model: the forms of one model (a .nam and the .namb written from it, under
  // one name) are one entry, shown by the form that sorts first (the one the default and the
  // preset lookup pick). Files of one name that hold different models stay entries of their own.
  const auto stem_of = [](const std::string& p) { return p.substr(0, p.find_last_of('.')); };
  const std::vector<std::string> model_forms = {"nam", "namb"};
  std::map<std::string, std::optional<nam_inference::NamModelData>> models;  // read once per call
  // A failed read is stored too, so no file is read twice in a call. The returned reference stays
  // valid while others are added, as a map does not move its elements; `same_model` relies on that
  // when it holds two at once.
  const auto model_of = [&models](const std::string& p) -> const std::optional<nam_inference::NamModelData>& {
    auto it = models.find(p);
    if (it == models.end()) {
      auto data = nam_inference::read_nam_model_data(p);
      it = models.emplace(p, data ? std::optional(std::move(*data)) : std::nullopt).first;
    }
    return it->second;
  };
  const auto same_model = [&](const std::string& a, const std::string& b) {
    // The cheap name tests come first, so model files are read only when two of them share a stem.
    if (stem_of(a) != stem_of(b)) return false;
    if (!extension_matches(std::filesystem::path(a).filename().string(), model_forms) ||
        !extension_matches(std::filesystem::path(b).filename().string(), model_forms)) {
      return false;
    }
    const auto& ma = model_of(a);
    const auto& mb = model_of(b);
    // A file that cannot be read equals nothing and stays an entry of its own.
    return ma && mb && nam_inference::same_network(*ma, *mb);
  };
  std::vector<std::string> entries;           // the first form of each model
  std::vector<std::size_t> entry_of(paths.size());
  for (std::size_t j = 0; j < paths.size(); ++j) {
    // One past the end means no match yet. It is also the index the path gets if it is added
    // below, so `entry_of` is right either way: a.nam, a.namb of the same model and b.nam give 0,
    // 0, 1.
    std::size_t e = entries.size();
    // Forms of one name sort next to each other only when no other name lies between them
    // ("a.nam", "a.nam.bak.nam", "a.namb"), so every earlier entry of the name is tried.
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (same_model(entries[k], paths[j])) {
        e = k;
        break;
      }
    }
    if (e == entries.size()) entries.push_back(paths[j]);
    entry_of[j] = e;
  }
  const auto listed = std::find(paths.begin(), paths.end(), current);
  // A current path that is not in the list counts as standing on the first entry, so a step of 1
  // gives the second entry and a step of 0 the first.
  const std::int64_t i = listed != paths.end() ? static_cast<std::int64_t>(entry_of[listed - paths.begin()]) : 0;
  const auto count = static_cast<std::int64_t>(entries.size());
  // Computed in 64 bits, so even the smallest 32-bit step cannot overflow. The remainder keeps the
  // sign of the dividend, hence the correction: from entry 0 of 3, a step of -1 gives -1 and then
  // 2. `count` is at least 1 because `paths` is not empty.
  std::int64_t k = (i + static_cast<std::int64_t>(delta)) % count;
  if (k < 0) k += count;
  // Landing on the model of the current file answers the current file, whichever form it is.
  if (listed != paths.end() && k == i) return current;
  return entries[static_cast<std::size_t>(k)];
}

}  // namespace velmora::audio::fx_host
