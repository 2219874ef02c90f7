#pragma once
// Credit texts ("_credit.txt" in instrument and shared sample folders, and the credit texts of the
// built-in assets under the app-data folder "licenses") and the credits commands built on them.
//
// A credit text is UTF-8 lines of a key (NAME, DESCRIPTION, AUTHOR, SOURCE, LICENSE, NOTE; ASCII
// case ignored), optional white space, a colon and a value; lines that are no key lines continue
// the value before them. Nothing here fails: unreadable files and missing keys give absent fields.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::commands {

class CommandTable;
namespace fs = std::filesystem;

inline constexpr std::string_view kCreditFileName = "_credit.txt";
inline constexpr std::string_view kLicencesFolder = "licenses";

/// The value of `key` in a credit text: the pieces from its key line up to the next key line of
/// another key, joined with "\n", trimmed, leading "#" removed, trimmed again; none when missing
/// or empty.
std::optional<std::string> parse_credit_text(std::string_view text, std::string_view key);

/// The whole text of a small UTF-8 file; none when it cannot be read, is too large or is not
/// valid UTF-8.
std::optional<std::string> read_credit_text(const fs::path& file);

/// `key` of `folder`/_credit.txt; none when the file cannot be read.
std::optional<std::string> read_credit_field(const fs::path& folder, std::string_view key);

/// (before, inside) of a text ending (after its trailing white space) with a parenthesised part.
std::optional<std::pair<std::string, std::string>> split_trailing_parenthetical(std::string_view text);

std::optional<std::string> credit_description(const fs::path& folder);
std::optional<std::string> credit_author(const fs::path& folder);
std::optional<std::string> credit_licence_tag(const fs::path& folder);

/// Subfolders of `folder` (links followed), sorted by path; empty when it cannot be listed.
std::vector<fs::path> list_subfolders(const fs::path& folder);

struct SharedCredit {
  std::string category;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> licenceTag;
  std::string creditPath;
};

struct AssetCredit {
  std::string name;
  std::optional<std::string> description;
  std::string author;
  std::optional<std::string> licenceTag;
  std::optional<std::string> creditPath;
};

struct CreditSection {
  std::string title;
  std::optional<std::string> note;
  std::vector<AssetCredit> entries;
  std::optional<std::string> footer;
};

SharedCredit shared_credit_entry(std::string category, const fs::path& folder);

/// `resource_root`/licenses/<relative split at "/">, when that is an existing regular file.
std::optional<std::string> credit_text_path(const std::optional<fs::path>& resource_root, std::string_view relative);

/// An entry of the built-in credits: the NAME of its credit text (first line) or `name`.
AssetCredit read_credit_entry(const std::optional<fs::path>& resource_root, std::string name, std::string author,
                              std::string_view relative);

/// The note file slug of a section title ("OTHER LIBRARIES & ALGORITHMS" →
/// "other-libraries-and-algorithms").
std::string section_slug(std::string_view title);

/// The eight built-in credit sections with their texts resolved under `resource_root`.
std::vector<CreditSection> credit_sections(const std::optional<fs::path>& resource_root);

/// Shared sample folder credits of the given library roots, in root order; a later root's entry
/// replaces an earlier one of the same category and name.
std::vector<SharedCredit> shared_credits(const std::vector<fs::path>& roots);

/// The credit folder of an instrument folder: itself when it holds a regular _credit.txt, else
/// its parent when the folder is a voice-part or range folder (A, B, S, T, hi, lo) whose parent
/// holds one; none otherwise.
std::optional<fs::path> instrument_credit_folder(const fs::path& instrument_folder);

nlohmann::ordered_json to_json(const SharedCredit& c);
nlohmann::ordered_json to_json(const AssetCredit& c);
nlohmann::ordered_json to_json(const CreditSection& s);

/// Installs list_credit_sections, list_shared_credits, list_instrument_credits, list_instruments
/// and open_credit_file.
void install_credit_commands(CommandTable& table);

}  // namespace velmora::commands
