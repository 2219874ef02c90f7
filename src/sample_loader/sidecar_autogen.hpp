#pragma once
// Sidecar generation: every instrument folder under a library root gets a usable instrument.json
// (restored from its pack first, else generated: flat, hi/lo pair, healed pair half, or a choir
// set), each with a tone code and an id that no other sidecar under the root uses. Runs on the
// caller's thread; all state belongs to one run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::sidecar_autogen {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "velmora::sample_loader::sidecar_autogen";
/// Tone codes are 16-bit: the allocator never hands out a code above this.
inline constexpr std::uint64_t kMaxToneCode = 65535;
/// Where every run starts looking for a free code.
inline constexpr std::uint64_t kFirstGeneratedCode = 256;

/// Codes and ids in use during one run, shared with the packed-sidecar restore.
struct AllocState {
  std::set<std::uint64_t> used_tones;
  std::set<std::string> used_ids;
  std::uint64_t next_code = kFirstGeneratedCode;
};

/// The lowest free code from `next_code` upward, entered into the used set; none (nothing
/// changed) when every code up to 65535 is taken.
std::optional<std::uint64_t> allocate_tone_code(AllocState& state);

/// base; else "base-category"; else "base-tone"; else "base-tone-2", "-3", ... until free. The
/// result is entered into the used ids.
std::string unique_instrument_id(std::set<std::string>& used_ids, std::string_view base, std::string_view category,
                                 std::uint64_t tone);

/// Tone codes (non-negative integers) and ids (strings) of every sidecar under the root.
std::pair<std::set<std::uint64_t>, std::set<std::string>> collect_used_tones(const fs::path& root);

struct PartnerSidecar {
  std::string id;
  std::uint64_t tone = 0;
  bool menu_hidden = false;
};
std::optional<PartnerSidecar> read_partner_sidecar(const fs::path& path);

bool has_sidecar_below(const fs::path& folder);
bool has_numbered_samples_below(const fs::path& folder);
/// Largest (or smallest) three-digit prefix of the folder's numbered audio files (0..999).
std::optional<std::uint32_t> sample_note_extreme(const fs::path& folder, bool highest);
/// First component exactly "chords", "melody" or "bass".
bool is_role_path(const fs::path& relative);

/// Writes a generated sidecar (fixed layout) and logs "[auto-sidecar] generated {label} {path}".
bool write_sidecar_json(const fs::path& path, const nlohmann::json& value, std::string_view label,
                        sidecar::PassReport* report);
/// Gives a folder "{}\n" as samples.json when nothing of that name exists there.
void write_empty_samples_json(const fs::path& folder, sidecar::PassReport* report);

/// The generation run over one root. Returns the files written and the warnings logged.
sidecar::PassReport ensure_instrument_sidecars(const fs::path& root, bool roles_only,
                                               const std::set<std::uint64_t>& extra_used_tones = {},
                                               const std::set<std::string>& extra_used_ids = {});
/// `ensure_instrument_sidecars(root, false)`, used after an install.
sidecar::PassReport ensure_sidecars_fresh(const fs::path& root);

}  // namespace velmora::sample_loader::sidecar_autogen
