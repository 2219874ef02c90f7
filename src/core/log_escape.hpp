#pragma once
// How the log facade keeps one record on one line.
#include <string>
#include <string_view>

namespace velmora::core::log {

/// `text` with its control characters escaped, so that one record stays one line whatever the
/// logged values hold: line feed, carriage return and tab as a backslash and `n`, `r`, `t`; other
/// C0 characters, DEL and the C1 range (U+0080 to U+009F) as `\u{..}` with the code in hex.
/// `write` applies it to every message before the logger sees it.
std::string escape_control_chars(std::string_view text);

}  // namespace velmora::core::log
