#pragma once
// Self-heal passes over the instrument.json sidecars of one library root. Each pass walks the
// instrument folders, decides from the folder what one or two keys should be, and rewrites a
// sidecar (atomically, under InstrumentJsonLock) only when it differs; unreadable, unparsable or
// non-object sidecars are left alone without a message. Each returns what it changed. The scope
// says which folders directly under the root the pass walks (see `discovery::RootScope`).
#include <filesystem>
#include <string_view>

#include "tone/instrument_type.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::sidecar_sync {

namespace fs = std::filesystem;
using sidecar::PassReport;
using discovery::RootScope;

inline constexpr std::string_view kLogTarget = "velmora::sample_loader::sidecar_sync";

// ---- identity ----
PassReport sync_pack_names(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_instrument_type(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_mono_section(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_instrument_names(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_library_paths(const fs::path& root, RootScope scope = RootScope::AllFolders);

// Patch operations on one instrument.json (nothing when it is missing or unusable).
void stamp_instrument_type(const fs::path& file, tone::InstrumentType kind, PassReport* report = nullptr);
void seed_mono_section(const fs::path& file, PassReport* report = nullptr);
void write_instrument_name(const fs::path& file, std::string_view name, PassReport* report = nullptr);
void write_library_path(const fs::path& file, std::string_view value, PassReport* report = nullptr);

// ---- behaviour ----
PassReport sync_piano_behavior(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_tuning_variation(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_reverb_schema(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_melody_archetype(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_strum_style(const fs::path& root, RootScope scope = RootScope::AllFolders);
PassReport sync_slide_style(const fs::path& root, RootScope scope = RootScope::AllFolders);

}  // namespace velmora::sample_loader::sidecar_sync
