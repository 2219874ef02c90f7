#pragma once
// Console output of the tools: every line is formatted first and written whole with one call, so
// lines of different worker threads may interleave but are never cut.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace velmora::tools {

inline void write_whole(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

template <typename... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  write_whole(stdout, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void errln(fmt::format_string<Args...> f, Args&&... args) {
  write_whole(stderr, fmt::format(f, std::forward<Args>(args)...));
}

/// Debug switches are on by the mere presence of the variable, whatever its value.
inline bool env_present(const char* name) { return std::getenv(name) != nullptr; }

/// A note number in debug form: "Some(60)".
inline std::string some_note(unsigned note) { return fmt::format("Some({})", note); }

}  // namespace velmora::tools
