#pragma once
// The "sample-loader" thread: serves load requests one at a time, coalescing duplicates, and
// turns a tone into samples in the store (fast start on this thread, the rest on the decode
// pool), then loads its pair partner, plans its gap notes and frees every tone no longer wanted.
#include <filesystem>
#include <functional>
#include <memory>

#include "core/channel.hpp"
#include "core/thread.hpp"
#include "sample_loader/loading/decode_pool.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_store.hpp"

namespace velmora::sample_loader::loading {

/// Files decoded on the loader thread before the pool takes over.
inline constexpr std::size_t kFastStartFiles = 20;

struct LoaderThreadContext {
  core::Receiver<LoadRequest> receiver;
  core::Sender<LoadRequest> self_sender;  ///< puts deferred requests back
  std::filesystem::path audio_root;
  std::shared_ptr<SampleLibrary> library;
  std::shared_ptr<LoaderShared> shared;
  RamEnvironment ram;
  DecodePoolOptions pool;
  /// Called after each request from the channel has been served (tests wait on it).
  std::function<void()> after_request;
};

/// The thread body; returns when the channel closes or a Shutdown arrives.
void sample_loader_thread(LoaderThreadContext context);

/// A store, its channel and shared values, and the running loader thread.
struct SampleLoaderSystem {
  SampleSourceHandle handle;
  core::Thread thread;
};

/// Builds an empty store and starts "sample-loader" over it. Errors: the thread start failure.
core::Result<SampleLoaderSystem> start_sample_loader(std::filesystem::path audio_root, RamEnvironment ram,
                                                     DecodePoolOptions pool = {},
                                                     const tone::ToneInfoTable* tones = &tone::TONE_INFO_TABLE);

/// Group label of a file in the fast-start report: "stabs", "round-robins (dyn2)", "base notes".
std::string load_group_label(const SampleFileEntry& entry);

/// Decodes the solfege folders into new tables and installs them (loader thread).
void load_solfege_samples(SampleLibrary& library, const std::filesystem::path& audio_root);

/// Alteration class of a solfege stem's last "_" part: 1 raised, 2 lowered, 0 natural.
std::uint8_t solfege_alteration(std::string_view stem);

}  // namespace velmora::sample_loader::loading
