/*
 * Decodes files on worker threads and passes the results through a bounded channel to the owning
 * thread, which alone inserts them into the library. Workers draw jobs from a shared counter until
 * the list runs out, and the channel closes once their senders are gone, which tells the owner
 * that no more results will come. A pool ends through `collect` or `abandon`; both empty the
 * channel before joining, and `finished` then turns later calls into no-ops.
 */
#include "sample_loader/loading/decode_pool.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::loading {
namespace {

// The entry travels with its sample because results arrive in the order decoding finishes, not in
// job order, and the insert needs both.
struct Decoded {
  SampleFileEntry entry;
  SampleHandle sample;
};

/// The job list shared by the workers: each job is taken exactly once.
struct JobQueue {
  std::vector<SampleFileEntry> jobs;
  std::atomic<std::size_t> next{0};
  const SampleFileEntry* take() {
    // Each caller gets its own index, and the counter simply runs past the end: 3 jobs and 2
    // workers leave it at 5. The returned pointer stays valid because the list is not changed once
    // workers run.
    const std::size_t i = next.fetch_add(1);
    return i < jobs.size() ? &jobs[i] : nullptr;
  }
};

std::optional<Decoded> decode_job(const SampleFileEntry& job, const DecodeOptions& options,
                                  const DecodeContext& context) {
  auto s = decode_sample_file(job.path, job.note, job.meta_override, options, context);
  if (!s) {
    core::log::warn(kDecodePoolTarget, "[loader] Failed to decode {}: {}", vfs::quoted_form(job.path), s.error().message);
    return std::nullopt;
  }
  return Decoded{job, std::make_shared<const DecodedSample>(std::move(*s))};
}

}  // namespace

struct DecodePool::State {
  const std::atomic<bool>& cancel_flag;
  std::shared_ptr<JobQueue> queue = std::make_shared<JobQueue>();
  DecodeOptions options;
  DecodeContext context;
  std::optional<core::Receiver<Decoded>> results;
  /// Results taken off the channel before `collect`, in arrival order.
  std::vector<Decoded> waiting;
  std::vector<core::Thread> threads;
  bool finished = false;

  State(const std::atomic<bool>& flag, const DecodeOptions& o, const DecodeContext& c)
      : cancel_flag(flag), options(o), context(c) {}

  // Call this only after the channel has been drained to its close; a worker blocked on a full
  // channel would otherwise never end.
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
    finished = true;
  }
};

// Examples: 12 processors and 5 jobs give 5 workers, 16 and 100 give 8, and 0 and 20 give 4.
std::size_t decode_worker_count(std::size_t processors, std::size_t jobs) {
  const std::size_t p = processors == 0 ? 4 : processors;
  return std::min({p, kMaxDecodeWorkers, jobs});
}

DecodePool::DecodePool(const std::atomic<bool>& cancel_flag, std::vector<SampleFileEntry> jobs,
                       const DecodeOptions& options, const DecodePoolOptions& pool)
    : state_(std::make_shared<State>(cancel_flag, options, pool.context)) {
  auto& st = *state_;
  st.queue->jobs = std::move(jobs);
  if (st.queue->jobs.empty()) {
    st.finished = true;
    return;
  }
  const std::size_t processors = pool.processors != 0 ? pool.processors : std::thread::hardware_concurrency();
  const std::size_t workers = decode_worker_count(processors, st.queue->jobs.size());
  auto [tx, rx] = core::bounded<Decoded>(kResultCapacity);
  st.results.emplace(std::move(rx));
  for (std::size_t i = 0; i < workers; ++i) {
    auto sender = tx;
    // The queue is held by shared pointer and the options by value, but the cancel flag by
    // reference, so it must outlive the thread.
    auto body = [queue = st.queue, sender, &cancel_flag, options, context = pool.context]() mutable {
      const DecodeScratchScope scratch;
      while (const SampleFileEntry* job = queue->take()) {
        // After a cancel the worker keeps taking jobs without decoding them, so the list empties
        // quickly and the loop ends in the usual way.
        if (cancel_flag.load()) continue;
        if (auto d = decode_job(*job, options, context)) (void)sender.send(std::move(*d));
      }
    };
    auto t = pool.spawn(core::ThreadOptions{"sample-decode", 0}, std::move(body));
    if (!t) {
      core::log::warn(kDecodePoolTarget, "[loader] Failed to spawn sample decode worker: {}", t.error());
      continue;
    }
    st.threads.push_back(std::move(*t));
  }
  // `tx` goes out of scope here: the channel closes when the last worker ends.
}

DecodePool::~DecodePool() {
  // This can block for long: unless the cancel flag is set, the workers still decode the remaining
  // jobs, and the results are thrown away.
  if (state_ && !state_->finished) abandon();
}

std::size_t DecodePool::job_count() const { return state_->queue->jobs.size(); }

std::size_t DecodePool::take_waiting() {
  auto& st = *state_;
  if (st.finished || !st.results) return st.waiting.size();
  while (auto d = st.results->try_recv()) st.waiting.push_back(std::move(*d));
  return st.waiting.size();
}

void DecodePool::abandon() {
  auto& st = *state_;
  if (st.finished) return;
  st.waiting.clear();
  if (st.results) {
    // Workers that wait on a full result channel need it drained to reach their next job.
    while (st.results->recv()) {
    }
  }
  st.join();
}

std::uint64_t DecodePool::collect(SampleLibrary& library, Tone tone) {
  auto& st = *state_;
  if (st.finished) return 0;
  std::uint64_t count = 0;
  std::vector<Decoded> batch;
  batch.reserve(kInsertBatch);
  auto insert_batch = [&] {
    {
      // The lock covers one batch only, so other users of the library can get in between batches.
      std::unique_lock g(library.lock);
      for (auto& d : batch) insert_decoded_sample(library, tone, d.entry, std::move(d.sample));
    }
    count += batch.size();
    batch.clear();
  };
  if (st.threads.empty()) {
    // No worker could start: decode on this thread, inserting in the same batches.
    const DecodeScratchScope scratch;
    while (const SampleFileEntry* job = st.queue->take()) {
      if (st.cancel_flag.load()) continue;
      if (auto d = decode_job(*job, st.options, st.context)) batch.push_back(std::move(*d));
      if (batch.size() >= kInsertBatch) insert_batch();
    }
    if (!batch.empty()) insert_batch();
    st.finished = true;
    return count;
  }
  for (auto& d : st.waiting) {
    batch.push_back(std::move(d));
    if (batch.size() >= kInsertBatch) insert_batch();
  }
  st.waiting.clear();
  if (!batch.empty()) insert_batch();
  while (true) {
    // Block for one result, then add whatever is ready, up to 16. With 20 ready, the inserts are
    // 16 and 4; a lone result goes in at once instead of waiting for a full batch.
    auto first = st.results->recv();
    if (!first) break;
    batch.push_back(std::move(*first));
    while (batch.size() < kInsertBatch) {
      auto more = st.results->try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    insert_batch();
  }
  st.join();
  return count;
}

std::uint64_t spawn_decode_pool(SampleLibrary& library, const std::atomic<bool>& cancel_flag, Tone tone,
                                std::vector<SampleFileEntry> jobs, const DecodeOptions& options,
                                const DecodePoolOptions& pool) {
  if (jobs.empty()) return 0;
  DecodePool p(cancel_flag, std::move(jobs), options, pool);
  return p.collect(library, tone);
}

}  // namespace velmora::sample_loader::loading
