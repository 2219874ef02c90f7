#pragma once
// Names of sample files: audio extensions and their container ranks, stems, and the grammar of
// sample names (note names, tag tails, dynamic layers, round robins, muted strings).
//
// Everything here looks at text only; nothing touches the file system. Paths are taken as text
// with "/" as the separator (Linux rules: a backslash is an ordinary file-name character).
// All functions are pure and may be called from any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::sample_names {

/// The audio extensions in container-preference order: wav 0, aiff 1, aif 2, flac 3, mp3 4, ogg 5.
inline constexpr std::array<std::string_view, 6> kAudioExtensions = {"wav", "aiff", "aif",
                                                                     "flac", "mp3", "ogg"};
/// The rank `audio_file_kind` gives to anything that is not an audio file.
inline constexpr std::uint8_t kNotAudioKind = 6;

/// Last component of a path ("a/b.wav" → "b.wav"; trailing "/" ignored). None for an empty path,
/// a path of separators only, or a last component "..".
std::optional<std::string_view> last_component(std::string_view path);

/// Extension of the last component: the text after its last ".". None when the component has no
/// ".", when its only "." is its first character, or when there is no last component.
std::optional<std::string_view> file_extension(std::string_view path);

/// A file name without its last extension. A name with no extension (".hidden", "..", "C4") is
/// its own stem.
std::string_view file_stem(std::string_view file_name);

/// True when the last component's extension is wav, aif, aiff, flac, mp3 or ogg (ASCII case
/// ignored).
bool is_audio_file(std::string_view path);
inline bool is_audio_file(const std::filesystem::path& path) { return is_audio_file(std::string_view(path.native())); }
inline bool is_audio_file(const std::string& path) { return is_audio_file(std::string_view(path)); }
inline bool is_audio_file(const char* path) { return is_audio_file(std::string_view(path)); }

/// Container rank by extension (ASCII case ignored): wav 0, aiff 1, aif 2, flac 3, mp3 4, ogg 5,
/// anything else 6. A lower rank is preferred when two files share a stem.
std::uint8_t audio_file_kind(std::string_view path);
inline std::uint8_t audio_file_kind(const std::filesystem::path& path) {
  return audio_file_kind(std::string_view(path.native()));
}
inline std::uint8_t audio_file_kind(const std::string& path) { return audio_file_kind(std::string_view(path)); }
inline std::uint8_t audio_file_kind(const char* path) { return audio_file_kind(std::string_view(path)); }

/// True when the last component's extension is "ncw" (ASCII case ignored). NCW files are decoded
/// by the loader but are not audio files for listings and discovery.
bool is_ncw_file(std::string_view path);

/// A numbered sample stem: at least 4 bytes, three ASCII digits, then "_" (036_C2, 060_C4_rr1).
/// The caller checks that the stem is valid UTF-8 where that matters.
bool is_numbered_sample_stem(std::string_view stem);

/// Note name after the "NNN_" of a sample name: a capital "A".."G", an optional "b" or "s", an
/// optional "-", one or more ASCII digits. Returns the text after the digits (the tag tail), or
/// none when the text does not start with a note name.
std::optional<std::string_view> parse_note_name(std::string_view text);

/// Tag tail of a sample name: empty, or a run of tags each starting with "_": `_rel` (at the end
/// or followed by digits), `_stab`, `_pm`, `_dyn1`..`_dyn4`, `_rr` + digits, and `_` + one
/// lower-case letter as the last two characters only. After a tag comes "_" or the end.
bool valid_sample_tags(std::string_view tail);

/// Whether a sample name is accepted by the external sample map: ASCII only, no whitespace, no
/// ".", "/" or backslash, and one of the forms pedalDown+tail, pedalUp+tail, s|S digit 0..6 x|X
/// + tail, or three digits (value at most 255) "_" note name + tail.
bool is_valid_sample_name(std::string_view name);

/// Dynamic layer 0..3 from a stem ending in "_dyn1".."_dyn4", optionally followed by a letter
/// suffix "_a".."_z" that is ignored. None otherwise.
std::optional<std::uint8_t> sample_dyn_layer(std::string_view stem);

struct RoundRobinTag {
  std::uint8_t layer = 0;   ///< dynamic layer 0..3 named before the tag
  std::uint8_t number = 0;  ///< round-robin number 0..255
  bool operator==(const RoundRobinTag&) const = default;
};

/// Round-robin tag "_rr" + number (an optional leading "+", at most 255) after a dynamic-layer
/// tag: ..._dyn2_rr3 gives (1, 3). None without a layer tag before it or with a bad number.
std::optional<RoundRobinTag> parse_round_robin_tag(std::string_view stem);

/// The string digit 0..6 of a muted-string stem: "s" or "S", a digit "0".."6", "x" or "X", then
/// "_" or the end (S3X, s0x_rr1). None for any other stem.
std::optional<std::uint8_t> muted_string_digit(std::string_view stem);

/// Note field of the instrument scan: exactly the first three characters, either three decimal
/// digits with a value of at most 255 or "+" and two decimal digits.
std::optional<std::uint8_t> leading_note_field(std::string_view stem);

/// Note field of the primary-sample listing: the text before the first "_" (the stem must have
/// one): an optional "+", then one or more decimal digits with a value of at most 255.
std::optional<std::uint8_t> primary_note_field(std::string_view stem);

}  // namespace velmora::sample_names
