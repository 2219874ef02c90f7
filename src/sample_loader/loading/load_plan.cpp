/*
 * Turns the files of one instrument into an ordered list of entries to load. plan_load_groups
 * sorts the entries by class_of, picks a primary layer among the main files, then picks notes by
 * feeding each class of pitch_class_order through pitch_class_targets into nearest_unchosen_notes.
 * The picked notes then drive every later step except the pedals, so a variant, stab or release is
 * planned only if its note was picked. No state outlives a call, and the plan holds copies of the
 * entries.
 */
#include "sample_loader/loading/load_plan.hpp"

#include <algorithm>
#include <set>

namespace velmora::sample_loader::loading {
namespace {

enum class FileClass { Pedal, NumberedRelease, Release, Stab, RoundRobin, LetterVariant, Main };

// The first flag set wins, so the order of the tests matters: an entry marked both release and
// stab counts as a release. Main is what remains when no flag is set.
FileClass class_of(const SampleFileEntry& e) {
  if (e.pedal) return FileClass::Pedal;
  if (e.numbered_release) return FileClass::NumberedRelease;
  if (e.release) return FileClass::Release;
  if (e.stab) return FileClass::Stab;
  if (e.round_robin) return FileClass::RoundRobin;
  if (e.letter_variant) return FileClass::LetterVariant;
  return FileClass::Main;
}

/// For each target, the nearest primary note not chosen yet (the lower one on a tie).
void nearest_unchosen_notes(const std::vector<std::uint8_t>& primary, std::set<std::uint8_t>& chosen,
                            std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& targets) {
  // A far target still takes a note: with 21 and 24 already chosen from a set of every third note,
  // target 0 takes 27.
  for (std::uint8_t t : targets) {
    std::optional<std::uint8_t> best;
    int best_d = 1 << 30;
    for (std::uint8_t n : primary) {
      if (chosen.count(n)) continue;
      const int d = std::abs(int{n} - int{t});
      if (d < best_d) best_d = d, best = n;  // ascending order: the lower note keeps a tie
    }
    // No unchosen note is left, so the remaining targets could not find one either.
    if (!best) return;
    chosen.insert(*best);
    out.push_back(*best);
  }
}

}  // namespace

std::string_view load_depth_name(LoadDepth depth) {
  switch (depth) {
    case LoadDepth::Full: return "Full";
    case LoadDepth::CAndGs: return "CAndGs";
    case LoadDepth::COnly: return "COnly";
  }
  // Reached only by a value outside the enumerators; it gets the same fallback as in
  // load_depth_from_int.
  return "COnly";
}

LoadDepth load_depth_from_int(std::int64_t value) {
  if (value == 0) return LoadDepth::Full;
  if (value == 1) return LoadDepth::CAndGs;
  return LoadDepth::COnly;
}

// Flags are copied as they are, even when several are set; class_of settles which one counts.
// Without a layer or an origin the matching optional stays empty.
SampleFileEntry entry_from_scan(const instrument_samples::ScannedSample& s) {
  SampleFileEntry e;
  if (s.layer) e.layer = *s.layer;
  e.path = s.path;
  if (s.origin) e.meta_override = MetaOverride{s.origin->folder, s.origin->key};
  e.stab = s.is_stab;
  e.round_robin = s.is_round_robin;
  e.letter_variant = s.has_letter_suffix;
  e.release = s.is_release;
  e.numbered_release = s.is_numbered_release;
  e.pedal = s.is_pedal_down;
  e.note = s.note;
  return e;
}

std::vector<std::uint8_t> pitch_class_targets(unsigned p) {
  const int base = p <= 6 ? 60 + static_cast<int>(p) : 48 + static_cast<int>(p);
  std::vector<std::uint8_t> out;
  if (base >= 0 && base <= 127) out.push_back(static_cast<std::uint8_t>(base));
  // Runs until both sides have left 0..127, because one side can end first: from 56 the lower side
  // stops at 8 while the upper goes on to 104 and 116.
  for (int k = 12; base - k >= 0 || base + k <= 127; k += 12) {
    if (base - k >= 0) out.push_back(static_cast<std::uint8_t>(base - k));
    if (base + k <= 127) out.push_back(static_cast<std::uint8_t>(base + k));
  }
  return out;
}

// Each round adds the midpoints between neighbours on the ring of classes so far: {0, 8} gives 4
// and 10, then {0, 4, 8, 10} gives 2, 6, 9, 11, and the last round gives 1, 3, 5, 7.
std::vector<unsigned> pitch_class_order() {
  std::vector<unsigned> order{0, 8};
  std::set<unsigned> set{0, 8};
  while (set.size() < 12) {
    const std::vector<unsigned> ring(set.begin(), set.end());
    std::vector<unsigned> fresh;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const unsigned a = ring[i], b = ring[(i + 1) % ring.size()];
      // The pair that wraps past 11 needs half an octave added: 8 and 0 give 4 + 6 = 10. Adjacent
      // classes round down to one already in the set and are skipped.
      const unsigned mid = a < b ? (a + b) / 2 : ((a + b) / 2 + 6) % 12;
      if (!set.count(mid) && std::find(fresh.begin(), fresh.end(), mid) == fresh.end()) fresh.push_back(mid);
    }
    for (unsigned c : fresh) order.push_back(c), set.insert(c);
  }
  return order;
}

std::vector<SampleFileEntry> plan_load_groups(const std::vector<SampleFileEntry>& files, LoadDepth depth,
                                              bool interleave_releases) {
  // These point into files, which must stay unchanged until the plan is built.
  std::vector<const SampleFileEntry*> pedal, numbered, release, stab, rr, letter, main;
  for (const auto& f : files) {
    switch (class_of(f)) {
      case FileClass::Pedal: pedal.push_back(&f); break;
      case FileClass::NumberedRelease: numbered.push_back(&f); break;
      case FileClass::Release: release.push_back(&f); break;
      case FileClass::Stab: stab.push_back(&f); break;
      case FileClass::RoundRobin: rr.push_back(&f); break;
      case FileClass::LetterVariant: letter.push_back(&f); break;
      case FileClass::Main: main.push_back(&f); break;
    }
  }
  // Primary layer (none: an unlayered instrument).
  std::set<std::uint64_t> layers;
  for (const auto* f : main) {
    if (f->layer) layers.insert(*f->layer);
  }
  std::optional<std::uint64_t> primary;
  // Layer 1 is preferred, then 0, 2 and 3, whatever the order of the files.
  for (std::uint64_t l : {1u, 0u, 2u, 3u}) {
    if (layers.count(l)) {
      primary = l;
      break;
    }
  }
  auto in_group = [&](const SampleFileEntry* f, std::optional<std::uint64_t> layer) {
    return layer ? f->layer == layer : true;
  };
  std::set<std::uint8_t> primary_set;
  for (const auto* f : main) {
    if (!primary || f->layer == primary) primary_set.insert(f->note);
  }
  const std::vector<std::uint8_t> primary_notes(primary_set.begin(), primary_set.end());

  std::vector<std::uint8_t> selected;
  std::set<std::uint8_t> chosen;
  const auto order = pitch_class_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Index 0 is the C class and index 1 the G-sharp class, so COnly stops after one class and
    // CAndGs after two.
    if (i == 1 && depth == LoadDepth::COnly) break;
    if (i == 2 && depth == LoadDepth::CAndGs) break;
    nearest_unchosen_notes(primary_notes, chosen, selected, pitch_class_targets(order[i]));
  }
  if (depth == LoadDepth::Full) {
    for (std::uint8_t n : primary_notes) {
      if (!chosen.count(n)) selected.push_back(n), chosen.insert(n);
    }
  }

  std::vector<std::optional<std::uint64_t>> layer_order{primary};
  if (primary && depth == LoadDepth::Full) {
    // With all four layers present the order becomes 1, 0, 3, 2.
    for (std::uint64_t l : {0u, 3u, 2u, 1u}) {
      if (l != *primary && layers.count(l)) layer_order.push_back(l);
    }
  }

  std::vector<SampleFileEntry> plan;
  std::set<std::pair<std::optional<std::uint64_t>, std::uint8_t>> releases_done;
  std::set<std::uint8_t> numbered_done;
  for (const auto& layer : layer_order) {
    const bool primary_pass = layer == primary;
    for (std::uint8_t note : selected) {
      // Only the first main file of a note and layer is planned; later duplicates are dropped. A
      // note missing from this layer also skips its releases here, leaving them to the late pass.
      const auto it = std::find_if(main.begin(), main.end(),
                                   [&](const SampleFileEntry* f) { return f->note == note && in_group(f, layer); });
      if (it == main.end()) continue;
      plan.push_back(**it);
      if (!interleave_releases) continue;
      for (const auto* r : release) {
        if (r->note != note) continue;
        // Releases without a layer go with the primary pass, which runs once, so they are not
        // planned again for the other layers.
        if ((layer && r->layer == layer) || (primary_pass && !r->layer)) {
          releases_done.insert({r->layer, note});
          plan.push_back(*r);
        }
      }
      if (primary_pass) {
        // Numbered releases are matched by note alone, whatever their layer, so the note is enough
        // to mark them done.
        for (const auto* r : numbered) {
          if (r->note == note) plan.push_back(*r), numbered_done.insert(note);
        }
      }
    }
  }
  if (depth == LoadDepth::Full) {
    if (!selected.empty()) {
      for (const auto* cls : {&letter, &rr, &stab}) {
        for (std::uint8_t note : selected) {
          for (const auto* f : *cls) {
            if (f->note == note) plan.push_back(*f);
          }
        }
      }
      for (std::uint8_t note : selected) {
        for (const auto* r : release) {
          // The key includes the layer, so a release whose layer had no main file for this note is
          // still added here.
          if (r->note == note && !releases_done.count({r->layer, note})) plan.push_back(*r);
        }
      }
      for (std::uint8_t note : selected) {
        if (numbered_done.count(note)) continue;
        for (const auto* r : numbered) {
          if (r->note == note) plan.push_back(*r);
        }
      }
    }
    // Pedal files need no picked note, so an instrument without main files still gets them.
    // Sorting by path makes their order independent of the scan.
    std::vector<const SampleFileEntry*> pedals = pedal;
    std::stable_sort(pedals.begin(), pedals.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
    for (const auto* p : pedals) plan.push_back(*p);
  }
  return plan;
}

}  // namespace velmora::sample_loader::loading
