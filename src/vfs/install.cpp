/*
 * Installs an instrument pack, or a whole set of part packs, into the library by moving files.
 * Work runs in stages: a plan is built by reading only, the transfer carries it out while
 * recording each placed file and created folder, and the result is then read from the installed
 * folder. That record lets a failed transfer be undone. Files arrive by a rename that does not
 * replace anything; where a plain rename fails, a locked temporary copy is made beside the target.
 * A separate sweep removes such copies when an interrupted run left them behind.
 */
#include "vfs/install.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "vfs/access.hpp"
#include "vfs/pack.hpp"
#include "vfs/quoted.hpp"

namespace velmora::vfs {
namespace {

constexpr std::string_view kLog = "velmora::velmora_install";
// The order here sets the order of the planned files and of the missing parts named in an error.
constexpr std::array<const char*, 6> kParts = {"hi", "lo", "S", "A", "T", "B"};

// A path that is not valid UTF-8 gives an empty text, not raw bytes; the set name in
// build_install_plan, for one, then falls back to the stem.
std::string text_of(const fs::path& p) {
  const std::string& s = p.native();
  return core::is_valid_utf8(s) ? s : std::string();
}

// Only the last extension goes: "a.b.velmora" gives "a.b". A name whose only dot is its first
// character is kept whole, so the stem is empty only for an empty name.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_pair_part(std::string_view s) { return s == "hi" || s == "lo"; }
bool is_set_part(std::string_view s) { return s == "S" || s == "A" || s == "T" || s == "B"; }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Walks nested objects without throwing or inserting. A null at the end counts as absent, so
// callers can use the pointer as a plain presence test.
const nlohmann::json* path_value(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
  const nlohmann::json* at = &doc;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_null() ? nullptr : at;
}

std::optional<std::string> sidecar_id(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("id");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A file given through a symbolic link stands for the file the link leads to: that file is what
// is moved, never the link itself (a link moved into the library would point elsewhere, or
// nowhere, from there). A dangling link stays as it is and fails to open.
fs::path through_link(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(p, ec)) return p;
  auto target = fs::canonical(p, ec);
  return ec ? p : target;
}

// The folders `folder` and its missing ancestors that creating it would make, outermost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and stops the
  // climb. With only /lib present, /lib/chords/x gives /lib/chords and then /lib/chords/x.
  for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    out.insert(out.begin(), p);
    // The root is its own parent, so the climb would not end there without this.
    if (p == p.parent_path()) break;
  }
  return out;
}

// Copies `source` into the new file `temp`, which the copy holds locked (flock) until it is
// complete, so that a start-up sweep of another run never takes a copy in progress for a leftover.
// The error names the step's system reason.
core::Result<void> copy_into_new_locked(const fs::path& source, const fs::path& temp) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::err(core::os_error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return core::err(core::os_error_text(e));
  }
  // O_EXCL makes the open fail if the name is taken, so an existing file is not written over. The
  // copy asks for the source's permission bits, less what the umask removes.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return core::err(core::os_error_text(e));
  }
  // A lock that cannot be taken becomes the error and the copy loop is skipped. The lock lasts
  // until `out` is closed, after the last byte.
  int error = ::flock(out, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  // The kernel copies within a file system type; elsewhere (or on refusal) through a buffer.
  bool in_kernel = true;
  std::vector<char> buffer;
  while (error == 0) {
    if (in_kernel) {
      // Null offsets make the call use and advance both descriptors' own positions. A later switch
      // to read and write therefore carries on where the kernel stopped, without repeating or
      // losing bytes.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These codes mean the kernel cannot or will not copy between this pair of files, so the
      // buffer takes over. Other errors, such as a full disk, end the copy.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        in_kernel = false;
        buffer.resize(std::size_t{1} << 20);
        continue;
      }
      error = errno;
      break;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) error = errno;
      // An interrupted read is tried again; after any other error the loop condition ends the
      // copy.
      continue;
    }
    // write may accept fewer bytes than offered, so the rest is sent again from `done` until the
    // block is out or an error is set.
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w > 0) done += w;
      else if (w < 0 && errno != EINTR) error = errno;
    }
  }
  ::close(in);
  // Closing can report a write error that was held back until then. An earlier error is kept
  // because it is nearer the cause.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) return core::err(core::os_error_text(error));
  return {};
}

// Moves `source` to `dest` only where nothing is; across file systems through a temporary copy.
// Answers false when something appeared at `dest`.
core::Result<bool> move_no_replace(const fs::path& source, const fs::path& dest, bool& deleted_source) {
  deleted_source = true;
  // The kernel checks for an existing `dest` and renames in one step, so a file that appears just
  // beforehand is not overwritten.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  unsigned char tag[6] = {};
  (void)::getrandom(tag, sizeof tag, 0);
  // The copy lies in the destination's own folder so that the final rename stays within one file
  // system. The name must keep the form is_install_part_name accepts, or the sweep would not find
  // it.
  const fs::path temp = dest.parent_path() / fmt::format(".{}.{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.part",
                                                         dest.filename().string(), tag[0], tag[1], tag[2], tag[3],
                                                         tag[4], tag[5]);
  std::error_code ec;
  if (auto copied = copy_into_new_locked(source, temp); !copied) {
    // The clean-up has an outcome of its own; the answer is the copy's.
    std::error_code cleanup;
    fs::remove(temp, cleanup);
    return core::err(copied.error());
  }
  // Until this rename the data exists only under the temporary name, so a half-written file does
  // not show up at `dest`.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    fs::remove(temp, ec);
    if (e == EEXIST) return false;
    return core::err(core::os_error_text(e));
  }
  // Failing to remove the source is not an error, since the file is already in place. The flag
  // reports it, and undo_transfer then knows that it only has to delete the copy.
  fs::remove(source, ec);
  deleted_source = !ec;
  return true;
}

// ".<name>.<12 hex digits>.part": the temporary copy of a move across file systems.
bool is_install_part_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  constexpr std::size_t kTag = 12;
  // The shortest match is 20 characters, such as ".x.0123456789ab.part": dot, one name character,
  // dot, 12 digits and the 5 of the suffix. The length test also keeps the substr arithmetic below
  // from wrapping.
  if (name.size() < 1 + 1 + 1 + kTag + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  const std::string_view tag = rest.substr(rest.size() - kTag);
  if (rest[rest.size() - kTag - 1] != '.') return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// For the name "x", category "bass" gives "bass/imported/x", "pads" gives "chords/pads/x", and an
// absent or empty one gives "chords/imported/x". The category is inserted unchecked, so the result
// has to go through check_install_destination.
std::string install_destination(const nlohmann::json& sidecar, std::string_view name) {
  if (sidecar.is_object()) {
    auto c = sidecar.find("category");
    if (c != sidecar.end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      const std::string& cat = c->get_ref<const std::string&>();
      if (cat == "bass") return fmt::format("bass/imported/{}", name);
      if (cat == "melody") return fmt::format("melody/imported/{}", name);
      return fmt::format("chords/{}/{}", cat, name);
    }
  }
  return fmt::format("chords/imported/{}", name);
}

core::Result<void> check_install_destination(std::string_view dest, std::string_view file_name) {
  bool usable = !dest.empty() && !has_nul(dest);
  std::size_t start = 0;
  while (usable) {
    const auto sep = dest.find_first_of("/\\", start);
    const std::string_view part = dest.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // An empty part covers a leading, doubled or trailing separator, and the dot test covers "."
    // and ".." along with hidden names. "chords/_x" is refused too.
    if (part.empty() || part.front() == '.' || part.front() == '_') usable = false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (!usable) return core::err(fmt::format("{} would install to {}, which is not a usable library folder", file_name, dest));
  return {};
}

// Returns the path with "/" separators, while the error quotes the text as given. This accepts
// parts beginning with "." or "_", which the plan refuses later through check_install_destination.
core::Result<std::string> check_library_path(std::string_view library_path, std::string_view file_name) {
  std::string p(library_path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The second-character test refuses drive forms such as "C:/x" and also "C:x", which has no
  // leading slash to give it away.
  bool ok = !p.empty() && p.front() != '/' && !(p.size() > 1 && p[1] == ':') && !has_nul(p);
  std::size_t start = 0;
  while (ok) {
    const auto sep = p.find('/', start);
    const std::string part = p.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part.empty() || part == "." || part == "..") ok = false;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (!ok)
    return core::err(fmt::format("{} has a libraryPath that points outside the library ({}) — it cannot be installed",
                                 file_name, library_path));
  return p;
}

// The path of a set's pack names its part folder, so the last component is dropped: "chords/x/S"
// gives "chords/x". A path of one component is returned whole.
core::Result<std::string> library_path_set_folder(std::string_view library_path, std::string_view file_name) {
  auto p = check_library_path(library_path, file_name);
  if (!p) return p;
  const auto slash = p->rfind('/');
  return slash == std::string::npos ? *p : p->substr(0, slash);
}

fs::path canonicalize_or_raw(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c;
}

namespace {

// Compares whole components, so "/lib2/a" does not count as lying under "/lib" as it would with a
// text prefix.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto a = path.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (b->empty()) continue;
    if (a == path.end() || *a != *b) return false;
  }
  return true;
}

// A directory that merely exists does not count: it must hold a pack or, by the context's
// callback, audio. An unset callback counts as no audio.
bool is_installed_folder(const fs::path& folder, const InstallContext& ctx) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  return pack_for_folder(folder) != nullptr || (ctx.folder_has_audio && ctx.folder_has_audio(folder));
}

// The id of the instrument already at `folder`: its loose instrument.json, else the packed one.
std::optional<std::string> installed_id(const fs::path& folder) {
  auto text = vfs_read(folder / "instrument.json", 16u << 20);
  if (!text) return std::nullopt;
  auto doc = core::json::parse(*text);
  if (!doc) return std::nullopt;
  return sidecar_id(*doc);
}

}  // namespace

// Settles which part the pack is, then the destination relative to the library, then the files,
// and only then whether anything needs moving. A plan without a transfer has no files, and its
// `dest` names the folder where the instrument already is.
core::Result<InstallPlan> build_install_plan(const fs::path& given, const InstallContext& ctx) {
  const fs::path pack = through_link(given);
  const std::string file_name = text_of(pack.filename());
  const std::string stem = stem_of(file_name);
  const fs::path parent = pack.has_parent_path() ? pack.parent_path() : fs::path(".");
  const std::string parent_name = text_of(parent.filename());
  if (has_nul(pack.native())) return core::err(fmt::format("{} could not be read as a VELMORA pack: invalid path", file_name));

  if (stem == "solfege" || parent_name == "solfege") return core::err("solfège is built in — there is nothing to install");
  auto opened = pack_open(pack);
  if (!opened) return core::err(fmt::format("{} could not be read as a VELMORA pack: {}", file_name, opened.error()));
  if ((*opened)->members.count("instrument.json") == 0)
    return core::err(fmt::format("{} is not a VELMORA instrument pack (no instrument.json inside)", file_name));
  // Membership was tested above so that an absent instrument.json gets its own message; a failed
  // read and bad JSON share the one below.
  auto member = pack_read_member(**opened, "instrument.json", 16u << 20);
  std::optional<nlohmann::json> sidecar;
  if (member) {
    if (auto doc = core::json::parse(*member)) sidecar = std::move(*doc);
  }
  if (!sidecar) return core::err(fmt::format("{} carries an instrument.json that is not readable JSON", file_name));

  std::optional<std::string> part;
  bool part_from_parent = false;
  // The parent folder's name wins over the file's own, and the sidecar is asked last.
  // "set/A/A.velmora" is part A through its folder, "set/A.velmora" through its stem, and both
  // lead to "set" as the set folder.
  if (is_pair_part(parent_name) || is_set_part(parent_name)) {
    part = parent_name;
    part_from_parent = true;
  } else if (is_pair_part(stem) || is_set_part(stem)) {
    part = stem;
  } else if (path_value(*sidecar, {"voicing", "satb"})) {
    part = "S";
  } else if (path_value(*sidecar, {"voicing", "layerSplit"})) {
    part = "hi";
  } else if (path_value(*sidecar, {"behavior", "layerSplitPartner"})) {
    part = "lo";
  }

  const fs::path root = ctx.library_root;
  InstallPlan plan;
  std::string dest_rel;
  fs::path already_folder;
  // The contains test must come first: indexing a mutable object by an absent key would insert a
  // null member. The pointer refers into `sidecar`, which lives to the end of the function.
  const auto* lib_path = sidecar->is_object() && sidecar->contains("libraryPath") ? &(*sidecar)["libraryPath"] : nullptr;
  const bool has_lib_path = lib_path && lib_path->is_string() && !lib_path->get_ref<const std::string&>().empty();

  if (!part) {
    if (has_lib_path) {
      auto checked = check_library_path(lib_path->get_ref<const std::string&>(), file_name);
      if (!checked) return core::err(checked.error());
      dest_rel = *checked;
    } else {
      dest_rel = install_destination(*sidecar, stem);
    }
    if (auto r = check_install_destination(dest_rel, file_name); !r) return core::err(r.error());
    plan.files.emplace_back(pack, fs::path(dest_rel) / (stem + ".velmora"));
    already_folder = parent;
  } else {
    const bool satb = is_set_part(*part);
    const fs::path set_folder = part_from_parent ? (parent.has_parent_path() ? parent.parent_path() : fs::path(".")) : parent;
    std::vector<std::pair<std::string, fs::path>> members;
    std::vector<std::string> missing;
    // Each part is looked for at "<part>/<part>.velmora" in the set folder. The given pack fills
    // its own slot only if no file lies there, so a loose "set/S.velmora" can complete a set whose
    // other parts are in their folders.
    for (const char* r : kParts) {
      if (satb != is_set_part(r)) continue;
      const fs::path candidate = through_link(set_folder / r / (std::string(r) + ".velmora"));
      if (is_regular(candidate)) members.emplace_back(r, candidate);
      else if (*part == r) members.emplace_back(r, pack);
      else missing.push_back(fmt::format("{}/{}.velmora", r, r));
    }
    // A set is planned whole or not at all, and the message lists every absent part at once.
    if (!missing.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
      return core::err(fmt::format("{} is the {} {} of {}; {} {} not found in {}", file_name, *part, satb ? "voice" : "half",
                                   satb ? "an SATB set" : "a hi/lo pair", joined, missing.size() == 1 ? "was" : "were",
                                   set_folder.string()));
    }
    if (has_lib_path) {
      auto checked = library_path_set_folder(lib_path->get_ref<const std::string&>(), file_name);
      if (!checked) return core::err(checked.error());
      dest_rel = *checked;
    } else {
      const std::string set_name = text_of(set_folder.filename());
      dest_rel = install_destination(*sidecar, set_name.empty() ? stem : set_name);
    }
    if (auto r = check_install_destination(dest_rel, file_name); !r) return core::err(r.error());
    // With the destination "chords/x", part A goes to "chords/x/A/A.velmora". Targets remain
    // relative to the library until the end of this function.
    for (const auto& [r, source] : members) plan.files.emplace_back(source, fs::path(dest_rel) / r / (r + ".velmora"));
    if (is_regular(set_folder / "_credit.txt"))
      plan.files.emplace_back(through_link(set_folder / "_credit.txt"), fs::path(dest_rel) / "_credit.txt");
    plan.primary = satb ? "S" : "hi";
    already_folder = part_from_parent ? (parent.has_parent_path() ? parent.parent_path() : fs::path(".")) : parent;
  }

  // Both sides are made canonical so that links or a relative path cannot hide that the pack is
  // already inside the library. This precedes the destination check, as such a pack stays where it
  // is even if its sidecar names another folder.
  if (starts_with_components(canonicalize_or_raw(parent), canonicalize_or_raw(root))) {
    core::log::info(kLog, "[install] {} already lives in the library at {}", file_name, quoted_form(already_folder));
    return InstallPlan{false, already_folder, {}, plan.primary};
  }
  const fs::path dest = root / dest_rel;
  // A set is judged by its primary part's folder (S or hi) alone; the other parts are not looked
  // at here.
  const fs::path installed = plan.primary ? dest / *plan.primary : dest;
  if (is_installed_folder(installed, ctx)) {
    // The same instrument is already there; another one in its place is not "installed".
    const auto packed_id = sidecar_id(*sidecar);
    const auto there_id = installed_id(installed);
    // Only two known ids that differ count as a conflict. If either is absent or unreadable, the
    // folder is taken as the same instrument and reported as already installed.
    if (packed_id && there_id && *packed_id != *there_id)
      return core::err(fmt::format("{} would install to {}, where a different instrument ({}) already is", file_name,
                                   dest.string(), *there_id));
    core::log::info(kLog, "[install] {} is already installed at {}", file_name, quoted_form(dest));
    return InstallPlan{false, dest, {}, plan.primary};
  }
  plan.transfer = true;
  plan.dest = dest;
  for (auto& [source, target] : plan.files) target = root / target;
  return plan;
}

core::Result<TransferOutcome> transfer_install(const InstallPlan& plan) {
  TransferOutcome out;
  if (!plan.transfer) return out;
  out.moved = true;
  // A failure part way leaves nothing of this install behind.
  auto fail = [&](std::string error) -> core::Result<TransferOutcome> {
    undo_transfer(out);
    return core::err(std::move(error));
  };
  for (const auto& [source, dest] : plan.files) {
    std::error_code ec;
    // An occupied target is skipped and not treated as a failure, but its source stays where it
    // was, so the install no longer counts as moved.
    if (fs::exists(dest, ec)) {
      core::log::warn(kLog, "[install] {} already exists — left alone", quoted_form(dest));
      ++out.skipped;
      out.moved = false;
      continue;
    }
    // Has to be computed before create_directories runs; afterwards nothing would be missing and
    // undo could not tell new folders from old ones.
    const auto made = missing_folders(dest.parent_path());
    fs::create_directories(dest.parent_path(), ec);
    // Recorded before `ec` is examined, so that folders made by a creation that failed part way
    // are also removed by `fail`.
    for (const auto& f : made) {
      std::error_code sec;
      if (fs::is_directory(fs::symlink_status(f, sec))) out.created_folders.push_back(f);
    }
    if (ec) return fail(fmt::format("could not create {}: {}", dest.parent_path().string(), ec.message()));
    bool deleted = true;
    auto moved = move_no_replace(source, dest, deleted);
    if (!moved)
      return fail(fmt::format("could not install {} into {}: {}", source.string(), dest.string(), moved.error()));
    // Something took the name after the exists test above. It is handled like an earlier occupant:
    // left alone and counted as skipped.
    if (!*moved) {
      core::log::warn(kLog, "[install] {} already exists — left alone", quoted_form(dest));
      ++out.skipped;
      out.moved = false;
      continue;
    }
    if (!deleted) out.moved = false;
    // Entered only once the file is in place, so undo does not touch skipped files, which belong
    // to someone else.
    out.placed.push_back({source, dest, deleted});
    ++out.files;
  }
  clear_pack_folder_cache();
  core::log::info(kLog, "[install] {} file(s) into {} ({}), {} skipped", out.files, quoted_form(plan.dest),
                  out.moved ? "moved" : "copied", out.skipped);
  if (!plan.primary) {
    out.new_folders.push_back(plan.dest);
  } else {
    // A set reports one folder for each part pack; the credit text is filtered out because its
    // folder is the set folder and not an instrument.
    for (const auto& [source, dest] : plan.files)
      if (is_pack_file_name(dest)) out.new_folders.push_back(dest.parent_path());
  }
  return out;
}

void undo_transfer(const TransferOutcome& outcome) {
  // Works back from the last placed file to the first, and files go before folders because the
  // folder pass checks which of them are still in the library.
  for (auto it = outcome.placed.rbegin(); it != outcome.placed.rend(); ++it) {
    std::error_code ec;
    if (!it->source_removed) {
      fs::remove(it->dest, ec);  // a copy whose source is still in place
    } else {
      bool deleted = true;
      // The return trip does not replace anything either. If a new file has taken the source's
      // place, the installed one stays in the library, and the folder pass below keeps its
      // folders.
      auto back = move_no_replace(it->dest, it->source, deleted);
      if (!back || !*back) {
        core::log::warn(kLog, "[install] could not move {} back to {}: {} — left in the library", quoted_form(it->dest),
                        quoted_form(it->source), back ? "something is in its place" : back.error());
        continue;
      }
    }
  }
  // Outermost first: removing one takes its created sub-folders and whatever the library passes
  // wrote into them since. A folder still holding a file that could not go back is kept.
  for (const auto& folder : outcome.created_folders) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    bool holds_placed = false;
    for (const auto& p : outcome.placed) {
      std::error_code pec;
      // Files that went back no longer exist at `dest`, so only one that stayed behind inside this
      // folder can protect it from remove_all.
      if (fs::exists(fs::symlink_status(p.dest, pec)) && starts_with_components(p.dest, folder)) holds_placed = true;
    }
    if (!holds_placed) fs::remove_all(folder, ec);
  }
  clear_pack_folder_cache();
}

std::size_t sweep_install_leftovers(const fs::path& library, fs::file_time_type now) {
  fs::path library_root = library;
  // A path ending in a slash has an empty file name; "/lib/" becomes "/lib", so that the parent
  // comparison in the clean-up below can match it.
  if (library_root.filename().empty() && library_root.has_parent_path()) library_root = library_root.parent_path();
  std::size_t removed = 0;
  std::set<fs::path> emptied;
  std::error_code ec;
  fs::recursive_directory_iterator it(library_root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_install_part_name(path.filename().native())) continue;
    std::error_code fec;
    if (!fs::is_regular_file(fs::symlink_status(path, fec))) continue;
    const auto changed = fs::last_write_time(path, fec);
    // A copy whose age cannot be read is left alone, as is one changed less than kStaleInstallPart
    // ago.
    if (fec || now - changed < kStaleInstallPart) continue;
    // An install still copying holds its copy locked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // The lock is tried first and unlink runs only if it was granted, so a copy still being
    // written is passed over whatever its age.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) {
      ++removed;
      // Folders are only noted here and removed after the walk, so that none disappears while the
      // iterator is still inside it.
      emptied.insert(path.parent_path());
      core::log::info(kLog, "[install] removed {}, left by an install that did not finish", quoted_form(path));
    }
    ::close(fd);
  }
  // The folders made for those installs go too, once nothing else is in them; the library's own
  // top-level folders stay.
  for (const auto& start : emptied) {
    // Climbs from the emptied folder and stops below the root: for /lib/chords/imported/x it tries
    // x, then imported, and leaves chords.
    for (fs::path folder = start; folder.has_parent_path() && folder.parent_path() != library_root &&
                                  folder != library_root && starts_with_components(folder, library_root);
         folder = folder.parent_path()) {
      // rmdir removes only empty folders. Once one refuses, its parents are not empty either, so
      // the climb ends.
      if (::rmdir(folder.c_str()) != 0) break;
    }
  }
  return removed;
}

fs::path install_result_folder(const InstallPlan& plan) { return plan.primary ? plan.dest / *plan.primary : plan.dest; }

// Reads instrument.json as a loose file in the result folder, so it must be there before this is
// called; the plan's own files are only packs and an optional credit text.
core::Result<nlohmann::ordered_json> install_result(const InstallPlan& plan, bool moved) {
  const fs::path folder = install_result_folder(plan);
  const fs::path file = folder / "instrument.json";
  auto text = core::read_file_capped(file, 16u << 20);
  if (!text) return core::err(fmt::format("{} could not be read after installing: {}", file.string(), text.error()));
  auto doc = core::json::parse(*text);
  if (!doc) return core::err(fmt::format("{} is not readable JSON: {}", file.string(), doc.error()));
  const std::string folder_name = text_of(folder.filename());
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (!doc->is_object()) return std::nullopt;
    auto it = doc->find(key);
    // An empty text counts as absent, so the fallbacks in the result apply to it as well.
    if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  std::uint16_t tone = 0;
  if (doc->is_object()) {
    auto t = doc->find("rustTone");
    // Keeps the low 16 bits, so 65537 becomes 1. A negative, fractional or non-numeric value
    // leaves the tone at 0.
    if (t != doc->end() && t->is_number_unsigned()) tone = static_cast<std::uint16_t>(t->get<std::uint64_t>() & 0xFFFF);
  }
  // The ordered type keeps the members in the order written here. Without a usable id or name, the
  // folder's name stands in, which for a set is the part's name, such as "S".
  return nlohmann::ordered_json{{"id", text_member("id").value_or(folder_name)},
                                {"tone", tone},
                                {"category", text_member("category").value_or("")},
                                {"name", text_member("name").value_or(folder_name)},
                                {"dest", core::utf8_lossy(folder.native())},
                                {"moved", moved},
                                {"alreadyInstalled", !plan.transfer}};
}

}  // namespace velmora::vfs
