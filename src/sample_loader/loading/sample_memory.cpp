#include "sample_loader/loading/sample_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VELMORA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VELMORA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VELMORA_POISON(p, n) ((void)(p), (void)(n))
#define VELMORA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace velmora::sample_loader::loading {
namespace {

constexpr std::size_t kRegionBytes = std::size_t{32} << 20;
/// Buffers larger than this get a mapping of their own, released when they are freed.
constexpr std::size_t kOwnMappingAbove = kRegionBytes / 4;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kAlign = 64;
/// Idle regions kept for reuse at most; more are unmapped.
constexpr std::size_t kMaxIdleBytes = std::size_t{2} << 30;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

struct Region {
  char* base = nullptr;
  std::size_t bytes = 0;
  std::size_t used = 0;  // bump offset
  std::size_t live = 0;  // buffers handed out and not freed
  bool own = false;      // one buffer's own mapping
};

// Maps `bytes` (a multiple of the huge page size) aligned to the huge page size.
char* map_aligned(std::size_t bytes) {
  const std::size_t span = bytes + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  char* p = reinterpret_cast<char*>(aligned);
  // Huge pages cut the faults of a fresh region 512-fold; without them the region works the same.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  VELMORA_POISON(p, bytes);
  return p;
}

// Unmaps a region; its shadow is cleared first, since other code may be given the addresses next.
void unmap(char* p, std::size_t bytes) {
  VELMORA_UNPOISON(p, bytes);
  ::munmap(p, bytes);
}

// Gives a region's pages back to the system lazily; their contents are dropped whenever the
// kernel takes them. Falls back to an immediate release where lazy freeing is unknown.
void release_lazily(char* p, std::size_t bytes) {
  if (::madvise(p, bytes, MADV_FREE) != 0) (void)::madvise(p, bytes, MADV_DONTNEED);
}

class Regions {
 public:
  void* allocate(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes > kOwnMappingAbove) {
      const std::size_t size = round_up(bytes, kHugePage);
      Region r{map_aligned(size), size, size, 1, true};
      regions_.push_back(r);
      VELMORA_UNPOISON(r.base, bytes);
      return r.base;
    }
    const std::size_t need = round_up(bytes, kAlign);
    Region* cur = find(current_);
    if (cur == nullptr || cur->used + need > cur->bytes) {
      cur = take_region();
      current_ = cur->base;
    }
    char* p = cur->base + cur->used;
    cur->used += need;
    ++cur->live;
    VELMORA_UNPOISON(p, bytes);
    return p;
  }

  void free(void* ptr, std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    char* p = static_cast<char*>(ptr);
    auto it = std::find_if(regions_.begin(), regions_.end(),
                           [p](const Region& r) { return p >= r.base && p < r.base + r.bytes; });
    if (it == regions_.end()) return;  // not ours: cannot happen with matching calls
    VELMORA_POISON(p, bytes);
    if (it->own) {
      unmap(it->base, it->bytes);
      regions_.erase(it);
      return;
    }
    if (--it->live != 0) return;
    it->used = 0;
    if (it->base == current_) {
      release_lazily(it->base, it->bytes);
      return;
    }
    if (idle_bytes() > kMaxIdleBytes) {
      unmap(it->base, it->bytes);
      regions_.erase(it);
      return;
    }
    release_lazily(it->base, it->bytes);
  }

  SampleMemoryStats stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    SampleMemoryStats s;
    for (const Region& r : regions_) {
      ++s.regions;
      s.live_buffers += r.live;
      s.mapped_bytes += r.bytes;
      if (!r.own) s.carved_bytes += r.used;
      if (r.live == 0) ++s.idle_regions;
    }
    return s;
  }

 private:
  Region* find(const char* base) {
    if (base == nullptr) return nullptr;
    for (Region& r : regions_) {
      if (r.base == base) return &r;
    }
    return nullptr;
  }

  std::size_t idle_bytes() const {
    std::size_t n = 0;
    for (const Region& r : regions_) {
      if (r.live == 0 && !r.own && r.base != current_) n += r.bytes;
    }
    return n;
  }

  // An idle region for reuse (pages the kernel has not taken back are still mapped), else a new one.
  Region* take_region() {
    for (Region& r : regions_) {
      if (r.live == 0 && !r.own && r.base != current_) {
        r.used = 0;
        return &r;
      }
    }
    regions_.push_back(Region{map_aligned(kRegionBytes), kRegionBytes, 0, 0, false});
    return &regions_.back();
  }

  std::mutex mutex_;
  std::vector<Region> regions_;
  const char* current_ = nullptr;
};

// Never destroyed: buffers may still be freed while the process exits.
Regions& regions() {
  static Regions* r = new Regions();
  return *r;
}

}  // namespace

void* allocate_sample_bytes(std::size_t bytes) {
  if (bytes < kSampleRegionMinBytes) return ::operator new(bytes);
  return regions().allocate(bytes);
}

void free_sample_bytes(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kSampleRegionMinBytes) {
    ::operator delete(p);
    return;
  }
  regions().free(p, bytes);
}

SampleMemoryStats sample_memory_stats() { return regions().stats(); }

}  // namespace velmora::sample_loader::loading
