#pragma once
// Internal plumbing shared by the networks and the per-instruction-set kernel translation units:
// the plain views through which the step code reaches a network's parameters and state, and the
// table of kernel entry points of one instruction-set path.
//
// Matrices are stored column-major with the row count padded to a multiple of 16 (`stride`): the
// weight of row r and column c sits at `w_t[c * stride + r]`. This lets one vector hold the same
// column of 8 or 16 rows, so several dot products advance together while each keeps exactly the
// accumulation order of `simd_dot8` / `simd_dot16`. Padding rows hold zeros.
#include <cstddef>
#include <cstdint>

namespace velmora::nam_inference::detail {

constexpr std::size_t round_up16(std::size_t n) { return (n + 15) / 16 * 16; }

/// Frames a history keeps after its `hist` look-behind frames, and the slack at its end that
/// triggers a move back to the start.
inline constexpr std::size_t kHistoryRun = 1600;
inline constexpr std::size_t kHistorySlack = 64;
/// A history moves once `pos` exceeds `hist + kHistoryMaxAdvance`.
inline constexpr std::size_t kHistoryMaxAdvance = kHistoryRun - kHistorySlack;  // 1536

/// `process` runs the layers one after another over chunks of this many samples: within a chunk a
/// layer's samples do not depend on each other, only on the layer before. Each layer writes its
/// chunk of output frames ahead of the next history's position; the slack above guarantees room.
inline constexpr std::size_t kWaveNetChunk = 64;
static_assert(kWaveNetChunk <= kHistorySlack);

/// One layer's input history: `capacity` frames of `channels` floats. The general network keeps
/// frame f at f * channels; the fixed widths keep one plane per channel (channel c of frame f at
/// c * capacity + f), so consecutive frames of one channel fill a vector.
struct alignas(64) HistoryDesc {
  float* data = nullptr;
  std::size_t capacity = 0;
  std::size_t pos = 0;
  std::size_t hist = 0;
};
static_assert(sizeof(HistoryDesc) == 64);

struct WnLayerView {
  std::size_t dilation = 0;
  const float* conv_t = nullptr;     // taps × channels columns × stride: [(k * C + i) * stride + o]
  const float* conv_bias = nullptr;  // stride
  const float* cond = nullptr;       // stride (condition projection, one weight per channel)
  const float* out_t = nullptr;      // channels columns × stride
  const float* out_bias = nullptr;   // stride
  // Row-major copies for the fixed widths, whose step code broadcasts one weight to all lanes.
  const float* conv_w = nullptr;  // [o][k][i]: C × K × C
  const float* out_w = nullptr;   // [o][i]: C × C
};

struct WnArrayView {
  std::size_t input_size = 0;
  std::size_t channels = 0;
  std::size_t kernel_size = 0;
  std::size_t head_size = 0;
  std::size_t stride = 0;       // round_up16(channels)
  std::size_t head_stride = 0;  // round_up16(head_size)
  bool head_bias = false;
  const float* in_t = nullptr;    // input_size columns × stride
  const float* head_t = nullptr;  // channels columns × head_stride
  const float* head_b = nullptr;  // head_stride
  const float* in_w = nullptr;    // row-major: channels × input_size
  const float* head_w = nullptr;  // row-major: head_size × channels
  std::size_t num_layers = 0;
  const WnLayerView* layers = nullptr;
  HistoryDesc* hists = nullptr;  // num_layers entries
  float* array_out = nullptr;    // stride
  float* head_sum = nullptr;     // stride
  float* head_out = nullptr;     // head_stride
  float* z = nullptr;            // kWaveNetChunk × stride: one chunk's activations
  float* tmp = nullptr;          // max(stride, head_stride)
  // Per-sample buffers of one chunk of up to kWaveNetChunk samples.
  float* block_out = nullptr;       // kWaveNetChunk × stride: the last layer's outputs
  float* block_head_sum = nullptr;  // kWaveNetChunk × stride
  float* block_head_out = nullptr;  // kWaveNetChunk × head_stride
};

struct WaveNetView {
  WnArrayView arrays[2];
  std::size_t head_sum_width = 0;
  float head_scale = 0.0f;
};

struct LstmLayerView {
  std::size_t input_size = 0;
  std::size_t hidden = 0;
  std::size_t stride = 0;        // round_up16(4 * hidden)
  const float* w_t = nullptr;    // (input_size + hidden) columns × stride
  const float* bias = nullptr;   // stride
  float* gates = nullptr;        // stride
  float* cell = nullptr;         // round_up16(hidden)
  float* xh = nullptr;           // input_size + hidden
  float* cell_tanh = nullptr;    // round_up16(hidden)
  float* scratch = nullptr;      // round_up16(hidden)
};

struct LstmView {
  std::size_t num_layers = 0;
  std::size_t hidden = 0;
  LstmLayerView* layers = nullptr;
  const float* out_w = nullptr;  // hidden
  float out_b = 0.0f;
};

enum class KernelPath : std::uint8_t { Portable8, Portable16, Avx2, Avx512 };

/// WaveNet step entry points: the general form, then the fixed widths.
enum WaveNetSlot : std::size_t { kWnDyn = 0, kWnNano, kWnFeather, kWnLite, kWnStandard, kWnSlots };
/// Fixed LSTM geometries, in this order: 1×8, 1×12, 1×16, 1×24, 2×8, 2×12, 2×16.
inline constexpr std::size_t kLstmFixedSlots = 7;

struct IsaOps {
  KernelPath path;
  std::size_t lanes;
  float (*dot)(const float* a, std::size_t a_len, const float* b, std::size_t b_len);
  void (*fast_tanh)(const float* in, float* out);     // one vector of `lanes`
  void (*fast_sigmoid)(const float* in, float* out);  // one vector of `lanes`
  void (*tanh_slice)(float* values, std::size_t count);
  void (*sigmoid_slice)(float* values, std::size_t count);
  /// out[r] = dot(row r, x) over n columns for r < rows (rows rounded up to `lanes` are written).
  void (*multi_dot)(const float* w_t, std::size_t stride, std::size_t rows, const float* x, std::size_t n,
                    float* out);
  void (*wavenet_process[kWnSlots])(WaveNetView& net, const float* in, float* out, std::size_t n);
  void (*wavenet_settle[kWnSlots])(WaveNetView& net);
  void (*lstm_dyn)(LstmView& net, const float* in, float* out, std::size_t n);
  void (*lstm_fixed[kLstmFixedSlots])(LstmView& net, const float* in, float* out, std::size_t n);
  /// The C runtime's tanhf (and (tanhf(0.5·x) + 1)·0.5), bit for bit, on one vector of `lanes`.
  void (*precise_tanh)(const float* in, float* out);
  void (*precise_sigmoid)(const float* in, float* out);
  /// precise_tanh on `precise_group` consecutive vectors at once, their steps interleaved: the
  /// form the networks use on longer runs.
  std::size_t precise_group;
  void (*precise_tanh_group)(const float* in, float* out);
};

const IsaOps& ops_portable8();
const IsaOps& ops_portable16();
const IsaOps& ops_avx2();
const IsaOps& ops_avx512();

/// Whether this processor can run `path`.
bool path_supported(KernelPath path);
const IsaOps& ops_for(KernelPath path);

/// The kernel set one network operation uses for all its samples: the 16-lane set when
/// `wide_vectors_available()`, else AVX2 + FMA, else the portable 8-lane form. A thread may pin
/// another supported path through `ScopedKernelPath` (used by tests to compare paths).
const IsaOps& ops_for_call();

class ScopedKernelPath {
 public:
  explicit ScopedKernelPath(KernelPath path);
  ~ScopedKernelPath();
  ScopedKernelPath(const ScopedKernelPath&) = delete;
  ScopedKernelPath& operator=(const ScopedKernelPath&) = delete;

 private:
  const IsaOps* previous_;
};

}  // namespace velmora::nam_inference::detail
