/*
 * Measures how loud and how bright or plucked an instrument folder sounds, and stores the results
 * in its instrument.json. Both measurements pick reference samples by note, decode a short mono
 * excerpt and write through edit_sidecar. Loudness uses the middle reference alone and also passes
 * the gain to the in-memory tone table. Timbre averages the features of up to four references
 * before scoring them. Its stored version number is what timbre_needs_measuring looks for, and
 * timbre_job workers share one locked folder list.
 */
#include "sample_loader/loading/loudness_timbre.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "platform/decode.hpp"
#include "platform/fft.hpp"
#include "sample_names/sample_names.hpp"
#include "sample_loader/sidecar.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"
#include "vfs/stream.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
namespace {

// Also the shortest excerpt timbre_features accepts. A real transform of this size gives 2049
// bins, the last one, 2048, at half the sample rate.
constexpr std::size_t kFftSize = 4096;
constexpr std::uint64_t kSidecarCap = 4u << 20;

// The empty check matters because all_of is true for an empty range.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends to both lists without clearing them, so calls for several sub-folders add up. A folder
// that can't be listed adds nothing.
void list_primary(const fs::path& folder, std::vector<ReferenceCandidate>& dyn1, std::vector<ReferenceCandidate>& all) {
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_file || !sample_names::is_audio_file(e.path)) continue;
    // filename() returns a temporary, so the text is copied to keep the views below valid.
    const std::string name = e.path.filename().native();
    const std::string_view stem = sample_names::file_stem(name);
    const auto us = stem.find('_');
    if (us == std::string_view::npos) continue;
    const auto note = sample_names::primary_note_field(stem);
    if (!note) continue;
    const std::string_view rest = stem.substr(us + 1);
    // Only the part after the first underscore is searched: "060_C_rel1" leaves "C_rel1", which
    // contains "_rel" and is skipped.
    if (rest.find("_rel") != std::string_view::npos || rest.find("_stab") != std::string_view::npos) continue;
    all.push_back({*note, e.path});
    if (rest.find("dyn1") != std::string_view::npos) dyn1.push_back({*note, e.path});
  }
}

// The scale is the inverse of the step kept: 12.34 with scale 10 becomes 123.4, then 123, then
// 12.3.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

// JSON has no form for NaN or infinity, so those become null.
nlohmann::json rounded(float v, double scale) {
  if (!std::isfinite(v)) return nullptr;
  return round_to(static_cast<double>(v), scale);
}

/// Read-modify-write of instrument.json under the process-wide sidecar lock.
template <typename Change>
core::Result<void> edit_sidecar(const fs::path& folder, Change&& change) {
  const fs::path path = folder / "instrument.json";
  // Held until the function returns, so the read, the change and the write form one step and a
  // gain edit can't overwrite a timbre edit made in between.
  sidecar::InstrumentJsonLock g(path);
  auto text = core::read_file_capped(path, kSidecarCap);
  if (!text) return core::err(fmt::format("read {}: {}", vfs::quoted_form(path), text.error()));
  auto parsed = core::json::parse(*text);
  if (!parsed) return core::err(fmt::format("parse {}: {}", vfs::quoted_form(path), parsed.error()));
  nlohmann::json doc = std::move(*parsed);
  // Checked before the change runs, since the callbacks look up and assign keys, which an array or
  // a plain value doesn't support.
  if (!doc.is_object()) return core::err(fmt::format("{} is not a JSON object", vfs::quoted_form(path)));
  // The callback may leave the document as it is; the file is written back either way.
  change(doc);
  if (auto w = core::write_file_atomically(path, core::json::write(doc, core::json::kPrettyFile)); !w) {
    return core::err(fmt::format("write {}: {}", vfs::quoted_form(path), w.error()));
  }
  return {};
}

}  // namespace

std::vector<ReferenceCandidate> collect_reference_candidates(const fs::path& folder) {
  std::vector<ReferenceCandidate> dyn1, all;
  list_primary(folder, dyn1, all);
  // Sub-folders count only when the folder itself has no usable sample, and only one level down.
  // Symlinked ones are skipped.
  if (dyn1.empty() && all.empty()) {
    if (auto entries = vfs::vfs_read_dir(folder)) {
      for (const auto& e : *entries) {
        if (e.is_dir && !e.is_symlink && all_digits(e.path.filename().string())) list_primary(e.path, dyn1, all);
      }
    }
  }
  auto chosen = !dyn1.empty() ? dyn1 : all;
  // Callers choose by position, so the order must follow the note. The stable sort keeps files of
  // equal note in the order they were listed.
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.note < b.note; });
  return chosen;
}

core::Result<AudioExcerpt> probe_audio_file(const fs::path& path, std::uint32_t ms) {
  auto stream = vfs::open_vfs_reader(path);
  if (!stream) return core::err(fmt::format("open {}", vfs::quoted_form(path)));
  // Drops the leading dot, so ".wav" is passed on as "wav".
  const std::string ext = path.extension().native().size() > 1 ? path.extension().native().substr(1) : "";
  platform::decode::DecodeOptions o;
  o.max_channels = 2;
  auto pcm = platform::decode::decode_stream(**stream, ext, o);
  if (!pcm) {
    if (pcm.error() == "no audio track") return core::err("no audio track");
    if (pcm.error() == "no sample rate") return core::err("missing sample rate");
    // A file without samples is a success with an empty excerpt and rate 0. measure_loudness_gain
    // then finds it too short, and timbre_features returns nothing.
    if (pcm.error() == "no samples decoded") return AudioExcerpt{};
    return core::err("probe audio");
  }
  AudioExcerpt out;
  out.sample_rate = pcm->sample_rate;
  // Computed in 64 bits because the product can exceed 32 bits at high rates. For 500 ms at 48000
  // Hz it gives 24000 frames.
  const std::uint64_t wanted = std::uint64_t{ms} * pcm->sample_rate / 1000;
  // The product stays below 1000 only when less than one whole frame is wanted, as with 0 ms; the
  // rate is still reported.
  if (std::uint64_t{ms} * pcm->sample_rate < 1000) return out;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, pcm->frames()));
  out.mono.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Two channels are averaged. A NaN or infinite value becomes 0 here, because a single one
    // would spoil every sum taken over the excerpt later.
    float v = pcm->planes.size() >= 2 ? (pcm->planes[0][i] + pcm->planes[1][i]) * 0.5f : pcm->planes[0][i];
    out.mono[i] = std::isfinite(v) ? v : 0.0f;
  }
  return out;
}

double rms_dbfs(const std::vector<float>& values) {
  if (values.empty()) return -100.0;
  double sum = 0;
  for (float v : values) sum += static_cast<double>(v) * v;
  const double rms = std::sqrt(sum / static_cast<double>(values.size()));
  // The floor keeps log10 away from zero. Very quiet input above it can still fall below -100: an
  // RMS of 1e-6 gives -120, which measure_loudness_gain also treats as silent.
  return rms <= 1e-9 ? -100.0 : 20.0 * std::log10(rms);
}

float loudness_gain_for_level(double level_db) {
  // A level of -24 gives +6, while -60 would need +42 and is held at +30.
  const double g = std::clamp(-18.0 - level_db, -20.0, 30.0);
  return static_cast<float>(std::round(g * 100.0) / 100.0);
}

core::Result<float> measure_loudness_gain(const fs::path& root, const fs::path& folder, tone::ToneInfoTable& tones) {
  const auto candidates = collect_reference_candidates(folder);
  if (candidates.empty()) return core::err(fmt::format("no usable reference sample in {}", vfs::quoted_form(folder)));
  // With 7 candidates this is index 3; with an even count it is the upper of the two middle ones,
  // so 4 gives index 2.
  const auto& ref = candidates[candidates.size() / 2];
  auto excerpt = probe_audio_file(ref.path, 500);
  if (!excerpt) return core::err(excerpt.error());
  // Silence or too little audio says nothing about the folder's level: no gain is written, so the
  // folder is measured again at the next start.
  if (excerpt->mono.size() < 1000) {
    return core::err(fmt::format("reference {} is too short to measure", vfs::quoted_form(ref.path)));
  }
  const double level = rms_dbfs(excerpt->mono);
  if (level <= -100.0) return core::err(fmt::format("reference {} is silent", vfs::quoted_form(ref.path)));
  const float gain = loudness_gain_for_level(level);
  // The sidecar is written first, so a failed write returns before the tone table is touched.
  auto written = edit_sidecar(folder, [&](nlohmann::json& doc) {
    auto it = doc.find("behavior");
    if (it == doc.end() || !it->is_object()) return;
    (*it)["gain"] = std::isfinite(gain) ? nlohmann::json(static_cast<double>(gain)) : nlohmann::json(nullptr);
    (*it)["gainAnalyzed"] = true;
  });
  if (!written) return core::err(written.error());
  std::error_code ec;
  const fs::path rel = fs::relative(folder, root, ec);
  // The table is keyed by the path below the library root. A folder outside the root yields a path
  // starting with ".." and is left out.
  if (!ec && !rel.empty() && *rel.begin() != "..") tones.set_gain_db_for_folder(rel, gain);
  core::log::info(kAnalysisTarget, "[loudness] {} → ref {} ({:.2f} dBFS) → gain {:+.2f} dB", vfs::quoted_form(folder),
                  ref.path.filename().string(), level, gain);
  return gain;
}

std::optional<TimbreFeatures> timbre_features(const std::vector<float>& x, std::uint32_t rate, std::uint8_t note) {
  if (rate == 0 || x.size() < kFftSize) return std::nullopt;
  // One envelope block is about 1 ms, 48 samples at 48000 Hz and 44 at 44100 Hz, so block indexes
  // below are read as milliseconds.
  const std::size_t b = std::max<std::size_t>(rate / 1000, 1);
  std::vector<float> env;
  for (std::size_t i = 0; i < x.size(); i += b) {
    const std::size_t e = std::min(i + b, x.size());
    double s = 0;
    for (std::size_t k = i; k < e; ++k) s += static_cast<double>(x[k]) * x[k];
    env.push_back(static_cast<float>(std::sqrt(s / static_cast<double>(e - i))));
  }
  const auto peak_it = std::max_element(env.begin(), env.end());
  const std::size_t peak = static_cast<std::size_t>(peak_it - env.begin());
  const float pv = *peak_it;
  if (pv < 0.0001f) return std::nullopt;
  // The onset is the first block at a tenth of the peak or more. The search needs no bounds check,
  // as it stops at the peak block at the latest.
  std::size_t onset = 0;
  while (env[onset] < 0.1f * pv) ++onset;
  TimbreFeatures f;
  f.attack_ms = static_cast<float>(peak) - static_cast<float>(onset);
  const std::size_t n = env.size();
  // The decay is read 1200 blocks after the peak, but not past 85 % of the excerpt nor before the
  // peak. With 2500 blocks late is 2124: a peak at 400 is compared with block 1600, and one at
  // 1500 with block 2124.
  const std::size_t late = n * 85 / 100 >= 1 ? n * 85 / 100 - 1 : 0;
  const std::size_t j = std::max(peak, std::min(peak + 1200, late));
  const float v = j < n ? env[j] : pv;
  // Negative when the sound has faded; the lower bound on v avoids the logarithm of zero.
  f.decay_db = static_cast<float>(20.0 * std::log10(std::max(v, 0.000001f) / pv));

  // The spectrum is taken from 30 ms after the start of the peak block, 1440 samples at 48000 Hz.
  std::size_t start = b * peak + static_cast<std::size_t>(static_cast<std::uint64_t>(rate) * 30 / 1000);
  // Moves the window back so that it ends with the excerpt. The length check at the top keeps this
  // subtraction from wrapping below zero.
  if (start + kFftSize > x.size()) start = x.size() - kFftSize;
  std::vector<float> win(kFftSize);
  for (std::size_t i = 0; i < kFftSize; ++i) {
    // A Hann window, zero at both ends (4095 is the size minus one), reduces leakage between bins.
    win[i] = x[start + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / 4095.0));
  }
  auto fft = platform::fft::RealFft::create(kFftSize);
  if (!fft) return std::nullopt;
  std::vector<std::complex<float>> bins(fft->bins());
  fft->forward(win.data(), bins.data());
  const double width = static_cast<double>(rate) / kFftSize;
  double s1 = 0, s2 = 0, sf = 0, hf = 0;
  // Bins 0 and 1 are left out, so a constant offset doesn't pull the centroid down. At 48000 Hz a
  // bin is about 11.7 Hz wide.
  for (std::size_t k = 2; k <= 2048; ++k) {
    const double m = std::abs(bins[k]);
    const double freq = static_cast<double>(k) * width;
    s1 += m, s2 += m * m, sf += freq * m;
    if (freq >= 4000.0) hf += m * m;
  }
  // Written as a negated test so that NaN sums are rejected too.
  if (!(s1 > 0 && s2 > 0)) return std::nullopt;
  // Equal temperament with note 69 at 440 Hz, so note 60 is about 261.63 Hz. Dividing by it lets
  // low and high notes be averaged together.
  const double fundamental = 440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0) / 12.0);
  f.centroid_ratio = static_cast<float>(std::max((sf / s1) / std::max(fundamental, 1.0), 0.0));
  f.hf_ratio = static_cast<float>(hf / s2);
  return f;
}

TimbreResult timbre_scores(const TimbreFeatures& m, std::uint32_t samples) {
  // The mean is tested as well as the term, because an infinite mean would be capped to a finite 1
  // by the min calls.
  auto finite_or_zero = [](double term, float mean) { return std::isfinite(mean) && std::isfinite(term) ? term : 0.0; };
  // Logarithmic: a ratio of 4 scores 0.5, and 16 or more scores 1.
  const double centroid = finite_or_zero(std::min(std::log2(std::max<double>(m.centroid_ratio, 1.0)) / 4.0, 1.0), m.centroid_ratio);
  const double hfterm = finite_or_zero(std::sqrt(std::min(std::clamp<double>(m.hf_ratio, 0.0, 1.0) / 0.35, 1.0)), m.hf_ratio);
  // The divisor is log2(400): attacks up to 1 ms score 1, 20 ms scores 0.5, and 400 ms or more
  // scores 0. An attack of 0 gives minus infinity, which the max turns into 0.
  const double attack = finite_or_zero(1.0 - std::min(std::max(std::log2(static_cast<double>(m.attack_ms)), 0.0) / 8.643856, 1.0),
                                       m.attack_ms);
  const double decay = finite_or_zero(std::min(std::max(-static_cast<double>(m.decay_db), 0.0) / 24.0, 1.0), m.decay_db);
  TimbreResult r;
  r.mean = m;
  r.samples = samples;
  r.brightness = static_cast<float>(100.0 * (0.65 * centroid + 0.35 * hfterm));
  r.pluckiness = static_cast<float>(100.0 * (0.5 * attack + 0.5 * decay));
  return r;
}

int brightness_band(float b) { return (b >= 30.0f) + (b >= 43.0f) + (b >= 63.0f); }

core::Result<TimbreResult> timbre_analysis(const fs::path& folder) {
  auto candidates = collect_reference_candidates(folder);
  std::vector<ReferenceCandidate> chosen;
  if (candidates.size() > 4) {
    // Spreads four picks over the note range: 8 candidates give indexes 1, 3, 5, 7 and 5 give 0,
    // 1, 3, 4. Above four candidates the picks never coincide.
    for (std::size_t k : {1u, 3u, 5u, 7u}) chosen.push_back(candidates[std::min(k * candidates.size() / 8, candidates.size() - 1)]);
  } else {
    chosen = candidates;
  }
  TimbreFeatures sum;
  std::uint32_t count = 0;
  for (const auto& c : chosen) {
    auto ex = probe_audio_file(c.path, 2500);
    if (!ex) {
      core::log::warn(kAnalysisTarget, "[timbre] decode failed for {}: {}", vfs::quoted_form(c.path), ex.error());
      continue;
    }
    auto f = timbre_features(ex->mono, ex->sample_rate, c.note);
    // Skipped without counting, so the mean covers only the excerpts that gave features.
    if (!f) continue;
    sum.centroid_ratio += f->centroid_ratio, sum.hf_ratio += f->hf_ratio;
    sum.attack_ms += f->attack_ms, sum.decay_db += f->decay_db;
    ++count;
  }
  // Stays all zero when nothing was usable. The block is still written, with samples 0, brightness
  // 0 and pluckiness 50, as an attack of 0 scores fully.
  TimbreFeatures mean;
  if (count > 0) {
    const float n = static_cast<float>(count);
    mean = {sum.centroid_ratio / n, sum.hf_ratio / n, sum.attack_ms / n, sum.decay_db / n};
  }
  const TimbreResult r = timbre_scores(mean, count);
  auto written = edit_sidecar(folder, [&](nlohmann::json& doc) {
    // Replaces the whole block. The version must match the one timbre_needs_measuring accepts, or
    // the folder would be reported as unmeasured again.
    doc["timbre"] = nlohmann::json{{"brightness", rounded(r.brightness, 10)},  {"pluckiness", rounded(r.pluckiness, 10)},
                                   {"band", brightness_band(r.brightness)},      {"centroidRatio", rounded(mean.centroid_ratio, 100)},
                                   {"hfRatio", rounded(mean.hf_ratio, 10000)},   {"attackMs", rounded(mean.attack_ms, 10)},
                                   {"decayDb", rounded(mean.decay_db, 10)},      {"samples", count},
                                   {"version", 2}};
  });
  if (!written) return core::err(written.error());
  core::log::info(kAnalysisTarget, "[timbre] {} → brightness {:.1f} / pluckiness {:.1f} (from {} sample(s))",
                  vfs::quoted_form(folder), r.brightness, r.pluckiness, count);
  return r;
}

bool timbre_needs_measuring(const fs::path& folder) {
  auto text = core::read_file_capped(folder / "instrument.json", 4u << 20);
  if (!text) return false;
  auto doc = core::json::parse(*text);
  if (!doc) return false;
  if (doc->is_object()) {
    auto t = doc->find("timbre");
    if (t != doc->end() && t->is_object()) {
      auto v = t->find("version");
      if (v != t->end() && v->is_number()) return !(v->is_number_unsigned() && v->get<std::uint64_t>() == 2);
    }
  }
  return true;
}

// Ends as soon as the list is empty, so the folders have to be queued before the workers start.
void timbre_job(std::shared_ptr<std::pair<std::mutex, std::vector<fs::path>>> folders) {
  while (true) {
    fs::path folder;
    {
      // The lock covers only the pop; the slow analysis runs outside it, so several workers can
      // measure different folders at once.
      std::lock_guard g(folders->first);
      if (folders->second.empty()) return;
      folder = std::move(folders->second.back());
      folders->second.pop_back();
    }
    // A failed folder is logged and not put back, and the worker goes on with the next.
    if (auto r = timbre_analysis(folder); !r) {
      core::log::warn(kAnalysisTarget, "[timbre] failed for {}: {}", vfs::quoted_form(folder), r.error());
    }
  }
}

}  // namespace velmora::sample_loader::loading
