#include "sample_loader/loading/decode_pool.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "vfs/quoted.hpp"

namespace velmora::sample_loader::loading {
namespace {

struct Decoded {
  SampleFileEntry entry;
  SampleHandle sample;
};

/// The job list shared by the workers: each job is taken exactly once.
struct JobQueue {
  std::vector<SampleFileEntry> jobs;
  std::atomic<std::size_t> next{0};
  const SampleFileEntry* take() {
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

std::size_t decode_worker_count(std::size_t processors, std::size_t jobs) {
  const std::size_t p = processors == 0 ? 4 : processors;
  return std::min({p, kMaxDecodeWorkers, jobs});
}

std::uint64_t spawn_decode_pool(SampleLibrary& library, const std::atomic<bool>& cancel_flag, Tone tone,
                                std::vector<SampleFileEntry> jobs, const DecodeOptions& options,
                                const DecodePoolOptions& pool) {
  if (jobs.empty()) return 0;
  const std::size_t processors = pool.processors != 0 ? pool.processors : std::thread::hardware_concurrency();
  const std::size_t workers = decode_worker_count(processors, jobs.size());
  auto queue = std::make_shared<JobQueue>();
  queue->jobs = std::move(jobs);

  auto [tx, rx] = core::bounded<Decoded>(kResultCapacity);
  std::vector<core::Thread> threads;
  for (std::size_t i = 0; i < workers; ++i) {
    auto sender = tx;
    auto body = [queue, sender, &cancel_flag, options, context = pool.context]() mutable {
      while (const SampleFileEntry* job = queue->take()) {
        if (cancel_flag.load()) continue;
        if (auto d = decode_job(*job, options, context)) (void)sender.send(std::move(*d));
      }
    };
    auto t = pool.spawn(core::ThreadOptions{"sample-decode", 0}, std::move(body));
    if (!t) {
      core::log::warn(kDecodePoolTarget, "[loader] Failed to spawn sample decode worker: {}", t.error());
      continue;
    }
    threads.push_back(std::move(*t));
  }
  tx = core::Sender<Decoded>{};  // the channel closes when the last worker ends

  std::uint64_t count = 0;
  auto insert_batch = [&](std::vector<Decoded>& batch) {
    {
      std::unique_lock g(library.lock);
      for (auto& d : batch) insert_decoded_sample(library, tone, d.entry, std::move(d.sample));
    }
    count += batch.size();
    batch.clear();
  };

  std::vector<Decoded> batch;
  batch.reserve(kInsertBatch);
  if (threads.empty()) {
    // No worker could start: decode on this thread, inserting in the same batches.
    while (const SampleFileEntry* job = queue->take()) {
      if (cancel_flag.load()) continue;
      if (auto d = decode_job(*job, options, pool.context)) batch.push_back(std::move(*d));
      if (batch.size() >= kInsertBatch) insert_batch(batch);
    }
    if (!batch.empty()) insert_batch(batch);
    return count;
  }
  while (true) {
    auto first = rx.recv();
    if (!first) break;
    batch.push_back(std::move(*first));
    while (batch.size() < kInsertBatch) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    insert_batch(batch);
  }
  for (auto& t : threads) t.join();
  return count;
}

}  // namespace velmora::sample_loader::loading
