/*
 * Gives the instrument folders below a library root their instrument.json where it is lacking,
 * with tone codes and ids that do not clash with those already in use. A run first gathers the
 * codes and ids in use into one AllocState, then offers each folder to the packed restore and
 * after that to exactly one of the choir, pair or flat branches. The branches draw from that
 * shared state, fill a template, write it and add an empty samples.json. Gathering has to come
 * before the first allocation, because the allocator knows only what the state holds. Running out
 * of codes or failing a write becomes a warning in the PassReport, and the walk goes on.
 */
#include "sample_loader/sidecar_autogen.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/sidecar_restore.hpp"
#include "sample_loader/sidecar_templates.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::sidecar_autogen {

using nlohmann::json;
using sidecar::PassReport;
using sidecar::quoted;

namespace {

// Used by both the presence check and the note scan, so the two agree on which files count.
// sample_note_extreme relies on it when it reads three digits without testing them.
bool counts_as_numbered_sample(const vfs::VfsDirEntry& e) {
  return e.is_file && discovery::is_numbered_sample_file_name(e.path.filename().native());
}

// Folders whose name yields no text all fall back to the same word; unique_instrument_id then
// keeps their ids apart.
std::string folder_name_of(const fs::path& folder) {
  auto name = discovery::file_name_text(folder);
  return name ? *name : std::string("instrument");
}

std::string display_name_of(std::string name) {
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

// Judges the whole set by its S part, since that is the only part generated with a satb block. An
// unreadable file, a document that is not an object and "satb": null all give false, which sends
// the set on to be regenerated.
bool satb_complete(const fs::path& s_folder) {
  auto text = sidecar::read_whole(s_folder / sidecar::kSidecarName);
  if (!text) return false;
  auto doc = sidecar::parse_document(*text);
  if (!doc || !doc->is_object()) return false;
  auto v = doc->find("voicing");
  if (v == doc->end() || !v->is_object()) return false;
  auto s = v->find("satb");
  return s != v->end() && !s->is_null();
}

void warn_no_code(const fs::path& folder, PassReport& report) {
  sidecar::report_warning(&report, kLogTarget,
                          fmt::format("[auto-sidecar] no free tone code up to {} for {} — folder skipped",
                                      kMaxToneCode, quoted(folder)));
}

/// Keeps a copy of a sidecar about to be replaced as instrument.json.bak; false when it could not.
bool back_up_sidecar(const fs::path& file, PassReport& report) {
  std::error_code ec;
  // With nothing there, there is nothing to lose, so that counts as success. symlink_status does
  // not follow links, so a dangling link is not taken for an absent file.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return true;
  auto bytes = sidecar::read_whole(file);
  fs::path bak = file;
  bak += ".bak";
  if (bytes) {
    auto done = sidecar::write_whole(bak, *bytes);
    if (done) {
      core::log::info(kLogTarget, "[auto-sidecar] kept a copy of {} as {} before regenerating the choir set",
                      quoted(file), quoted(bak));
      // The copy is itself a file written by the run, so it is reported ahead of the sidecar that
      // replaces the original.
      report.changed.push_back(bak);
      return true;
    }
    sidecar::report_warning(&report, kLogTarget,
                            fmt::format("[auto-sidecar] could not keep a copy of {}: {} — the choir set is left as it is",
                                        quoted(file), done.error()));
    return false;
  }
  sidecar::report_warning(&report, kLogTarget,
                          fmt::format("[auto-sidecar] could not keep a copy of {}: {} — the choir set is left as it is",
                                      quoted(file), bytes.error()));
  return false;
}

void choir_branch(const fs::path& folder, const std::string& category, const std::string& name,
                  const std::string& display, AllocState& state, PassReport& report) {
  // The set check and the replacement of the part sidecars are one read-modify-write: held under
  // the sidecar lock so that a run after an install does not interleave with other writers.
  std::lock_guard guard(sidecar::SIDECAR_LOCK);
  if (satb_complete(folder / "S")) return;
  // Every part sidecar about to be replaced is kept as instrument.json.bak first; when one cannot
  // be kept, the set is left as it is rather than half replaced.
  for (const char* part : {"S", "A", "T", "B"}) {
    if (!back_up_sidecar(folder / part / sidecar::kSidecarName, report)) return;
  }
  std::optional<std::uint64_t> codes[4];  // B, T, A, S
  // Codes are drawn from bass to soprano, so from 256 upward B gets 256, T 257, A 258 and S 259.
  // All four are needed before anything is written, because the S document names every one of
  // them. If a later draw fails, the earlier codes stay marked as used but no part sidecar is
  // replaced.
  for (auto& c : codes) {
    c = allocate_tone_code(state);
    if (!c) {
      warn_no_code(folder, report);
      return;
    }
  }
  const std::uint64_t b = *codes[0], t = *codes[1], a = *codes[2], s = *codes[3];
  // A part without a numbered sample gets the full range 0 to 127 instead of an empty one.
  auto low_of = [&](const char* part) { return sample_note_extreme(folder / part, false).value_or(0); };
  auto high_of = [&](const char* part) { return sample_note_extreme(folder / part, true).value_or(127); };
  // S is the part shown in the menu, so it asks for the plain folder name; the others add their
  // letter, as in "Chorale" and "Chorale-A". Each call enters its result into used_ids, so the
  // four cannot collide with one another.
  const std::string s_id = unique_instrument_id(state.used_ids, name, category, s);
  const std::string a_id = unique_instrument_id(state.used_ids, name + "-A", category, a);
  const std::string t_id = unique_instrument_id(state.used_ids, name + "-T", category, t);
  const std::string b_id = unique_instrument_id(state.used_ids, name + "-B", category, b);
  sidecar_templates::SatbRanges r;
  // The narrowing loses nothing, as allocate_tone_code returns no code above kMaxToneCode.
  r.s = static_cast<std::uint32_t>(s);
  r.a = static_cast<std::uint32_t>(a);
  r.t = static_cast<std::uint32_t>(t);
  r.b = static_cast<std::uint32_t>(b);
  r.s_low = low_of("S"), r.s_high = high_of("S");
  r.a_low = low_of("A"), r.a_high = high_of("A");
  r.t_low = low_of("T"), r.t_high = high_of("T");
  r.b_low = low_of("B"), r.b_high = high_of("B");
  // The overall range comes from the outer voices alone: with B at 36 to 40 and S at 60 to 72 it
  // is 36 to 72, whatever A and T hold.
  r.low = r.b_low;
  r.high = r.s_high;
  struct Part {
    const char* letter;
    std::uint64_t code;
    std::string id, name;
    bool hidden;
  };
  const Part parts[4] = {{"S", s, s_id, display, false},
                         {"A", a, a_id, display + " alto", true},
                         {"T", t, t_id, display + " tenor", true},
                         {"B", b, b_id, display + " bass", true}};
  for (const auto& p : parts) {
    const fs::path file = folder / p.letter / sidecar::kSidecarName;
    // Only S receives the ranges. They are what satb_complete looks for, so the next run leaves
    // the set alone.
    const json doc = sidecar_templates::satb_sidecar_template(
        p.id, p.name, category, p.code, p.hidden,
        p.letter[0] == 'S' ? std::optional<sidecar_templates::SatbRanges>(r) : std::nullopt);
    write_sidecar_json(file, doc, fmt::format("satb-{} (tone {})", p.letter, p.code), &report);
  }
  for (const char* part : {"S", "A", "T", "B"}) write_empty_samples_json(folder / part, &report);
}

// Has three outcomes: both halves present means nothing to do, neither means a fresh pair, and one
// means the other half is built to match it. The existing half is only read, never rewritten.
void pair_branch(const fs::path& folder, const std::string& category, const std::string& name,
                 const std::string& display, AllocState& state, PassReport& report) {
  const fs::path hi = folder / "hi", lo = folder / "lo";
  const bool hi_file = discovery::is_file_through_link(hi / sidecar::kSidecarName);
  const bool lo_file = discovery::is_file_through_link(lo / sidecar::kSidecarName);
  if (hi_file && lo_file) return;
  if (!hi_file && !lo_file) {
    // Both codes must be in hand before the first write, since each half names the other as its
    // partner. The lo half draws first and so gets the lower code; hi draws only if lo succeeded.
    auto lo_code = allocate_tone_code(state);
    auto hi_code = lo_code ? allocate_tone_code(state) : std::nullopt;
    if (!lo_code || !hi_code) {
      warn_no_code(folder, report);
      return;
    }
    const std::string hi_id = unique_instrument_id(state.used_ids, name, category, *hi_code);
    const std::string lo_id = unique_instrument_id(state.used_ids, name + "-lo", category, *lo_code);
    // The four codes go in as own, partner, lo, hi. The first two swap between the halves while
    // the last two stay put. The hi half is the visible one and carries the layer split.
    write_sidecar_json(hi / sidecar::kSidecarName,
                       sidecar_templates::layer_split_sidecar_template(hi_id, display, category, *hi_code, *lo_code,
                                                                       *lo_code, *hi_code, false, true),
                       fmt::format("hi-partner (tones {}/{})", *hi_code, *lo_code), &report);
    write_sidecar_json(lo / sidecar::kSidecarName,
                       sidecar_templates::layer_split_sidecar_template(lo_id, display + " lo", category, *lo_code,
                                                                       *hi_code, *lo_code, *hi_code, true, false),
                       fmt::format("lo-partner (tones {}/{})", *lo_code, *hi_code), &report);
    write_empty_samples_json(hi, &report);
    write_empty_samples_json(lo, &report);
    return;
  }
  const bool heal_hi = !hi_file;
  auto partner = read_partner_sidecar((heal_hi ? lo : hi) / sidecar::kSidecarName);
  // Without a readable partner there is no code to point at, so the pair stays as it is and no
  // code is used up.
  if (!partner) return;
  auto t = allocate_tone_code(state);
  if (!t) {
    warn_no_code(folder, report);
    return;
  }
  // Exactly one half should be visible, and the visible one holds the split. A hidden partner
  // therefore makes the new half visible with a split; a visible partner makes it hidden without
  // one.
  const bool hidden = !partner->menu_hidden;
  const bool split = partner->menu_hidden;
  if (heal_hi) {
    const std::string id = unique_instrument_id(state.used_ids, name, category, *t);
    // Healing hi puts the new code in the own and hi slots and the partner's in the other two.
    // With partner 500 and new code 256 the order is 256, 500, 500, 256.
    write_sidecar_json(hi / sidecar::kSidecarName,
                       sidecar_templates::layer_split_sidecar_template(id, display, category, *t, partner->tone,
                                                                       partner->tone, *t, hidden, split),
                       fmt::format("heal-hi (tone {}, partner {})", *t, partner->tone), &report);
    write_empty_samples_json(hi, &report);
  } else {
    const std::string id = unique_instrument_id(state.used_ids, name + "-lo", category, *t);
    write_sidecar_json(lo / sidecar::kSidecarName,
                       sidecar_templates::layer_split_sidecar_template(id, display + " lo", category, *t,
                                                                       partner->tone, *t, partner->tone, hidden, split),
                       fmt::format("heal-lo (tone {}, partner {})", *t, partner->tone), &report);
    write_empty_samples_json(lo, &report);
  }
}

void flat_branch(const fs::path& folder, const std::string& category, const std::string& name,
                 const std::string& display, AllocState& state, PassReport& report) {
  // Both searches go into subfolders. One sidecar anywhere below is enough to stop, which also
  // covers one the restore step has just put there.
  if (has_sidecar_below(folder) || !has_numbered_samples_below(folder)) return;
  auto t = allocate_tone_code(state);
  if (!t) {
    warn_no_code(folder, report);
    return;
  }
  const std::string id = unique_instrument_id(state.used_ids, name, category, *t);
  write_sidecar_json(folder / sidecar::kSidecarName,
                     sidecar_templates::flat_sidecar_template(id, display, category, *t, name),
                     fmt::format("flat (tone {})", *t), &report);
  write_empty_samples_json(folder, &report);
}

}  // namespace

// Searches on a local copy, so a failed call leaves next_code where it was. The bound is tested
// before the set, which ends the loop at 65536 at the latest. Codes below next_code are not looked
// at again within the run.
std::optional<std::uint64_t> allocate_tone_code(AllocState& state) {
  std::uint64_t code = state.next_code;
  while (code <= kMaxToneCode && state.used_tones.count(code)) ++code;
  if (code > kMaxToneCode) return std::nullopt;
  state.used_tones.insert(code);
  state.next_code = code + 1;
  return code;
}

std::string unique_instrument_id(std::set<std::string>& used_ids, std::string_view base, std::string_view category,
                                 std::uint64_t tone) {
  std::string id(base);
  if (used_ids.count(id)) {
    id = fmt::format("{}-{}", base, category);
    if (used_ids.count(id)) {
      id = fmt::format("{}-{}", base, tone);
      // Counting starts at 2 because the form without a counter stands for the first. The set is
      // finite, so a free id is always reached.
      for (unsigned k = 2; used_ids.count(id); ++k) id = fmt::format("{}-{}-{}", base, tone, k);
    }
  }
  used_ids.insert(id);
  return id;
}

// A sidecar that cannot be read or is not a JSON object adds nothing. Code and id are picked up
// independently, so a document with just one of them still reserves that one.
std::pair<std::set<std::uint64_t>, std::set<std::string>> collect_used_tones(const fs::path& root) {
  std::pair<std::set<std::uint64_t>, std::set<std::string>> out;
  for (const auto& rel : discovery::find_instrument_sidecars(root)) {
    auto text = sidecar::read_whole(root / rel / sidecar::kSidecarName);
    if (!text) continue;
    auto doc = sidecar::parse_document(*text);
    if (!doc || !doc->is_object()) continue;
    if (auto it = doc->find(sidecar::kToneKey); it != doc->end()) {
      if (auto code = sidecar::json_unsigned(*it)) out.first.insert(*code);
    }
    if (auto it = doc->find("id"); it != doc->end() && it->is_string()) out.second.insert(it->get<std::string>());
  }
  return out;
}

// Needs a string id as well as a code before it accepts the document, though healing uses only the
// code and the menu flag.
std::optional<PartnerSidecar> read_partner_sidecar(const fs::path& path) {
  auto text = sidecar::read_whole(path);
  if (!text) return std::nullopt;
  auto doc = sidecar::parse_document(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto tone = doc->find(sidecar::kToneKey);
  auto id = doc->find("id");
  if (tone == doc->end() || id == doc->end() || !id->is_string()) return std::nullopt;
  auto code = sidecar::json_unsigned(*tone);
  // A partner code beyond 16 bits names no tone; a half healed from it would be unreadable too.
  if (!code || *code > kMaxToneCode) return std::nullopt;
  PartnerSidecar out{id->get<std::string>(), *code, false};
  // An absent or non-boolean menuHidden leaves the partner counted as visible.
  if (auto h = doc->find("menuHidden"); h != doc->end() && h->is_boolean()) out.menu_hidden = h->get<bool>();
  return out;
}

bool has_sidecar_below(const fs::path& folder) {
  std::error_code ec;
  if (fs::status(folder / sidecar::kSidecarName, ec).type() == fs::file_type::regular) return true;
  // The constructor resets ec, so the error left by looking up an absent sidecar does not stop the
  // loop. A folder that cannot be opened ends the search there with false instead of throwing.
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!discovery::is_real_dir_entry(*it)) continue;
    if (has_sidecar_below(it->path())) return true;
  }
  return false;
}

bool has_numbered_samples_below(const fs::path& folder) {
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    // Linked folders are not entered, so a link pointing back up the tree cannot make the
    // recursion endless.
    if (e.is_dir && !e.is_symlink) {
      if (has_numbered_samples_below(e.path)) return true;
    } else if (counts_as_numbered_sample(e)) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> sample_note_extreme(const fs::path& folder, bool highest) {
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return std::nullopt;
  // Stays empty when no file counts, which lets the caller tell "no samples" from a lowest note of
  // 0.
  std::optional<std::uint32_t> best;
  for (const auto& e : *entries) {
    if (!counts_as_numbered_sample(e)) continue;
    const std::string name = e.path.filename().native();
    // For "060_C4.wav" this is 0 * 100 + 6 * 10 + 0 = 60. Nothing caps the value at 127, so a
    // prefix such as 200 passes through unchanged.
    const std::uint32_t note = static_cast<std::uint32_t>((name[0] - '0') * 100 + (name[1] - '0') * 10 + (name[2] - '0'));
    if (!best || (highest ? note > *best : note < *best)) best = note;
  }
  return best;
}

bool is_role_path(const fs::path& relative) {
  // An empty path has no first component to dereference, and the first component of a rooted path
  // would be its root rather than a folder name.
  if (relative.empty() || relative.has_root_path()) return false;
  const fs::path first = *relative.begin();
  return discovery::is_role_folder_name(first.native());
}

bool write_sidecar_json(const fs::path& path, const json& value, std::string_view label, PassReport* report) {
  std::string bytes;
  try {
    // Serialising can throw; nlohmann::json, for one, rejects strings that are not valid UTF-8.
    // The bytes are built completely before the write, so a failure here leaves any existing file
    // untouched and costs only this one sidecar.
    bytes = sidecar::document_bytes(value);
  } catch (const std::exception& e) {
    sidecar::report_warning(report, kLogTarget,
                            fmt::format("[auto-sidecar] serialize failed {}: {}", quoted(path), e.what()));
    return false;
  }
  auto done = sidecar::write_whole_locked(path, bytes);
  if (!done) {
    sidecar::report_warning(report, kLogTarget,
                            fmt::format("[auto-sidecar] write failed {}: {}", quoted(path), done.error()));
    return false;
  }
  core::log::info(kLogTarget, "[auto-sidecar] generated {} {}", label, quoted(path));
  if (report) report->changed.push_back(path);
  return true;
}

void write_empty_samples_json(const fs::path& folder, PassReport* report) {
  const fs::path path = folder / "samples.json";
  std::error_code ec;
  // Whatever holds the name is kept, even a dangling link or text that is not JSON. A status error
  // other than absence also gives a different type, so nothing is written then either.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return;
  auto done = sidecar::write_whole_locked(path, "{}\n");
  if (!done) {
    sidecar::report_warning(report, kLogTarget,
                            fmt::format("[auto-sidecar] samples.json write failed {}: {}", quoted(path), done.error()));
    return;
  }
  core::log::info(kLogTarget, "[auto-sidecar] generated empty samples.json {}", quoted(path));
  if (report) report->changed.push_back(path);
}

PassReport ensure_instrument_sidecars(const fs::path& root, bool roles_only,
                                      const std::set<std::uint64_t>& extra_used_tones,
                                      const std::set<std::string>& extra_used_ids) {
  PassReport report;
  AllocState state;
  auto [tones, ids] = collect_used_tones(root);
  state.used_tones = std::move(tones);
  state.used_ids = std::move(ids);
  // Codes and ids the caller knows from elsewhere are blocked the same way as those found under
  // the root.
  state.used_tones.insert(extra_used_tones.begin(), extra_used_tones.end());
  state.used_ids.insert(extra_used_ids.begin(), extra_used_ids.end());
  state.next_code = kFirstGeneratedCode;

  const auto scope = roles_only ? discovery::RootScope::RoleFolders : discovery::RootScope::AllFolders;
  for (const auto& f : discovery::for_each_instrument_folder(root, scope)) {
    const std::string name = folder_name_of(f.path);
    const std::string display = display_name_of(name);
    // The folder itself comes first, followed by those part subfolders that really exist.
    std::vector<fs::path> candidates{f.path};
    for (const char* sub : {"hi", "lo", "S", "A", "T", "B"}) {
      if (discovery::is_real_dir(f.path / sub)) candidates.push_back(f.path / sub);
    }
    // Must run before the branches: they look at which sidecars exist and generate only where
    // something is lacking. Sharing the state lets restored and generated sidecars draw on one set
    // of codes and ids.
    sidecar_restore::restore_packed_sidecar(candidates, f.category, state, &report);
    // The choir test takes precedence over the pair test. A pair needs audio in both halves, so a
    // folder with only a filled "hi" goes to the flat branch, which can find those samples below
    // and write one sidecar in the folder itself.
    if (discovery::is_satb_set(f.path)) {
      choir_branch(f.path, f.category, name, display, state, report);
    } else if (discovery::is_real_dir(f.path / "hi") && discovery::is_real_dir(f.path / "lo") &&
               discovery::folder_has_audio(f.path / "hi") && discovery::folder_has_audio(f.path / "lo")) {
      pair_branch(f.path, f.category, name, display, state, report);
    } else {
      flat_branch(f.path, f.category, name, display, state, report);
    }
  }
  // This folder is only ever restored, not generated for, and a roles-only run leaves it out.
  if (!roles_only && discovery::is_real_dir(root / "solfege")) {
    sidecar_restore::restore_packed_sidecar({root / "solfege"}, "solfege", state, &report);
  }
  return report;
}

PassReport ensure_sidecars_fresh(const fs::path& root) { return ensure_instrument_sidecars(root, false); }

}  // namespace velmora::sample_loader::sidecar_autogen
