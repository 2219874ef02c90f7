/*
 * Works over the candidate folders in two rounds. The first reads each folder's pack, writes back
 * a missing credit file at once and collects the packed instrument.json documents that can be
 * used. The second writes those out, after a check that covers a whole hi/lo or SATB set; it has
 * to wait for the first round because one taken code stops the entire set. AllocState is shared
 * with the caller: tones and ids used here are looked up and recorded there, so later instruments
 * avoid them.
 */
#include "sample_loader/sidecar_restore.hpp"

#include <system_error>

#include "core/log.hpp"
#include "sample_loader/discovery.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::sidecar_restore {

using nlohmann::json;
using sidecar::PassReport;
using sidecar_autogen::kLogTarget;
using sidecar::quoted;

namespace {

bool exists_as_file(const fs::path& p) { return discovery::is_file_through_link(p); }

// A member that is present but null counts as not set, so "layerSplit": null does not mark the
// file as part of a set.
bool member_set(const json& doc, const char* pointer) {
  const json::json_pointer ptr(pointer);
  return doc.contains(ptr) && !doc.at(ptr).is_null();
}

}  // namespace

bool packed_id_in_use(const PackedSidecar& packed, const std::set<std::string>& used_ids) {
  return packed.id && used_ids.count(*packed.id) > 0;
}

void restore_packed_sidecar(const std::vector<fs::path>& candidates, std::string_view category,
                            sidecar_autogen::AllocState& state, PassReport* report) {
  if (candidates.empty()) return;
  const fs::path main_credit = candidates.front() / "_credit.txt";
  std::vector<PackedSidecar> collected;
  for (const auto& folder : candidates) {
    const vfs::PackHandle pack = vfs::pack_for_folder(folder);
    if (!pack) continue;
    // The credit goes to the first candidate, whichever folder's pack holds it. Once one pack has
    // supplied it, main_credit exists and later packs are passed over. A failure is only reported;
    // the instrument.json of the same folder is still tried.
    if (!exists_as_file(folder / "_credit.txt") && !exists_as_file(main_credit) && pack->members.count("_credit.txt")) {
      auto bytes = vfs::pack_read_member(*pack, "_credit.txt");
      core::Result<void> written = bytes ? sidecar::write_whole(main_credit, *bytes) : core::err(bytes.error());
      if (written) {
        core::log::info(kLogTarget, "[pack] restored {} from {}", quoted(main_credit), quoted(pack->path));
        if (report) report->changed.push_back(main_credit);
      } else {
        sidecar::report_warning(report, kLogTarget,
                                fmt::format("[pack] could not restore {}: {}", quoted(main_credit), written.error()));
      }
    }
    // A file already on disk wins without its content being looked at, even when it is not valid
    // JSON.
    if (exists_as_file(folder / sidecar::kSidecarName) || !pack->members.count(std::string(sidecar::kSidecarName))) {
      continue;
    }
    auto raw = vfs::pack_read_member(*pack, sidecar::kSidecarName);
    if (!raw) {
      sidecar::report_warning(report, kLogTarget,
                              fmt::format("[pack] could not read the packed instrument.json in {}: {}",
                                          quoted(pack->path), raw.error()));
      continue;
    }
    auto doc = sidecar::parse_document(*raw);
    if (!doc) {
      sidecar::report_warning(
          report, kLogTarget,
          fmt::format("[pack] {}: packed instrument.json does not parse ({}) — not restored, a default will be generated",
                      quoted(pack->path), doc.error()));
      continue;
    }
    if (!doc->is_object()) {
      sidecar::report_warning(
          report, kLogTarget,
          fmt::format("[pack] {}: packed instrument.json is not a JSON object — not restored, a default will be generated",
                      quoted(pack->path)));
      continue;
    }
    PackedSidecar p;
    p.folder = folder;
    // The raw text is kept beside the parsed document, because serializing again need not give
    // back the packed bytes.
    p.raw = std::move(*raw);
    p.object = std::move(*doc);
    if (auto it = p.object.find(sidecar::kToneKey); it != p.object.end()) {
      // A code beyond 16 bits names no tone (the registry would reject the file): it counts as
      // absent, so the restored copy gets a free code instead of being restored unusable.
      if (auto code = sidecar::json_unsigned(*it); code && *code <= sidecar_autogen::kMaxToneCode) p.tone = code;
    }
    if (auto it = p.object.find("id"); it != p.object.end() && it->is_string()) p.id = it->get<std::string>();
    p.set_member = member_set(p.object, "/behavior/layerSplitPartner") || member_set(p.object, "/voicing/layerSplit") ||
                   member_set(p.object, "/voicing/satb");
    collected.push_back(std::move(p));
  }

  // One marked member makes the whole collection count as a set. Example: hi has tone 300, lo has
  // 301, and 301 is taken. Restoring hi alone would leave its layerSplitPartner pointing at
  // another instrument, so no instrument.json is written and no tone or id is recorded.
  bool any_set_member = false;
  for (const auto& p : collected) any_set_member = any_set_member || p.set_member;
  if (any_set_member) {
    for (const auto& p : collected) {
      if ((p.tone && state.used_tones.count(*p.tone)) || packed_id_in_use(p, state.used_ids)) {
        sidecar::report_warning(
            report, kLogTarget,
            fmt::format("[pack] {}: the packed default instrument.json of this hi/lo or SATB set carries a tone or id "
                        "already in use — none of the set is restored; a fresh set will be generated",
                        quoted(candidates.front())));
        return;
      }
    }
  }

  for (auto& p : collected) {
    const fs::path target = p.folder / sidecar::kSidecarName;
    // A missing tone makes tone_free false, since a code must then be allocated, while a missing
    // id leaves id_free true. A packed {"rustTone":301} with 301 free is therefore written as it
    // is, still without an id.
    const bool tone_free = p.tone && !state.used_tones.count(*p.tone);
    const bool id_free = !p.id || !state.used_ids.count(*p.id);
    if (tone_free && id_free) {
      auto done = sidecar::write_whole_locked(target, p.raw);
      if (!done) {
        sidecar::report_warning(report, kLogTarget,
                                fmt::format("[pack] could not restore {}: {}", quoted(target), done.error()));
        continue;
      }
      core::log::info(kLogTarget, "[pack] restored {} from the pack (tone {})", quoted(target), *p.tone);
      // Recorded after the write, so a failed one leaves the tone and id available to others.
      state.used_tones.insert(*p.tone);
      if (p.id) state.used_ids.insert(*p.id);
      if (report) report->changed.push_back(target);
      continue;
    }
    std::uint64_t code = 0;
    // Tone and id are settled separately, so the half that is free is kept: with 300 free and the
    // id taken, the code stays 300 and only the id changes.
    if (tone_free) {
      code = *p.tone;
      state.used_tones.insert(code);
    } else {
      auto fresh = sidecar_autogen::allocate_tone_code(state);
      if (!fresh) {
        sidecar::report_warning(report, kLogTarget,
                                fmt::format("[pack] no free tone code up to {} for {} — not restored",
                                            sidecar_autogen::kMaxToneCode, quoted(target)));
        continue;
      }
      code = *fresh;
      p.object[std::string(sidecar::kToneKey)] = code;
    }
    if (p.id && !state.used_ids.count(*p.id)) {
      state.used_ids.insert(*p.id);
    } else {
      // Reached for a taken id and also for a missing one. In the second case the folder name is
      // the base, or "instrument" when the folder yields no text.
      const std::string base = p.id ? *p.id : discovery::file_name_text(p.folder).value_or("instrument");
      p.object["id"] = sidecar_autogen::unique_instrument_id(state.used_ids, base, category, code);
    }
    std::string bytes;
    try {
      bytes = sidecar::document_bytes(p.object);
    } catch (const std::exception& e) {
      sidecar::report_warning(report, kLogTarget,
                              fmt::format("[pack] could not serialize the restored {}: {}", quoted(target), e.what()));
      continue;
    }
    auto done = sidecar::write_whole_locked(target, bytes);
    if (!done) {
      sidecar::report_warning(report, kLogTarget,
                              fmt::format("[pack] could not restore {}: {}", quoted(target), done.error()));
      continue;
    }
    if (report) report->changed.push_back(target);
    sidecar::report_warning(report, kLogTarget,
                            fmt::format("[pack] restored {} from the pack, but its tone/id was already in use here — "
                                        "reallocated to tone {} (the pack itself is unchanged)",
                                        quoted(target), code));
  }
}

}  // namespace velmora::sample_loader::sidecar_restore
