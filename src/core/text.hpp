#pragma once
// Text helpers shared by every module: UTF-8 checks, Unicode lower-casing and trimming, and the
// byte-order comparison of paths.
#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::core {

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Full Unicode lower-casing (language-neutral), of UTF-8 text; ill-formed input is decoded lossily.
std::string to_lower(std::string_view text);

/// ASCII-only lower-casing: bytes A-Z become a-z, every other byte stays.
std::string to_ascii_lower(std::string_view text);

/// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// Compares two paths component by component, each component by its bytes ("a/b" < "a/b/c",
/// "a/B" < "a/b"). Repeated separators and "." components are ignored as path iteration does.
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

/// A name that may become one path component: not empty, no NUL, "/" or "\\", not "." or "..".
bool is_safe_component(std::string_view name);

}  // namespace velmora::core
