#pragma once
// The console filter of the application logger, read from VELMORA_LOG.
//
// The text is a comma-separated list of directives: a level ("info"), a target with a level
// ("velmora::midi=debug"), or a target alone (every level of it). A record passes when the
// directive with the longest target prefix that matches its target admits its level; a prefix
// matches every target that begins with it, byte for byte ("velmora::fx" matches
// "velmora::fx::chain" and also "velmora::fxx"); a directive without a target matches everything.
// When no directive matches, the record is disabled.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "platform/decode_log_targets.hpp"

namespace velmora::app {

/// The two targets of the audio decoder wrapper that the default filter lowers to warn: its
/// metadata reader and its MP3 decoder log under these.
inline constexpr std::array<std::string_view, 2> kDecoderQuietTargets = {
    platform::decode::kMetadataTarget,
    platform::decode::kMp3Target,
};

inline constexpr std::string_view kLogFilterVar = "VELMORA_LOG";

struct LogDirective {
  std::string target;  // empty: every target
  core::log::Level level;

  friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {}

  /// Whether the longest matching directive admits `level` for `target`.
  bool enabled(core::log::Level level, std::string_view target) const;
  /// The most verbose level any directive admits (Off without directives).
  core::log::Level most_verbose() const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

struct ParsedLogFilter {
  LogFilter filter;
  /// One text per directive that could not be read and was left out.
  std::vector<std::string> problems;
};

/// Info for every target, warn for the decoder's metadata and MP3 targets.
LogFilter default_log_filter();

/// Reads a filter text. Unreadable directives are left out and listed in `problems`.
ParsedLogFilter parse_log_filter(std::string_view text);

/// The filter for the value of VELMORA_LOG: the default when the variable is unset or blank, or
/// when none of its directives could be read.
ParsedLogFilter log_filter_from_env_value(const std::string* value);

/// Whether `target` begins with `prefix` (an empty prefix matches every target).
bool target_has_prefix(std::string_view target, std::string_view prefix);

}  // namespace velmora::app
