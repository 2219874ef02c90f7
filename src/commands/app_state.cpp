/*
 * Fills in the small helpers the command modules share: the library search, the build's report
 * settings, and the error texts and JSON answers that go back to the page.
 */
#include "commands/app_state.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"

#ifndef VELMORA_BUG_REPORT_URL
#define VELMORA_BUG_REPORT_URL ""
#endif

namespace velmora::commands {

BugReportSettings build_bug_report_settings() {
  BugReportSettings s;
  std::string url = VELMORA_BUG_REPORT_URL;
  // An empty text leaves `base_url` unset, so it reads as no address at all.
  if (!url.empty()) s.base_url = url;
  return s;
}

core::Result<fs::path> AppState::find_audio_dir() const {
  return sample_loader::audio_library::find_audio_dir(services.audio_dirs);
}

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

std::string missing_state_text(std::string_view parameter, std::string_view command, std::string_view type) {
  return fmt::format("state `{}` of command `{}` was never registered with the shell ({})", parameter, command, type);
}

void answer_ordered(const platform::shell::Responder& responder, const nlohmann::ordered_json& value, bool f32) {
  core::json::WriteOptions options = core::json::kCompact;
  // Without `f32`, a float 0.1 widened to double is written as 0.10000000149011612; with it, as
  // 0.1.
  if (f32) options.float_width = core::json::FloatWidth::F32;
  responder.resolve_json(core::json::write(value, options));
}

}  // namespace velmora::commands
