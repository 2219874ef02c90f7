#pragma once
// Parallel decoding of a tone's remaining files on short-lived "sample-decode" workers; the
// calling thread inserts results into the store in batches of at most 16 under the write lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/thread.hpp"
#include "sample_loader/loading/sample_store.hpp"

namespace velmora::sample_loader::loading {

inline constexpr std::string_view kDecodePoolTarget = "velmora::sample_loader::decode";
inline constexpr std::size_t kMaxDecodeWorkers = 8;
inline constexpr std::size_t kResultCapacity = 32;
inline constexpr std::size_t kInsertBatch = 16;

using SpawnFn = std::function<core::Result<core::Thread>(core::ThreadOptions, std::function<void()>)>;

struct DecodePoolOptions {
  /// Processors the system reports (0: ask the system; 4 when it reports none).
  std::size_t processors = 0;
  /// How workers start (tests inject failures).
  SpawnFn spawn = core::spawn_thread;
  DecodeContext context;
};

/// Workers to start for `jobs` jobs: min(processors or 4, 8, jobs).
std::size_t decode_worker_count(std::size_t processors, std::size_t jobs);

/// Decodes `jobs` and inserts every decoded sample; returns how many were inserted. A worker that
/// cannot be started is logged and the pool goes on with the others; when none starts, the
/// calling thread decodes the jobs itself.
std::uint64_t spawn_decode_pool(SampleLibrary& library, const std::atomic<bool>& cancel_flag, Tone tone,
                                std::vector<SampleFileEntry> jobs, const DecodeOptions& options,
                                const DecodePoolOptions& pool = {});

}  // namespace velmora::sample_loader::loading
