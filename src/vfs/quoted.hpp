#pragma once
// The quoted form of a path or name in messages: the text in double quotes, with backslash and
// double quote preceded by a backslash, tab, carriage return and line feed written as \t, \r, \n,
// other non-printable characters as \u{hex}, and bytes that are not UTF-8 as \xHH.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::vfs {

std::string quoted_form(std::string_view text);
inline std::string quoted_form(const std::string& text) { return quoted_form(std::string_view(text)); }
inline std::string quoted_form(const char* text) { return quoted_form(std::string_view(text)); }
inline std::string quoted_form(const std::filesystem::path& path) { return quoted_form(std::string_view(path.native())); }

}  // namespace velmora::vfs
