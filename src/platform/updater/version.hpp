#pragma once
// Semantic versions ("1.4.0", "2.0.0-beta.2+build.7") and their precedence.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  ///< dot-separated identifiers after "-"; empty for a release
  std::string build;                     ///< after "+"; ignored by comparisons
};

/// Parses MAJOR.MINOR.PATCH[-PRE][+BUILD] (a leading "v" is allowed). Numbers have no leading
/// zeros; identifiers are [0-9A-Za-z-], numeric pre-release identifiers have no leading zeros.
core::Result<Version> parse_version(std::string_view text);

/// Precedence: negative when a < b, 0 when equal (build metadata ignored), positive when a > b.
/// A pre-release ranks below its release; identifiers compare numerically when both are
/// numeric, numeric below alphanumeric, else by ASCII; a longer list wins a tie.
int compare_versions(const Version& a, const Version& b);

}  // namespace velmora::platform::updater
