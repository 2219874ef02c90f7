#pragma once
// Memory for sample frames.
//
// A loaded instrument holds hundreds of megabytes of frames, allocated in a burst and freed as a
// whole when the tone is unloaded. Fresh pages from the system cost a page fault and a zero-fill
// each, which for a whole instrument takes longer than decoding it. Large frame buffers therefore
// come from big regions mapped with transparent huge pages and carved in order; a region whose
// buffers are all freed is handed back to the system lazily (MADV_FREE: its pages count as
// available memory and the kernel takes them when it needs them) and is reused by the next load,
// which then writes into pages that are already mapped. Small buffers use the ordinary heap.
//
// The allocator also leaves new elements uninitialised on `resize`, so a buffer that a decoder
// fills in full is written once instead of being zeroed first. Code that needs zeros asks for them
// (`resize(n, 0.0f)`, `assign`).
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace velmora::sample_loader::loading {

/// Buffers at least this large come from the regions; smaller ones from the heap.
inline constexpr std::size_t kSampleRegionMinBytes = std::size_t{256} << 10;

/// Bytes for frames: thread-safe; throws std::bad_alloc when the system has no memory.
void* allocate_sample_bytes(std::size_t bytes);
/// Frees what `allocate_sample_bytes(bytes)` returned (the same byte count). Thread-safe.
void free_sample_bytes(void* p, std::size_t bytes) noexcept;

struct SampleMemoryStats {
  std::size_t regions = 0;         ///< mapped regions, in use or kept for reuse
  std::size_t idle_regions = 0;    ///< regions with no live buffer, kept for the next load
  std::size_t live_buffers = 0;    ///< buffers handed out from the regions and not yet freed
  std::size_t mapped_bytes = 0;
  /// Bytes carved from the shared regions that stay taken until their region is idle (a freed
  /// buffer's bytes count until then: a region is carved in order and never fills a hole).
  std::size_t carved_bytes = 0;
};
SampleMemoryStats sample_memory_stats();

/// An allocator over a pair of byte functions whose value-less construction leaves the element
/// uninitialised (no zero-fill on resize).
template <typename T, void* (*Allocate)(std::size_t), void (*Free)(void*, std::size_t) noexcept>
struct RawFrameAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = RawFrameAllocator<U, Allocate, Free>;
  };
  RawFrameAllocator() noexcept = default;
  template <typename U>
  RawFrameAllocator(const RawFrameAllocator<U, Allocate, Free>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { Free(p, n * sizeof(T)); }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const RawFrameAllocator<U, Allocate, Free>&) const noexcept {
    return true;
  }
};

/// Frames in the shared sample regions.
template <typename T>
using SampleAllocator = RawFrameAllocator<T, allocate_sample_bytes, free_sample_bytes>;

/// One channel's float frames.
using FrameBuffer = std::vector<float, SampleAllocator<float>>;
/// One channel's 16-bit frames.
using FrameBuffer16 = std::vector<std::int16_t, SampleAllocator<std::int16_t>>;

}  // namespace velmora::sample_loader::loading
