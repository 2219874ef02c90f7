/*
 * Works out which missing notes of a tone are to be rendered later, and from which real sample.
 * `plan_gap_notes` gathers the real notes of each layer from the note table, runs
 * `plan_layer_gaps` on them and stores the surviving targets as the tone's plan. `plan_gap_fill`
 * repeats the planning across layers only to count how many different renders the plan amounts to.
 * The library lock is taken in separate short stretches, shared for reading and exclusive for
 * storing, and is not held while the folder is examined.
 */
#include "sample_loader/loading/gap_plan.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "sample_loader/discovery.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/access.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
std::vector<GapNote> plan_layer_gaps(std::vector<std::uint8_t> notes, std::uint64_t layer, bool interior) {
  std::vector<GapNote> out;
  if (notes.empty()) return out;
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  const int lo = notes.front(), hi = notes.back();
  // The notes are ascending and the comparison is strict, so a tie goes to the lower note: 66
  // between 60 and 72 takes 60.
  auto nearest = [&](int t) {
    int best = notes.front();
    for (int n : notes) {
      if (std::abs(n - t) < std::abs(best - t)) best = n;
    }
    return best;
  };
  auto consider = [&](int t) {
    if (std::binary_search(notes.begin(), notes.end(), static_cast<std::uint8_t>(t))) return;
    const int src = nearest(t);
    // Limits a shift to an octave, which leaves the middle of a wide gap empty: between 24 and 90,
    // targets 27 to 36 and 78 to 87 are kept, while 39 is 15 away from 24 and is dropped.
    if (std::abs(t - src) > 12) return;
    out.push_back(GapNote{layer, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(src),
                          static_cast<std::int8_t>(t - src)});
  };
  if (interior && notes.size() >= 2) {
    for (std::size_t i = 0; i + 1 < notes.size(); ++i) {
      const int a = notes[i], b = notes[i + 1];
      // Neighbours up to 3 apart need nothing between them. 60 and 64 do get a target, 63, and its
      // source is 64 because that is nearer.
      if (b - a <= 3) continue;
      for (int t = a + 3; t < b; t += 3) consider(t);
    }
  }
  // Extends at most 12 below the lowest note and never under 21. For 24 only 21 is added; for 22
  // the first step, 19, is already too low.
  int lower = lo < 12 ? 0 : lo - 12;
  lower = std::max(lower, 21);
  for (int t = lo - 3; t >= lower; t -= 3) consider(t);
  // The upper end is capped at 96, so 90 gains 93 and 96, and 95 gains nothing above.
  const int upper = std::min(hi + 12, 96);
  for (int t = hi + 3; t <= upper; t += 3) consider(t);
  return out;
}

std::vector<GapNote> plan_gap_fill(const std::array<std::vector<std::pair<std::uint8_t, std::size_t>>, 4>& layers,
                                   bool interior) {
  std::vector<GapNote> kept;
  std::set<std::pair<std::uint8_t, std::size_t>> seen;
  // The first layer to claim a render represents it, so this order decides which layer is kept
  // when layers share a sample.
  for (std::uint64_t layer : {1u, 3u, 0u, 2u}) {
    std::vector<std::uint8_t> notes;
    for (const auto& [n, _] : layers[layer]) notes.push_back(n);
    for (const auto& g : plan_layer_gaps(notes, layer, interior)) {
      const auto it = std::find_if(layers[layer].begin(), layers[layer].end(),
                                   [&](const auto& e) { return e.first == g.source; });
      if (it == layers[layer].end()) continue;
      // The key leaves out the layer: the same target from the same sample counts once, however
      // many layers use it.
      if (seen.insert({g.target, it->second}).second) kept.push_back(g);
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

bool has_fret_layer_folders(const fs::path& folder) { return discovery::has_numbered_sample_folders(folder); }

void plan_gap_notes(SampleLibrary& lib, Tone tone, const fs::path& folder) {
  {
    std::shared_lock g(lib.lock);
    if (!lib.gap_fill_enabled) return;
  }
  // The parent is tested too, so a tone folder lying directly inside such a set is skipped as
  // well.
  if (discovery::is_satb_set(folder) || (folder.has_parent_path() && discovery::is_satb_set(folder.parent_path()))) {
    core::log::info(kLoadingTarget, "[gap-fill] {} is SATB — skipping range extension", tone::tone_debug_name(tone));
    return;
  }
  // For string folders, gaps between real notes are left alone and only the range is extended.
  const bool interior = !has_fret_layer_folders(folder);
  GapFillPlan plan;
  std::size_t planned = 0, distinct = 0;
  {
    std::shared_lock g(lib.lock);
    const auto it = lib.tone_tables.find(tone);
    if (it == lib.tone_tables.end()) return;
    const ToneSampleTable& table = it->second;
    std::array<std::vector<std::pair<std::uint8_t, std::size_t>>, 4> real;
    // A sample's position in this list is its identity. Layers holding the same object get the
    // same number, which is how `plan_gap_fill` recognises a shared render.
    std::vector<const DecodedSample*> identities;
    for (std::size_t l = 0; l < 4; ++l) {
      for (const auto& [note, s] : table.layers[l]) {
        // Earlier renders may already be in the table. Counting them as real notes would shift a
        // shifted sample again and remove their targets from the new plan.
        if (s->name.find("_gen") != std::string::npos) continue;
        auto pos = std::find(identities.begin(), identities.end(), s.get());
        if (pos == identities.end()) pos = identities.insert(identities.end(), s.get());
        real[l].emplace_back(note, static_cast<std::size_t>(pos - identities.begin()));
      }
    }
    for (std::size_t l = 0; l < 4; ++l) {
      std::vector<std::uint8_t> notes;
      for (const auto& [n, _] : real[l]) notes.push_back(n);
      for (const auto& gn : plan_layer_gaps(notes, l, interior)) {
        const auto src = table.layers[l].find(gn.source);
        // Targets whose nearest sample is looped are dropped, not moved to the next nearest
        // sample.
        if (src != table.layers[l].end() && src->second->loop_start) continue;
        plan.layers[l][gn.target] = gn;
      }
    }
    for (const auto& r : plan_gap_fill(real, interior)) {
      // `plan_gap_fill` knows nothing of loops, so only renders whose target survived the loop
      // test above are counted.
      if (plan.layers[r.layer].count(r.target)) ++distinct;
    }
    for (const auto& m : plan.layers) planned += m.size();
  }
  if (planned > 0) {
    core::log::info(kLoadingTarget, "[gap-fill] {}: {} gap notes planned ({} distinct renders) — each is generated on first use",
                    tone::tone_debug_name(tone), planned, distinct);
  }
  std::unique_lock g(lib.lock);
  // Replaces the whole plan, including its `requested` marks, and does so even when nothing was
  // planned.
  lib.gap_plans[tone] = std::move(plan);
}

}  // namespace velmora::sample_loader::loading
