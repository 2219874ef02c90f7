#pragma once
// The content-update bookkeeping of the application data folder ("updates/factory-items.json",
// the manifests in "updates/history", "updates/state.json"), read only, and the set of factory
// item identifiers it names; and the factory-content test of the sample report.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora::vfs {

/// The identifiers of every factory item the bookkeeping names; empty without a data folder.
/// Unreadable or invalid sources add nothing, silently.
std::set<std::string> read_factory_items(const std::optional<std::filesystem::path>& app_data);

/// Whether `text` is a valid manifest (the record layout the content updates write).
bool is_valid_manifest(std::string_view text);

/// A library-relative folder text as a "/"-separated relative content path; none for an absolute
/// path, a drive or share prefix, a ".." component, or nothing left.
std::optional<std::string> relative_content_path(std::string_view text);

/// True when the instrument folder text names factory content: a folder of that relative path in
/// the data folder's "audio" (`data_audio`), or an identifier "audio/<prefix>" of the set that is
/// the folder or one of its parents ("audio" alone never counts).
bool is_factory_content(std::string_view folder_text, const std::optional<std::filesystem::path>& data_audio,
                        const std::set<std::string>& factory_items);

}  // namespace velmora::vfs
