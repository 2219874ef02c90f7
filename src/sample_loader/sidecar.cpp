/*
 * Reads instrument.json into typed records and edits it as a read-modify-write under locks. Typed
 * reading runs through record tables built once, with nested records read by lambdas; edits work
 * on the generic JSON document instead, so members unknown to the typed records survive a rewrite.
 * A behavior edit is plain data, a set object and a remove list, handed to core's deferred writes,
 * whose registered callbacks here lock the folder, apply the edit or fold it into a kept one.
 * Where both locks are taken, SIDECAR_LOCK comes before the folder lock, and the file is read only
 * after that.
 */
#include "sample_loader/sidecar.hpp"

#include <algorithm>
#include <cmath>

#include "core/deferred_writes.hpp"
#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::sidecar {

namespace json = core::json;
using json::Presence;
using json::RecordOptions;
using json::RecordReader;

// A timed mutex, because take_within has to give up at a deadline.
std::timed_mutex SIDECAR_LOCK;

namespace {

// Used for the nested records, where every member may be absent; file_reader leaves it out and
// states the presence of each field instead.
RecordOptions defaulted() {
  RecordOptions o;
  o.all_defaulted = true;
  return o;
}

const RecordReader<MpeConfig>& mpe_reader() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static const auto r = RecordReader<MpeConfig>("struct MpeConfig", defaulted())
                            .field("glide", &MpeConfig::glide)
                            .field("slide", &MpeConfig::slide)
                            .field("press", &MpeConfig::press)
                            .field("lift", &MpeConfig::lift)
                            .field("pressDb", &MpeConfig::press_db);
  return r;
}

const RecordReader<ReverbSetting>& reverb_reader() {
  static const auto r = RecordReader<ReverbSetting>("struct ReverbSetting", defaulted())
                            .field("mode", &ReverbSetting::mode)
                            .field("size", &ReverbSetting::size)
                            .field("decaySecs", &ReverbSetting::decay_secs)
                            .field("wet", &ReverbSetting::wet)
                            .field("brightness", &ReverbSetting::brightness);
  return r;
}

// The kind of the next value picks the variant: null gives none, a string the word form, a number
// the seconds. Any other value is consumed and then rejected; fail must not return, as there is no
// value to give after it.
std::optional<ReleaseReverbSetting> read_release_reverb(json::Reader& r) {
  switch (r.peek_kind()) {
    case json::ValueKind::Null:
      r.read_null();
      return std::nullopt;
    case json::ValueKind::String:
      return ReleaseReverbSetting(r.read_string());
    case json::ValueKind::Number:
      return ReleaseReverbSetting(r.read_f32());
    default:
      r.skip();
      r.fail("data did not match any variant of untagged enum ReleaseReverbSetting");
  }
}

const RecordReader<SidecarBehavior>& behavior_reader() {
  using B = SidecarBehavior;
  static const auto r =
      RecordReader<B>("struct SidecarBehavior", defaulted())
          .field("pianoFamily", &B::piano_family)
          .field("tailNotSmooth", &B::tail_not_smooth)
          .field("supportsPedalDown", &B::supports_pedal_down)
          .field("usesPhraseStartDyn1", &B::uses_phrase_start_dyn1)
          .field("dyn1Staccato", &B::dyn1_staccato)
          .field("suppressReleaseOnChordChange", &B::suppress_release_on_chord_change)
          .field("gain", &B::gain)
          .field("gain1", &B::gain1)
          .field("gain2", &B::gain2)
          .field("gain3", &B::gain3)
          .field("gain4", &B::gain4)
          .field("pan1", &B::pan1)
          .field("pan2", &B::pan2)
          .field("pan3", &B::pan3)
          .field("pan4", &B::pan4)
          .field("layerSplitPartner", &B::layer_split_partner)
          .field("releaseReverb", &B::release_reverb, [](json::Reader& rd) { return read_release_reverb(rd); })
          .field("reverb", &B::reverb,
                 [](json::Reader& rd) -> std::optional<ReverbSetting> {
                   // The member is optional, so an explicit null means none; otherwise the value
                   // is still unread and goes to the record reader. The mpe member below is not
                   // optional and has no such branch.
                   if (rd.read_null()) return std::nullopt;
                   return reverb_reader().read(rd);
                 })
          .field("minHoldMsLow", &B::min_hold_ms_low)
          .field("minHoldMsHigh", &B::min_hold_ms_high)
          .field("varyTuneCents", &B::vary_tune_cents)
          .field("releaseGain", &B::release_gain)
          .field("muteGain", &B::mute_gain)
          .field("brightness", &B::brightness)
          .field("swell", &B::swell)
          .field("sustainCommonTonesOnChordChange", &B::sustain_common_tones_on_chord_change)
          .field("bendRangeSemis", &B::bend_range_semis)
          .field("slideStyle", &B::slide_style)
          .field("mpe", &B::mpe, [](json::Reader& rd) { return mpe_reader().read(rd); })
          .field("hammerOns", &B::hammer_ons)
          .field("extendDidod", &B::extend_didod);
  return r;
}

const RecordReader<SidecarFile>& file_reader() {
  // Only the tone code is required. A file without "behavior" keeps a default-constructed
  // SidecarBehavior.
  static const auto r =
      RecordReader<SidecarFile>("struct SidecarFile")
          .field(std::string(kToneKey), &SidecarFile::tone_code, Presence::Required)
          .field("type", &SidecarFile::type, Presence::Defaulted)
          .field("behavior", &SidecarFile::behavior, [](json::Reader& rd) { return behavior_reader().read(rd); },
                 Presence::Defaulted);
  return r;
}

}  // namespace

core::Result<SidecarFile> parse_sidecar(std::string_view bytes) {
  return json::read_text<SidecarFile>(bytes, [](json::Reader& r) { return file_reader().read(r); });
}

core::Result<nlohmann::json> parse_document(std::string_view text) { return json::parse(text); }

std::string document_bytes(const nlohmann::json& doc) {
  // The fixed layout of every rewritten sidecar: sorted keys (the document keeps them sorted),
  // two-space indentation, shortest round-trip numbers, one final newline.
  return core::json::write(doc, core::json::kPrettyFile);
}

core::Result<std::string> read_whole(const fs::path& path) { return core::read_file_capped(path, kMaxSidecarBytes); }

// Takes no lock itself: a caller that edits the file must already hold the folder's lock from
// before its read.
core::Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  return core::write_file_atomically(path, bytes);
}

namespace {
std::optional<core::FolderLock> lock_folder_of(const fs::path& file) {
  // A bare file name has an empty parent path, which could not be opened as a folder, so "."
  // stands in for it.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  auto lock = core::FolderLock::acquire(folder);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}
}  // namespace

// Members are initialised in declaration order, guard_ before folder_, which fixes the lock order;
// destruction runs in reverse and frees the folder first. Swapping the declarations would swap
// both.
InstrumentJsonLock::InstrumentJsonLock(const fs::path& sidecar_file)
    : guard_(SIDECAR_LOCK), folder_(lock_folder_of(sidecar_file)) {}

std::optional<InstrumentJsonLock> InstrumentJsonLock::take_within(const fs::path& sidecar_file,
                                                                  std::chrono::milliseconds wait) {
  // One deadline covers both locks: with a wait of 200 ms, of which the mutex takes 150, about 50
  // ms remain for the folder.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock guard(SIDECAR_LOCK, std::defer_lock);
  if (!guard.try_lock_until(deadline)) return std::nullopt;
  const fs::path folder = sidecar_file.has_parent_path() ? sidecar_file.parent_path() : fs::path(".");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The mutex may have used up the time, so a negative remainder is raised to 0. The result has
  // two levels: the outer one fails when the folder cannot be opened, the inner one is empty when
  // the wait ran out.
  auto lock = core::FolderLock::acquire_within(folder, std::max(left, std::chrono::milliseconds(0)));
  // A folder that cannot be opened is not locked, as in the waiting form.
  if (!lock) return InstrumentJsonLock(std::move(guard), std::nullopt);
  // Returning here destroys guard, so a timeout on the folder leaves SIDECAR_LOCK free as well.
  if (!*lock) return std::nullopt;
  return InstrumentJsonLock(std::move(guard), std::move(**lock));
}

namespace {

// A change of an instrument.json's "behavior" members as data: {"set": {key: value}, "remove":
// [key]}, the two never naming the same key.
core::Result<void> apply_behavior_edit(const fs::path& path, const nlohmann::ordered_json& edit) {
  // The end iterator stands for a member that is absent. The whole edit is checked before the file
  // is read, so a malformed one changes nothing on disk.
  const auto set = edit.is_object() ? edit.find("set") : edit.end();
  const auto remove = edit.is_object() ? edit.find("remove") : edit.end();
  if (!edit.is_object() || (set != edit.end() && !set->is_object()) || (remove != edit.end() && !remove->is_array()))
    return core::err("not a behavior change");
  if (remove != edit.end()) {
    // Checked up front so that the string conversion in the removal loop below cannot throw
    // halfway through the edit.
    for (const auto& key : *remove)
      if (!key.is_string()) return core::err("not a behavior change");
  }
  auto text = read_whole(path);
  if (!text) return core::err(fmt::format("read {}: {}", quoted(path), text.error()));
  auto doc = parse_document(*text);
  if (!doc) return core::err(fmt::format("parse {}: {}", quoted(path), doc.error()));
  if (!doc->is_object()) return core::err(fmt::format("{} is not a JSON object", quoted(path)));
  // Points into doc, inserting an empty object when the member is missing, so doc must stay in
  // place until the changes below are done.
  nlohmann::json* behavior = behavior_object_mut(*doc);
  if (!behavior) return core::err("behavior is not a JSON object");
  if (set != edit.end()) {
    // The edit is an ordered_json and the document a sorted json, two different types; going
    // through text converts the value and sorts the keys of nested objects.
    for (const auto& [key, value] : set->items()) (*behavior)[key] = nlohmann::json::parse(value.dump());
  }
  if (remove != edit.end()) {
    // Erasing a key that is not there does nothing, so an edit can be applied again with the same
    // outcome.
    for (const auto& key : *remove) behavior->erase(key.get<std::string>());
  }
  // The first step that touches the disk: an error returned earlier leaves the file as it was.
  auto written = write_whole(path, document_bytes(*doc));
  if (!written) return core::err(fmt::format("write {}: {}", quoted(path), written.error()));
  return {};
}

// A later behavior change folded into a kept one: the later value or removal of a key wins.
void fold_behavior_edit(const fs::path&, nlohmann::ordered_json& kept, const nlohmann::ordered_json& later) {
  if (!kept.is_object()) kept = nlohmann::ordered_json::object();
  auto& set = kept["set"];
  if (!set.is_object()) set = nlohmann::ordered_json::object();
  auto& remove = kept["remove"];
  if (!remove.is_array()) remove = nlohmann::ordered_json::array();
  // Removes every copy of the key; erase returns the next position, so the iterator advances only
  // when nothing was erased.
  const auto drop_removed = [&](const std::string& key) {
    for (auto it = remove.begin(); it != remove.end();) it = *it == key ? remove.erase(it) : it + 1;
  };
  // Example: kept sets gain to 1 and removes swell, later sets swell to true and removes gain. The
  // fold ends with swell true in set and gain alone in remove, so no key stands in both.
  if (auto s = later.find("set"); s != later.end() && s->is_object()) {
    for (const auto& [key, value] : s->items()) {
      drop_removed(key);
      set[key] = value;
    }
  }
  if (auto r = later.find("remove"); r != later.end() && r->is_array()) {
    for (const auto& key : *r) {
      if (!key.is_string()) continue;
      set.erase(key.get<std::string>());
      // Dropping the key before appending it keeps the list free of duplicates when the same
      // removal is folded in repeatedly.
      drop_removed(key.get<std::string>());
      remove.push_back(key);
    }
  }
}

const core::WriteKind& behavior_write_kind() {
  static const core::WriteKind& kind = core::register_write_kind(core::WriteKind{
      "instrument.json behavior", "velmora::sample_loader::sidecar",
      [](const fs::path& path, const nlohmann::ordered_json& edit,
         std::chrono::milliseconds wait) -> std::optional<core::Result<void>> {
        auto lock = InstrumentJsonLock::take_within(path, wait);
        // An empty answer means the locks were not free in time, which is distinct from a finished
        // write that failed; that one comes back as an error inside the optional.
        if (!lock) return std::nullopt;
        // The lock lives until the result has been computed, so it spans the read, the change and
        // the write.
        return apply_behavior_edit(path, edit);
      },
      fold_behavior_edit});
  return kind;
}
// Known by its name before main runs, for the writes kept over the last exit.
[[maybe_unused]] const core::WriteKind& kBehaviorKindAtStart = behavior_write_kind();

}  // namespace

// The same key must not be in both set and remove: the apply step sets first and erases
// afterwards, so the removal would win.
core::Result<void> write_behavior_members(const fs::path& sidecar_file, const nlohmann::ordered_json& set,
                                          const std::vector<std::string>& remove) {
  nlohmann::ordered_json edit = nlohmann::ordered_json::object();
  // Both members are always present, even when empty, and a set that is not an object counts as
  // empty. The apply and fold steps rely on these shapes.
  edit["set"] = set.is_object() ? set : nlohmann::ordered_json::object();
  edit["remove"] = remove;
  return core::deferred_writes().run(behavior_write_kind(), sidecar_file, std::move(edit), core::kMainLoopLockWait);
}

core::Result<void> write_whole_locked(const fs::path& path, std::string_view bytes) {
  // The lock needs a name: an unnamed temporary would be released at the end of this statement,
  // before the write. SIDECAR_LOCK is not taken here.
  const auto lock = lock_folder_of(path);
  return write_whole(path, bytes);
}

std::string quoted(const fs::path& path) { return vfs::quoted_form(path); }

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A document built in code from a signed integer holds the signed kind even for values such as
  // 5, so those are accepted here when not negative. Floats such as 5.0 give none.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

nlohmann::json* behavior_object_mut(nlohmann::json& doc) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("behavior");
  if (it == doc.end()) {
    doc["behavior"] = nlohmann::json::object();
    return &doc["behavior"];
  }
  // An explicit null is not an object either, so it gives nullptr and is not replaced.
  return it->is_object() ? &*it : nullptr;
}

core::Result<void> write_sidecar_behavior_value(const fs::path& path, std::string_view key, float value) {
  // Example: -0.25 becomes -2.5, rounds to -3 and is stored as -0.3. Working in double keeps the
  // written text short; the float nearest to 0.3, widened afterwards, would print as
  // 0.30000001192092896.
  const double r = std::round(static_cast<double>(value) * 10.0) / 10.0;
  nlohmann::ordered_json set = nlohmann::ordered_json::object();
  set[std::string(key)] = std::isfinite(r) ? nlohmann::ordered_json(r) : nlohmann::ordered_json(nullptr);
  return write_behavior_members(path, set, {});
}

// Takes the other report by value and moves its strings and paths out; its items follow the ones
// already here, each list in its own order.
void PassReport::merge(PassReport other) {
  changed.insert(changed.end(), std::make_move_iterator(other.changed.begin()),
                 std::make_move_iterator(other.changed.end()));
  warnings.insert(warnings.end(), std::make_move_iterator(other.warnings.begin()),
                  std::make_move_iterator(other.warnings.end()));
}

void report_warning(PassReport* report, std::string_view target, std::string text) {
  // Logged before the text is moved into the report. Without a report the warning is only logged.
  core::log::write(core::log::Level::Warn, target, text);
  if (report) report->warnings.push_back(std::move(text));
}

}  // namespace velmora::sample_loader::sidecar
