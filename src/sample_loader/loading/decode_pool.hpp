#pragma once
// Parallel decoding of a tone's remaining files on short-lived "sample-decode" workers; the
// calling thread inserts results into the store in batches of at most 16 under the write lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/channel.hpp"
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

/// A decode pool whose workers start decoding at construction while its caller is still busy
/// (the loader thread's fast start): results wait in the bounded result channel, so workers stop
/// once 32 are waiting, until the caller moves them aside with `take_waiting`; nothing reaches the
/// store before `collect`. The object belongs to one thread; `cancel_flag` must outlive it.
class DecodePool {
 public:
  /// Starts the workers over `jobs` (none for an empty list). A worker that cannot be started is
  /// logged and the pool goes on with the others.
  DecodePool(const std::atomic<bool>& cancel_flag, std::vector<SampleFileEntry> jobs, const DecodeOptions& options,
             const DecodePoolOptions& pool);
  /// Abandons the pool when `collect` was not called.
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  /// Inserts every decoded sample as it arrives, in batches of at most 16 under the store's write
  /// lock, waits for every worker to end and returns how many were inserted. When no worker could
  /// start, the calling thread decodes the jobs itself, inserting in the same batches.
  /// Results moved aside by `take_waiting` are inserted first, in the order they arrived.
  std::uint64_t collect(SampleLibrary& library, Tone tone);
  /// Moves the results waiting in the result channel aside without blocking, so the workers go on
  /// decoding while the caller is busy; they are inserted by `collect` (or dropped by `abandon`).
  /// Returns how many results are set aside in all.
  std::size_t take_waiting();
  /// Waits for the workers without inserting anything: with `cancel_flag` set they drop their
  /// remaining jobs, and samples decoded meanwhile are discarded.
  void abandon();

  std::size_t job_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Decodes `jobs` and inserts every decoded sample; returns how many were inserted. A worker that
/// cannot be started is logged and the pool goes on with the others; when none starts, the
/// calling thread decodes the jobs itself.
std::uint64_t spawn_decode_pool(SampleLibrary& library, const std::atomic<bool>& cancel_flag, Tone tone,
                                std::vector<SampleFileEntry> jobs, const DecodeOptions& options,
                                const DecodePoolOptions& pool = {});

}  // namespace velmora::sample_loader::loading
