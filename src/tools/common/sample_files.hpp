#pragma once
// What counts as an audio file of a sample folder, the preference among formats of one sample, the
// one-letter type codes recorded as "calc", the folder listing and the note number of a stem.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tools {

/// The extension of a file name: the text after its last dot. None when the name has no dot, when
/// its only dot is its first character (".wav"), or when it is "..". "C4." has an empty extension.
std::optional<std::string_view> name_extension(std::string_view name);

/// The stem: the name without its last dot and extension; the whole name when it has no extension.
std::string_view name_stem(std::string_view name);

/// Rank 0..5 of an audio extension (wav, aiff, aif, flac, mp3, ogg; ASCII case ignored) of the
/// path's last component, or none when the path is no audio file.
std::optional<int> audio_extensions(const std::filesystem::path& path);

/// One-letter type code "w", "a", "f", "m" or "o" of the path's audio extension, or none.
std::optional<char> file_type_code(const std::filesystem::path& path);

/// True when the lower-cased extension `ext` is one of the six audio extensions.
bool is_audio_extension_lower(std::string_view ext);

/// Keeps one audio file per stem (lowest rank wins, the first yielded among equal ranks), passes
/// every other entry through, and returns all of them sorted by path.
std::vector<std::filesystem::path> list_sample_files(const std::vector<std::filesystem::path>& entries);

/// The note number from the first three bytes of a stem: three digits up to 255, or "+" and two
/// digits; none for anything else, also when the three bytes end inside a multi-byte character.
std::optional<std::uint8_t> note_from_stem(std::string_view stem);

/// Entries of one folder (full paths, in directory order); unreadable entries are passed over.
/// Fails with the system's error text when the folder cannot be opened.
bool read_folder_entries(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                         std::string& error);

/// The stem of a path's name as analysis code uses it: the name without its extension, or empty when
/// the name is not valid UTF-8.
std::string text_stem(const std::filesystem::path& path);

/// The lower-cased extension of a path's name (empty when none).
std::string lower_extension(const std::filesystem::path& path);

}  // namespace velmora::tools
