/*
 * Finds, decodes and caches noise clips and keeps a voice engine slot filled with the one its
 * settings ask for. sync_noise_sample gets a name from noise_clip_name, compares it with the slot
 * and calls load_noise_clip when they differ. That looks in the cache first, then picks a file and
 * has decode_clip turn it into mono at the wanted rate. The cache has its own mutex, which is not
 * held during file work, so two threads may decode the same clip at once.
 */
#include "sample_loader/loading/noise_sample.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/decode.hpp"
#include "sample_loader/loading/sample_decode.hpp"
#include "vfs/access.hpp"
#include "vfs/stream.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
namespace {

struct CacheEntry {
  std::string name;
  std::uint32_t rate;
  NoiseHandle sample;
};

std::mutex g_cache_mutex;
// Guarded by g_cache_mutex. Dropping an entry does not free a clip that someone still holds, as
// the handles share ownership.
std::list<CacheEntry> g_cache;

// The name becomes part of a path, so separators and ".." are refused: "a/b" and "../x" both fail.
bool valid_clip_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '#' ||
           c == '-' || c == '.' || c == '_';
  });
}

std::uint32_t key_rate(float rate) {
  // Written as a negation so that NaN also ends here.
  if (!(rate > 0.0f)) return 0;
  const double r = std::round(static_cast<double>(rate));
  // Rates too large for 32 bits, infinity included, are capped because converting them would be
  // undefined.
  return r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r);
}

// Gives the note number, with C4 as 60: "Cs4" is 0 + 1 + 48 + 12 = 61, and "Db4" is 2 - 1 + 48 +
// 12 = 61 as well. The letter may be in either case, and the octave is required.
std::optional<int> note_name_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Semitones above C for the letters a to g, in that order.
  static const int semis[] = {9, 11, 0, 2, 4, 5, 7};
  const char l = static_cast<char>(s[0] | 0x20);
  if (l < 'a' || l > 'g') return std::nullopt;
  int semi = semis[l - 'a'];
  std::size_t i = 1;
  if (i < s.size() && (s[i] == '#' || s[i] == 's' || s[i] == 'S')) {
    ++semi, ++i;
  } else if (i + 1 < s.size() && s[i] == 'b') {
    --semi, ++i;
  }
  std::string_view rest = s.substr(i);
  bool neg = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) neg = rest[0] == '-', rest.remove_prefix(1);
  // Three digits at most, so std::stoi below cannot overflow.
  if (rest.empty() || rest.size() > 3 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int octave = std::stoi(std::string(rest)) * (neg ? -1 : 1);
  return semi + 12 * octave + 12;
}

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

core::Result<std::vector<float>> decode_clip(const fs::path& path, float rate) {
  auto len = vfs::vfs_file_len(path);
  if (!len) return fail(len.error());
  // Checked before opening, so an oversized file is not decoded at all.
  if (*len > kMaxNoiseClipBytes) return fail(fmt::format("sample too large ({} bytes)", *len));
  auto stream = vfs::open_vfs_reader(path);
  if (!stream) return fail(stream.error());
  const auto ext = path.extension().native().size() > 1 ? path.extension().native().substr(1) : std::string();
  platform::decode::DecodeOptions o;
  o.max_channels = 2;
  auto pcm = platform::decode::decode_stream(**stream, ext, o);
  if (!pcm) {
    // Known decoder errors get this module's wording; others pass through with a "probe: " prefix.
    if (pcm.error() == "no audio track") return fail("no audio track");
    if (pcm.error() == "no sample rate") return fail("missing sample rate");
    if (pcm.error() == "no samples decoded") return fail("no audio data decoded");
    return fail("probe: " + pcm.error());
  }
  std::vector<float> left = pcm->planes.empty() ? std::vector<float>{} : std::move(pcm->planes[0]);
  std::vector<float> right = pcm->planes.size() > 1 ? std::move(pcm->planes[1]) : std::vector<float>{};
  for (auto* ch : {&left, &right}) {
    for (float& x : *ch) {
      // One NaN or infinity would spread to its neighbours through the averaging and interpolation
      // below.
      if (!std::isfinite(x)) x = 0.0f;
    }
  }
  if (left.empty()) return fail("no audio data decoded");
  const bool mp3 = core::is_valid_utf8(ext) && is_mp3_extension(ext);
  // The delay is a count of samples at the file's own rate, so it must come off before resampling.
  left = strip_mp3_delay(std::move(left), mp3);
  const bool stereo = pcm->planes.size() > 1;
  std::vector<float> mono = std::move(left);
  if (stereo) {
    right = strip_mp3_delay(std::move(right), mp3);
    // Brought to the left channel's length so the loop can index both.
    right.resize(mono.size(), 0.0f);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (mono[i] + right[i]) / 2.0f;
  }
  // Differences under half a hertz are ignored: a 48000 Hz file is left as it is for a rate of
  // 48000.3.
  if (std::fabs(static_cast<float>(pcm->sample_rate) - rate) >= 0.5f) {
    mono = resample_linear(mono, static_cast<float>(pcm->sample_rate), rate);
  }
  if (mono.empty()) return fail("decoded to no audio");
  return mono;
}

}  // namespace

// A custom name wins once trimmed. Without one, key tracking selects a default clip, and any type
// other than "pink" means white. No name at all makes sync_noise_sample empty the slot.
std::optional<std::string> noise_clip_name(const NoiseSettings& s) {
  const std::string_view trimmed = core::trim(s.noise_sample);
  if (!trimmed.empty()) return std::string(trimmed);
  if (s.noise_keytrack) return std::string(s.noise_type == "pink" ? "048_C3_pink" : "048_C3_white");
  return std::nullopt;
}

// The number is believed only when the note name agrees: "060_C4_air" gives 60, but in "060_D4_x"
// D4 is 62, so the result is 48.
std::uint8_t noise_root_note(std::string_view name) {
  const auto u1 = name.find('_');
  if (u1 == std::string_view::npos) return 48;
  const std::string_view s1 = name.substr(0, u1);
  const std::string_view rest = name.substr(u1 + 1);
  const std::string_view s2 = rest.substr(0, rest.find('_'));
  if (s1.size() != 3 || !std::all_of(s1.begin(), s1.end(), [](char c) { return c >= '0' && c <= '9'; })) return 48;
  const int n = std::stoi(std::string(s1));
  const auto m = note_name_value(s2);
  if (m && *m == n && *m <= 127) return static_cast<std::uint8_t>(n);
  return 48;
}

NoiseHandle load_noise_clip(const fs::path& folder, const std::string& name, float rate) {
  const std::uint32_t key = key_rate(rate);
  {
    std::lock_guard g(g_cache_mutex);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
      if (it->name == name && it->rate == key) {
        // splice relinks the node to the front without copying it, which marks the clip as most
        // recently used.
        g_cache.splice(g_cache.begin(), g_cache, it);
        return g_cache.front().sample;
      }
    }
  }
  if (!valid_clip_name(name)) return nullptr;
  std::optional<fs::path> path;
  // The order decides which file wins when several share a name. If the chosen one fails to
  // decode, the others are not tried.
  for (const char* ext : {"wav", "aiff", "aif", "flac", "mp3", "ogg"}) {
    const fs::path p = folder / (name + "." + ext);
    const auto t = vfs::vfs_resolve(p);
    if (t.not_found() || vfs::vfs_is_dir(p)) continue;
    path = p;
    break;
  }
  if (!path) return nullptr;
  auto mono = decode_clip(*path, rate);
  // Failures are not cached, so the next call tries the file again.
  if (!mono) {
    core::log::warn(kNoiseTarget, "[noise] could not load clip '{}': {}", name, mono.error());
    return nullptr;
  }
  if (name == "048_C3_pink" || name == "048_C3_white") {
    // Must happen before the samples are wrapped as const and shared.
    for (float& x : *mono) x *= 4.0f;
  }
  auto sample = std::make_shared<NoiseSample>();
  sample->name = name;
  sample->samples = std::make_shared<const std::vector<float>>(std::move(*mono));
  sample->root_note = noise_root_note(name);
  NoiseHandle handle = std::move(sample);
  std::lock_guard g(g_cache_mutex);
  // Another thread may have stored the same key while this one was decoding; removing it keeps one
  // entry per key.
  g_cache.remove_if([&](const CacheEntry& e) { return e.name == name && e.rate == key; });
  g_cache.push_front({name, key, handle});
  while (g_cache.size() > kNoiseCacheEntries) g_cache.pop_back();
  return handle;
}

void sync_noise_sample(NoiseSlot slot, const fs::path& folder, const NoiseSettings& settings, float output_rate) {
  const auto name = noise_clip_name(settings);
  std::optional<std::string> current;
  {
    std::shared_lock g(*slot.lock);
    if (*slot.current) current = (*slot.current)->name;
  }
  if (!name) {
    if (current) {
      // Declared before the lock so it is destroyed after the unlock; freeing a large clip then
      // does not hold up the slot's users.
      NoiseHandle old;
      std::unique_lock g(*slot.lock);
      old = std::move(*slot.current);
      slot.current->reset();
    }
    return;
  }
  if (current == name) return;
  NoiseHandle loaded = load_noise_clip(folder, *name, output_rate);
  NoiseHandle old;
  {
    std::unique_lock g(*slot.lock);
    // A failed load stores null, so the previous clip stops and the next call tries again. The old
    // clip is released outside the lock.
    old = std::exchange(*slot.current, std::move(loaded));
  }
}

// step is the number of input samples per output sample. Going from rate 1 to 2, four values give
// a step of 0.5 and 4 / 0.5 = 8 outputs.
std::vector<float> resample_linear(const std::vector<float>& values, float from, float to) {
  const std::size_t n = values.size();
  const double step = static_cast<double>(from) / static_cast<double>(to);
  const double len = std::ceil(static_cast<double>(n) / step);
  const std::size_t m = len > 0.0 && std::isfinite(len) ? static_cast<std::size_t>(len) : 0;
  std::vector<float> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double e = step * static_cast<double>(i);
    const auto g = static_cast<std::size_t>(std::floor(e));
    // Past the last sample the right neighbour is the last sample itself, so the end is held. For
    // empty input m is 0 and n - 1 is never evaluated.
    const std::size_t h = std::min(g + 1, n - 1);
    const double a = g < n ? values[g] : 0.0, b = h < n ? values[h] : 0.0;
    const double frac = e - static_cast<double>(g);
    out[i] = static_cast<float>(frac * b + (1.0 - frac) * a);
  }
  return out;
}

std::vector<float> strip_mp3_delay(std::vector<float> channel, bool on) {
  // Clips of 1105 samples or fewer are kept whole, so stripping cannot leave an empty channel.
  if (on && channel.size() > 1105) channel.erase(channel.begin(), channel.begin() + 1105);
  return channel;
}

bool is_mp3_extension(std::string_view ext) {
  return ext.size() == 3 && (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'p' && ext[2] == '3';
}

void clear_noise_cache() {
  std::lock_guard g(g_cache_mutex);
  g_cache.clear();
}

}  // namespace velmora::sample_loader::loading
