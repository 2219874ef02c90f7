/*
 * Turns a comma-separated text into an ordered list of directives and decides from that list
 * whether a record of a given level and target passes. Order matters: when two matching targets
 * are equally long, the one later in the list decides. Pieces that cannot be read become problem
 * texts instead of ending the parse, so a caller gets a filter either way. The entry point for the
 * environment value puts the default list in place when no directive is left.
 */
#include "app/log_filter.hpp"

#include <optional>

#include <fmt/format.h>

namespace velmora::app {
namespace {

using core::log::Level;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Folds only `a` to lower case, so `b` must already be lower case, as the entries of kWords are.
// Bytes outside A to Z are compared unchanged.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [text, level] : kWords) {
    if (iequals(word, text)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (c == ' ' || c == '\t' || c == '=' || c == ',') return false;
  }
  return true;
}

}  // namespace

bool target_has_prefix(std::string_view target, std::string_view prefix) {
  return target.size() >= prefix.size() && target.compare(0, prefix.size(), prefix) == 0;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // Off has the lowest value, so without this check the comparison at the end would admit it under
  // any matching directive.
  if (level == Level::Off) return false;
  const LogDirective* best = nullptr;
  for (const LogDirective& d : directives_) {
    // ">=" lets a later directive for the same target override an earlier one.
    if (target_has_prefix(target, d.target) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  // A larger value is more verbose: with best at Warn, Error passes and Info does not.
  return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

Level LogFilter::most_verbose() const {
  Level most = Level::Off;
  for (const LogDirective& d : directives_) {
    if (static_cast<int>(d.level) > static_cast<int>(most)) most = d.level;
  }
  return most;
}

LogFilter default_log_filter() {
  std::vector<LogDirective> d{{"", Level::Info}};
  // These targets are longer than the empty one, so they win over Info for the records they match.
  for (std::string_view t : kDecoderQuietTargets) d.push_back({std::string(t), Level::Warn});
  return LogFilter(std::move(d));
}

ParsedLogFilter parse_log_filter(std::string_view text) {
  ParsedLogFilter out;
  std::vector<LogDirective> directives;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view part = trim_ascii(text.substr(0, comma));
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A level word is tried first, so "debug" alone sets the level for all targets and cannot
        // name a target.
        if (auto level = parse_level(part)) {
          directives.push_back({"", *level});
        } else if (valid_target(part)) {
          directives.push_back({std::string(part), Level::Trace});
        } else {
          out.problems.push_back(fmt::format("invalid directive '{}'", part));
        }
      } else {
        std::string_view target = trim_ascii(part.substr(0, eq));
        // The split is at the first '=', so "a=b=info" has the word "b=info" and is reported as an
        // invalid level.
        std::string_view word = trim_ascii(part.substr(eq + 1));
        auto level = parse_level(word);
        if (!valid_target(target)) {
          out.problems.push_back(fmt::format("invalid target in directive '{}'", part));
        } else if (!level) {
          out.problems.push_back(fmt::format("invalid level '{}' in directive '{}'", word, part));
        } else {
          directives.push_back({std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  out.filter = LogFilter(std::move(directives));
  return out;
}

ParsedLogFilter log_filter_from_env_value(const std::string* value) {
  if (value == nullptr || trim_ascii(*value).empty()) return {default_log_filter(), {}};
  ParsedLogFilter parsed = parse_log_filter(*value);
  // Only the filter is replaced. The problems stay, so the caller can still report why the default
  // is in use.
  if (parsed.filter.directives().empty()) parsed.filter = default_log_filter();
  return parsed;
}

}  // namespace velmora::app
