// Checks the kernels' exact tanh against the C runtime's tanhf for every 32-bit input pattern, on
// each kernel path this processor can run, in both of its forms (one vector, and the interleaved
// group of vectors the networks use on runs). The group form takes a shorter route when all its
// values lie on one side of |x| = 1, so it is checked twice: on consecutive inputs (nearly every
// group on one side) and on the same inputs spread so that each group mixes values from across
// the whole slice. Prints the differing inputs (the first few per path)
// and exits with status 1 when there is any.
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "nam_inference/net_core.hpp"

namespace nam = velmora::nam_inference::detail;

namespace {

constexpr std::uint64_t kInputs = std::uint64_t{1} << 32;
constexpr std::uint64_t kSlice = std::uint64_t{1} << 20;  // inputs per work item
constexpr std::size_t kMaxReported = 10;

const char* path_name(nam::KernelPath p) {
  switch (p) {
    case nam::KernelPath::Portable8:
      return "portable8";
    case nam::KernelPath::Portable16:
      return "portable16";
    case nam::KernelPath::Avx2:
      return "avx2";
    case nam::KernelPath::Avx512:
      return "avx512";
  }
  return "?";
}

struct PathResult {
  const nam::IsaOps* ops;
  std::atomic<std::uint64_t> mismatches{0};
  std::mutex mutex;
  std::vector<std::uint32_t> examples;
};

}  // namespace

int main() {
  std::vector<nam::KernelPath> paths;
  for (auto p : {nam::KernelPath::Portable8, nam::KernelPath::Portable16, nam::KernelPath::Avx2,
                 nam::KernelPath::Avx512}) {
    if (nam::path_supported(p)) paths.push_back(p);
  }
  std::vector<PathResult> results(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) results[i].ops = &nam::ops_for(paths[i]);

  std::atomic<std::uint64_t> next{0};
  auto worker = [&] {
    _mm_setcsr(0x1F80);  // round to nearest, no flush-to-zero: the C runtime's default
    std::vector<float> in(kSlice), want(kSlice), got(kSlice), got_group(kSlice), spread(kSlice), got_spread(kSlice);
    for (;;) {
      const std::uint64_t start = next.fetch_add(kSlice);
      if (start >= kInputs) return;
      for (std::uint64_t i = 0; i < kSlice; ++i) {
        in[i] = std::bit_cast<float>(static_cast<std::uint32_t>(start + i));
        want[i] = tanhf(in[i]);
      }
      for (PathResult& r : results) {
        const std::size_t lanes = r.ops->lanes;
        for (std::size_t i = 0; i < kSlice; i += lanes) r.ops->precise_tanh(in.data() + i, got.data() + i);
        const std::size_t group = lanes * r.ops->precise_group;  // divides kSlice
        for (std::size_t i = 0; i < kSlice; i += group) r.ops->precise_tanh_group(in.data() + i, got_group.data() + i);
        // Spread: position j·group + q holds input q·(kSlice / group) + j.
        const std::size_t rows = kSlice / group;
        for (std::size_t j = 0; j < rows; ++j) {
          for (std::size_t q = 0; q < group; ++q) spread[j * group + q] = in[q * rows + j];
        }
        for (std::size_t i = 0; i < kSlice; i += group) r.ops->precise_tanh_group(spread.data() + i, got_spread.data() + i);
        for (std::uint64_t i = 0; i < kSlice; ++i) {
          const std::uint32_t bits = std::bit_cast<std::uint32_t>(want[i]);
          const float spread_result = got_spread[(i % rows) * group + i / rows];
          if (std::bit_cast<std::uint32_t>(got[i]) == bits && std::bit_cast<std::uint32_t>(got_group[i]) == bits &&
              std::bit_cast<std::uint32_t>(spread_result) == bits) {
            continue;
          }
          r.mismatches.fetch_add(1);
          std::lock_guard lock(r.mutex);
          if (r.examples.size() < kMaxReported) r.examples.push_back(static_cast<std::uint32_t>(start + i));
        }
      }
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  int status = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PathResult& r = results[i];
    std::printf("%s: %llu of 2^32 inputs differ from tanhf\n", path_name(paths[i]),
                static_cast<unsigned long long>(r.mismatches.load()));
    std::sort(r.examples.begin(), r.examples.end());
    for (std::uint32_t bits : r.examples) {
      const float x = std::bit_cast<float>(bits);
      std::vector<float> in(r.ops->lanes * r.ops->precise_group, x), out(in.size()), out_group(in.size());
      r.ops->precise_tanh(in.data(), out.data());
      r.ops->precise_tanh_group(in.data(), out_group.data());
      std::printf("  x = 0x%08x (%.9g): tanhf 0x%08x, vector 0x%08x, group 0x%08x\n", bits, static_cast<double>(x),
                  std::bit_cast<std::uint32_t>(tanhf(x)), std::bit_cast<std::uint32_t>(out[0]),
                  std::bit_cast<std::uint32_t>(out_group[0]));
    }
    if (r.mismatches.load() != 0) status = 1;
  }
  return status;
}
