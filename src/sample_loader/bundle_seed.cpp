/*
 * Copies into the user's audio tree what a factory tree has and the user's lacks, one folder level
 * at a time. seed_user_library resolves both roots, takes the library's lock, collects the tone
 * codes and ids already present, then runs the recursive copy and the piano-noise step, which fill
 * one shared summary. The set of known instruments grows with each instrument copied, so it also
 * catches duplicates within the factory tree. Copied items are built under a staging name beside
 * their target and then renamed. An entry that fails to copy is logged and recorded, and its
 * siblings are still tried.
 */
#include "sample_loader/bundle_seed.hpp"

#include <algorithm>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_loader/sidecar.hpp"
#include "vfs/access.hpp"

namespace velmora::sample_loader::bundle_seed {

using sidecar::quoted;

namespace {

// Looks at the name itself and not at what a link points to, so a dangling link still counts as
// present and keeps its name.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool is_link(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_symlink(ec);
}

core::Result<void> from_ec(const std::error_code& ec, const fs::path& path) {
  if (!ec) return {};
  return core::err(fmt::format("{}: {}", quoted(path), ec.message()));
}

core::Result<void> appeared(const fs::path& target) {
  return core::err(fmt::format("{} appeared during the copy — left as it is", quoted(target)));
}

// Removes the staging copies an earlier seeding left in `folder` (it failed, or the program was
// ended, before the rename into place). Only real folders and files are removed, never a link.
void remove_stale_staging(const fs::path& folder) {
  std::error_code ec;
  // The paths are collected first and removed afterwards, so the folder is not changed while it is
  // being iterated.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().rfind(kStagingPrefix, 0) != 0 || is_link(*it)) continue;
    stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (rec)
      core::log::warn(kLogTarget, "[bundle-seed] could not remove the stale staging copy {}: {}", quoted(p), rec.message());
    else
      core::log::info(kLogTarget, "[bundle-seed] removed the stale staging copy {}", quoted(p));
  }
}

void add_known(KnownInstruments& known, const SidecarTone& t) {
  if (t.tone) known.tones.insert(*t.tone);
  if (t.id) known.ids.insert(*t.id);
}

// Acts only when the user already has the noise folder as a real directory with loose audio files
// in it. It first makes sure a pack is there, installing the factory's if needed, then moves out
// the loose files whose bytes the pack holds.
void seed_piano_noises(const fs::path& factory, const fs::path& user, SeedSummary& summary) {
  const fs::path noise = user / kPianoNoiseFolder;
  if (!discovery::is_real_dir(noise)) return;
  // The pack is named after its folder: "_acoustic-piano-noises" gives
  // "_acoustic-piano-noises.velmora".
  const std::string pack_name = noise.filename().native() + ".velmora";
  std::vector<fs::path> loose;
  std::error_code ec;
  fs::directory_iterator it(noise, ec), end;
  if (ec) return;
  for (; !ec && it != end; it.increment(ec)) {
    if (!discovery::is_regular_entry(*it)) continue;
    const std::string name = it->path().filename().native();
    if (!core::is_valid_utf8(name) || name.front() == '.' || !discovery::is_audio_file(it->path())) continue;
    loose.push_back(it->path());
  }
  std::sort(loose.begin(), loose.end(), [](const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) < 0; });
  if (loose.empty()) return;
  const fs::path user_pack = noise / pack_name;
  const fs::path rel_pack = fs::path(kPianoNoiseFolder) / pack_name;
  // Whatever already bears the pack's name is kept, and the loose files are then compared with
  // that instead of the factory's pack.
  if (!exists_no_follow(user_pack)) {
    const fs::path factory_pack = factory / kPianoNoiseFolder / pack_name;
    if (fs::symlink_status(factory_pack, ec).type() != fs::file_type::regular) return;
    auto opened = vfs::pack_open(factory_pack);
    if (!opened) {
      sidecar::report_warning(nullptr, kLogTarget,
                              fmt::format("[bundle-seed] bundled {} is unreadable: {}", quoted(factory_pack), opened.error()));
      return;
    }
    // At least one loose file must equal its packed member before the pack is installed. A folder
    // whose files all differ from the factory's is left as it is.
    if (std::none_of(loose.begin(), loose.end(), [&](const fs::path& f) { return pack_member_matches_file(**opened, f); })) {
      return;
    }
    const fs::path staging = noise / (pack_name + ".seeding");
    std::error_code cec;
    fs::copy_file(factory_pack, staging, fs::copy_options::overwrite_existing, cec);
    core::Result<void> done = from_ec(cec, staging);
    if (done) {
      // A POSIX rename replaces an existing file without an error, so the name is checked again
      // after the copy, which may have taken a while.
      if (exists_no_follow(user_pack)) {
        done = appeared(user_pack);
      } else {
        fs::rename(staging, user_pack, cec);
        done = from_ec(cec, user_pack);
      }
    }
    if (!done) {
      sidecar::report_warning(nullptr, kLogTarget,
                              fmt::format("[bundle-seed] could not copy bundled {} into {}: {}", quoted(factory_pack),
                                          quoted(noise), done.error()));
      summary.failed.push_back(rel_pack);
      return;
    }
    vfs::clear_pack_folder_cache();
    summary.copied.push_back(rel_pack);
  }
  // A link or folder under the pack's name ends the step here, with the loose files still in
  // place.
  if (fs::symlink_status(user_pack, ec).type() != fs::file_type::regular) return;
  auto pack = vfs::pack_open(user_pack);
  if (!pack) {
    sidecar::report_warning(nullptr, kLogTarget,
                            fmt::format("[bundle-seed] {} is unreadable — its loose files stay: {}", quoted(user_pack),
                                        pack.error()));
    return;
  }
  // The trash lies beside the library, so the library needs a parent; a filesystem root is its own
  // parent and is turned away. For a library at lib/user the files go to lib/.deleted/audio,
  // followed by the noise folder's relative path.
  if (!user.has_parent_path() || user.parent_path() == user) return;
  const fs::path trash = user.parent_path() / ".deleted" / "audio" / kPianoNoiseFolder;
  for (const auto& file : loose) {
    // Checked file by file against the user's own pack, since a match of one file with the
    // factory's pack says nothing about the others. Files that differ stay loose.
    if (!pack_member_matches_file(**pack, file)) continue;
    std::error_code mec;
    fs::create_directories(trash, mec);
    fs::path target = trash / file.filename();
    const std::string stem = file.stem().native(), ext = file.extension().native();
    // Earlier trash is not overwritten: numbering starts at 2, so with a.wav and "a (2).wav"
    // taken, the next copy becomes "a (3).wav". If the trash folder could not be created, the
    // error skips both this loop and the rename, and the file stays where it is.
    for (unsigned k = 2; !mec && exists_no_follow(target); ++k) target = trash / fmt::format("{} ({}){}", stem, k, ext);
    if (!mec) fs::rename(file, target, mec);
    if (mec) {
      sidecar::report_warning(nullptr, kLogTarget,
                              fmt::format("[bundle-seed] could not move {} into {}: {}", quoted(file), quoted(trash),
                                          mec.message()));
      continue;
    }
    summary.moved.push_back(fs::path(kPianoNoiseFolder) / file.filename());
  }
}

}  // namespace

// A sidecar that is missing, unreadable or not a JSON object gives an empty record. Such a record
// matches no known instrument, so it does not hold back a copy.
SidecarTone read_sidecar_tone(const fs::path& folder) {
  SidecarTone out;
  auto text = sidecar::read_whole(folder / sidecar::kSidecarName);
  if (!text) return out;
  auto doc = sidecar::parse_document(*text);
  if (!doc || !doc->is_object()) return out;
  if (auto it = doc->find(sidecar::kToneKey); it != doc->end()) out.tone = sidecar::json_unsigned(*it);
  if (auto it = doc->find("id"); it != doc->end() && it->is_string()) out.id = it->get<std::string>();
  return out;
}

// Stops at the first error and leaves what it has written so far; copy_into_place, which passes a
// staging folder as the target, does the clean-up.
core::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return from_ec(ec, target);
  fs::directory_iterator it(source, ec), end;
  if (ec) return from_ec(ec, source);
  for (; it != end; it.increment(ec)) {
    if (ec) return from_ec(ec, source);
    const std::string name = it->path().filename().native();
    // Hidden entries and links are left out at every depth, so a copied folder can hold less than
    // its source.
    if (name.front() == '.' || is_link(*it)) continue;
    std::error_code tec;
    const auto type = it->symlink_status(tec).type();
    if (tec) return from_ec(tec, it->path());
    if (type == fs::file_type::directory) {
      if (auto r = copy_dir_recursive(it->path(), target / name); !r) return r;
    } else {
      // Everything that is not a directory comes here, so a special file such as a FIFO makes
      // copy_file report an error, and that fails the whole folder.
      fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, tec);
      if (tec) return from_ec(tec, target / name);
    }
  }
  // An iterator that fails to advance becomes the end iterator and leaves the loop as if the
  // folder were finished. Without this check a half-read folder would pass as a complete copy.
  if (ec) return from_ec(ec, source);
  return {};
}

// The staging copy sits in the destination folder itself, so the final rename stays within one
// directory and the item shows up under its real name in one step, already complete.
core::Result<void> copy_into_place(const fs::path& source, const fs::path& destination, const std::string& name,
                                   bool is_folder) {
  std::error_code ec;
  // Parent folders are made here, when there is something to put in them. A factory folder whose
  // instruments are all known elsewhere therefore leaves no empty folder in the user's library.
  fs::create_directories(destination, ec);
  if (ec) return from_ec(ec, destination);
  const fs::path staging = destination / (std::string(kStagingPrefix) + name);
  // A failed copy (a full disk, say) takes its staging copy away with it.
  auto fail = [&](core::Result<void> error) {
    std::error_code rec;
    fs::remove_all(staging, rec);
    return error;
  };
  if (is_folder) {
    if (auto r = copy_dir_recursive(source, staging); !r) return fail(r);
  } else {
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(from_ec(ec, staging));
  }
  const fs::path target = destination / name;
  // Callers check the target before copying, but a long copy leaves time for it to appear. A POSIX
  // rename would silently replace a file or an empty folder, so it is looked at once more.
  if (exists_no_follow(target)) return fail(appeared(target));
  fs::rename(staging, target, ec);
  if (ec) return fail(from_ec(ec, target));
  return {};
}

// Goes from cheap to costly: name, then size, then the full bytes. Any read that fails answers
// false, so in doubt the loose file is kept.
bool pack_member_matches_file(const vfs::PackFile& pack, const fs::path& file) {
  const std::string name = file.filename().native();
  if (!core::is_valid_utf8(name)) return false;
  auto member = pack.members.find(name);
  if (member == pack.members.end()) return false;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size != member->second.length) return false;
  auto bytes = core::read_file_capped(file, vfs::kDefaultReadCap);
  if (!bytes) return false;
  auto packed = vfs::pack_read_member(pack, name);
  return packed && *packed == *bytes;
}

std::optional<fs::path> factory_library_folder(const std::optional<fs::path>& resource_audio,
                                               const std::optional<fs::path>& executable_dir) {
  if (resource_audio && discovery::is_real_dir(*resource_audio)) return *resource_audio;
  if (executable_dir) {
    const fs::path beside = *executable_dir / ".." / "Resources" / "audio";
    if (discovery::is_real_dir(beside)) return beside;
  }
  return std::nullopt;
}

// Each factory entry takes one of three ways: a plain folder is entered, a unit folder is copied
// whole or not at all, and a file is copied if its name is free. Existing files are not compared
// by content.
void seed_factory_library(const fs::path& source, const fs::path& destination, const fs::path& relative,
                          KnownInstruments& known, SeedSummary& summary) {
  // Must come before the copying at this level, since the sweep goes by name prefix and could not
  // tell this run's staging copies from old ones.
  remove_stale_staging(destination);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(source, ec), end;
  if (!ec) {
    for (; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  }
  if (ec) {
    sidecar::report_warning(nullptr, kLogTarget,
                            fmt::format("[bundle-seed] cannot read bundled {}: {}", quoted(source), ec.message()));
    return;
  }
  // Directory iteration has no set order. Sorting by name decides which of two factory instruments
  // with the same code is copied: the first one.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().native();
    if (name.front() == '.' || name.rfind(kStagingPrefix, 0) == 0 || is_link(e)) continue;
    const fs::path rel = relative / name;
    const fs::path target = destination / name;
    const bool is_dir = discovery::is_real_dir_entry(e);
    if (is_dir) {
      // A unit is a folder with its own sidecar or with a name that discovery skips. The second
      // kind is copied whole even though it has no sidecar at its top.
      const bool unit = discovery::is_file_through_link(e.path() / sidecar::kSidecarName) ||
                        discovery::is_skipped_folder_name(core::utf8_lossy(name));
      if (!unit) {
        // Entered when the target is free or a real directory. A file or link of that name in the
        // user's library blocks the whole branch, which is not counted as a failure.
        if (!exists_no_follow(target) || discovery::is_real_dir(target)) {
          seed_factory_library(e.path(), target, rel, known, summary);
        }
        continue;
      }
      // Even an empty folder of that name counts as the user's own and is not filled up.
      if (exists_no_follow(target)) continue;
      std::vector<SidecarTone> tones;
      for (const auto& sub : discovery::find_instrument_sidecars(e.path())) tones.push_back(read_sidecar_tone(e.path() / sub));
      // A unit can hold several instruments. One shared tone code or id is enough to hold back the
      // whole unit.
      const bool elsewhere = std::any_of(tones.begin(), tones.end(), [&](const SidecarTone& t) {
        return (t.tone && known.tones.count(*t.tone)) || (t.id && known.ids.count(*t.id));
      });
      if (elsewhere) {
        core::log::info(kLogTarget, "[bundle-seed] {}: the same instrument is already in the library elsewhere — not copied",
                        rel.native());
        summary.already_elsewhere.push_back(rel);
        continue;
      }
      auto done = copy_into_place(e.path(), destination, name, true);
      if (!done) {
        sidecar::report_warning(nullptr, kLogTarget,
                                fmt::format("[bundle-seed] could not copy bundled {} into {}: {}", rel.native(),
                                            quoted(destination), done.error()));
        summary.failed.push_back(rel);
        continue;
      }
      // Added only after the copy has succeeded, so a failed instrument does not stop a later one
      // with the same code.
      for (const auto& t : tones) add_known(known, t);
      summary.copied.push_back(rel);
      continue;
    }
    if (exists_no_follow(target)) continue;
    auto done = copy_into_place(e.path(), destination, name, false);
    if (!done) {
      sidecar::report_warning(nullptr, kLogTarget,
                              fmt::format("[bundle-seed] could not copy bundled {} into {}: {}", rel.native(),
                                          quoted(destination), done.error()));
      summary.failed.push_back(rel);
      continue;
    }
    summary.copied.push_back(rel);
  }
}

SeedSummary seed_user_library(const fs::path& factory, const fs::path& user_root, std::chrono::milliseconds lock_wait) {
  SeedSummary summary;
  std::error_code ec1, ec2;
  // canonical needs an existing path, so a missing factory or user folder ends here with an empty
  // summary. It also resolves links, which lets the nesting check below compare real locations.
  const fs::path f = fs::canonical(factory, ec1);
  const fs::path u = fs::canonical(user_root, ec2);
  if (ec1 || ec2) return summary;
  // With one root inside the other, the copy would read from the tree it is writing to. Equal
  // roots are caught here too.
  if (discovery::relative_to(f, u) || discovery::relative_to(u, f)) return summary;
  // One seeding of a library at a time, across processes: a second program starting meanwhile
  // waits, so it never takes the first one's staging copies for stale ones. The wait is bounded: a
  // program that keeps the library's lock must not keep this one from starting.
  auto seeding = core::FolderLock::acquire_within(u, lock_wait);
  // Ends the seeding only when the lock was still held elsewhere after the wait. The result stays
  // in a local until the function returns, so a lock that was taken covers both the copy and the
  // piano-noise step.
  if (seeding && !*seeding) {
    core::log::warn(kLogTarget,
                    "[bundle-seed] {} is locked by another program: bundled items are not copied at this start "
                    "(a later start copies what is missing)",
                    quoted(u));
    summary.skipped_busy = true;
    return summary;
  }
  KnownInstruments known;
  // Must be complete before the copy starts, as the instruments are matched across the whole
  // library and not just at the same path.
  for (const auto& rel : discovery::find_instrument_sidecars(u)) add_known(known, read_sidecar_tone(u / rel));
  seed_factory_library(f, u, fs::path(), known, summary);
  seed_piano_noises(f, u, summary);
  // Instruments found elsewhere do not trigger the line on their own; otherwise an unchanged
  // library would log it at every start.
  if (!summary.copied.empty() || !summary.failed.empty() || !summary.moved.empty()) {
    core::log::info(kLogTarget,
                    "[bundle-seed] copied {} missing bundled item(s) into {} ({} failed, {} already there under another "
                    "name, {} loose copies of packed files moved to .deleted)",
                    summary.copied.size(), quoted(u), summary.failed.size(), summary.already_elsewhere.size(),
                    summary.moved.size());
  }
  return summary;
}

}  // namespace velmora::sample_loader::bundle_seed
