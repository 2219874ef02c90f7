// The playback module's commands: the stuck-note vouch and the two tone listings.
#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "sample_loader/sample_metadata.hpp"
#include "tone/tone_info.hpp"
#include "vfs/sample_listing.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;

void stuck_note_vouch(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<StuckNoteVouchState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto query = arg<std::uint64_t>(m, "queryId");
  if (!query) return m.responder.reject(query.error());
  auto notes = arg<std::vector<std::uint8_t>>(m, "notes");
  if (!notes) return m.responder.reject(notes.error());
  auto groups = arg<std::vector<std::uint8_t>>(m, "groups");
  if (!groups) return m.responder.reject(groups.error());
  (*state)->vouch(*query, *notes, *groups);
  m.responder.resolve_json("null");
}

// The tones of the instrument table with their sample folders (the instrument folder and its
// numbered sub-folders). The table is copied first, so no lock is held while the disk is read.
std::vector<std::pair<std::uint16_t, std::vector<fs::path>>> tone_folders(const fs::path& root) {
  std::vector<std::pair<std::uint16_t, fs::path>> copied;
  tone::TONE_INFO_TABLE.for_each(
      [&](tone::Tone t, const tone::ToneInfo& info) { copied.emplace_back(tone::tone_code(t), root / info.folder); });
  std::vector<std::pair<std::uint16_t, std::vector<fs::path>>> out;
  out.reserve(copied.size());
  for (auto& [code, folder] : copied) out.emplace_back(code, vfs::list_sample_subfolders(folder));
  return out;
}

// Layers a folder set spans: dyn1, dyn3, dyn4, and the second layer ("_dyn2" or unmarked names);
// release samples do not count.
unsigned layer_count(const std::vector<fs::path>& folders) {
  bool dyn1 = false, dyn2 = false, dyn3 = false, dyn4 = false, plain = false;
  for (const auto& folder : folders) {
    for (const auto& entry : vfs::load_filemap(folder).entries) {
      const std::string name = core::to_lower(entry.stem);
      if (name.find("_rel") != std::string::npos) continue;
      if (name.find("_dyn1") != std::string::npos) dyn1 = true;
      else if (name.find("_dyn2") != std::string::npos) dyn2 = true;
      else if (name.find("_dyn3") != std::string::npos) dyn3 = true;
      else if (name.find("_dyn4") != std::string::npos) dyn4 = true;
      else plain = true;
    }
  }
  return unsigned(dyn1) + unsigned(dyn3) + unsigned(dyn4) + unsigned(plain || dyn2);
}

bool has_loop_points(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    auto meta = sample_loader::sample_metadata::load_folder_sample_meta(folder);
    if (!meta) continue;
    for (const auto& [name, edit] : meta->entries) {
      if (edit.loop_start && edit.loop_end) return true;
    }
  }
  return false;
}

// The listings read many folders: they run on a thread of their own and answer from there, so
// the main thread keeps serving heartbeats and meter polls.
template <class Test>
void tone_listing(InvokeMessage& m, const CommandContext& ctx, const char* thread_name, Test test) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto root = (*state)->find_audio_dir();
  if (!root) return m.responder.resolve_json("[]");
  auto job = [root = *root, responder = m.responder, test] {
    auto out = nlohmann::ordered_json::array();
    for (const auto& [code, folders] : tone_folders(root)) {
      if (test(folders)) out.push_back(code);
    }
    answer_ordered(responder, out);
  };
  auto thread = core::spawn_thread({thread_name, 0}, job);
  if (!thread) return job();
  thread->detach();
}

void list_multi_dyn_tones(InvokeMessage& m, const CommandContext& ctx) {
  tone_listing(m, ctx, "multi-dyn-list", [](const std::vector<fs::path>& f) { return layer_count(f) >= 2; });
}

void list_looped_tones(InvokeMessage& m, const CommandContext& ctx) {
  tone_listing(m, ctx, "looped-list", [](const std::vector<fs::path>& f) { return has_loop_points(f); });
}

}  // namespace

void install_playback_commands(CommandTable& table) {
  table.set("stuck_note_vouch", stuck_note_vouch);
  table.set("list_multi_dyn_tones", list_multi_dyn_tones);
  table.set("list_looped_tones", list_looped_tones);
}

}  // namespace velmora::commands
