/*
 * Runs real and complex transforms through FFTW on buffers that each object owns. A create
 * function allocates the buffers and plans directly against them, so a plan is bound to those
 * addresses and stays usable only while they live. Moves therefore hand over the pointers instead
 * of copying samples. The copying transforms load the caller's data into the buffers, execute the
 * plan and copy the result out. Destruction and move assignment both end in release, which takes
 * the same planner lock as creation.
 */
#include "platform/fft.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fftw3.h>

namespace velmora::platform::fft {
namespace {
// A function-local static is built on first use, with thread-safe initialisation, so the mutex
// exists even if a plan is made while other globals are still being set up.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}
// FFTW's complex type is two floats, real then imaginary, the same layout as std::complex<float>,
// so the pointer can be cast without converting data.
fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }
}  // namespace

core::Result<RealFft> RealFft::create(std::size_t n) {
  if (n == 0) return core::err("FFT size must be at least 1");
  // The limit of 2^30 also keeps the later cast to int in range.
  if (n > (std::size_t{1} << 30)) return core::err("FFT size too large");
  RealFft f;
  f.n_ = n;
  // Keep the lock declared after `f`. Locals are destroyed in reverse order, so on an error return
  // the mutex is released before the destructor of `f` locks it again in release(); the other
  // order would deadlock.
  std::lock_guard lock(planner_mutex());
  f.time_ = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
  // A real signal has a mirrored spectrum, so only n/2 + 1 bins are stored: 5 for n = 8, and 1 for
  // n = 1.
  f.spectrum_ = reinterpret_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
  // Whichever buffer was obtained is freed by the destructor of `f`.
  if (f.time_ == nullptr || f.spectrum_ == nullptr) return core::err("out of memory for FFT buffers");
  std::memset(f.time_, 0, sizeof(float) * n);
  std::memset(static_cast<void*>(f.spectrum_), 0, sizeof(fftwf_complex) * (n / 2 + 1));
  const int size = static_cast<int>(n);
  // FFTW_ESTIMATE picks a plan without timing trial transforms, so planning is quick and leaves
  // the buffers' contents alone.
  f.forward_plan_ = fftwf_plan_dft_r2c_1d(size, f.time_, as_fftw(f.spectrum_), FFTW_ESTIMATE);
  f.inverse_plan_ = fftwf_plan_dft_c2r_1d(size, as_fftw(f.spectrum_), f.time_, FFTW_ESTIMATE);
  if (f.forward_plan_ == nullptr || f.inverse_plan_ == nullptr) return core::err("FFT planning failed");
  return f;
}

// Nulling the source makes its destructor do nothing. The plans stay valid because the buffers
// keep their addresses.
RealFft::RealFft(RealFft&& o) noexcept
    : n_(std::exchange(o.n_, 0)),
      time_(std::exchange(o.time_, nullptr)),
      spectrum_(std::exchange(o.spectrum_, nullptr)),
      forward_plan_(std::exchange(o.forward_plan_, nullptr)),
      inverse_plan_(std::exchange(o.inverse_plan_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& o) noexcept {
  if (this != &o) {
    // Frees the old plans and buffers before their pointers are overwritten; the self-assignment
    // test above keeps this from destroying the very state about to be taken.
    release();
    n_ = std::exchange(o.n_, 0);
    time_ = std::exchange(o.time_, nullptr);
    spectrum_ = std::exchange(o.spectrum_, nullptr);
    forward_plan_ = std::exchange(o.forward_plan_, nullptr);
    inverse_plan_ = std::exchange(o.inverse_plan_, nullptr);
  }
  return *this;
}

RealFft::~RealFft() { release(); }

void RealFft::release() {
  // A moved-from object holds nothing, so it leaves without waiting for the planner mutex.
  if (time_ == nullptr && spectrum_ == nullptr && forward_plan_ == nullptr && inverse_plan_ == nullptr) return;
  std::lock_guard lock(planner_mutex());
  if (forward_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  if (inverse_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
  if (time_) fftwf_free(time_);
  if (spectrum_) fftwf_free(spectrum_);
  forward_plan_ = inverse_plan_ = nullptr;
  time_ = nullptr;
  spectrum_ = nullptr;
}

void RealFft::forward_in_place() { fftwf_execute(static_cast<fftwf_plan>(forward_plan_)); }
void RealFft::inverse_in_place() { fftwf_execute(static_cast<fftwf_plan>(inverse_plan_)); }

void RealFft::forward(const float* in, std::complex<float>* out) {
  std::copy(in, in + n_, time_);
  forward_in_place();
  std::copy(spectrum_, spectrum_ + bins(), out);
}

void RealFft::inverse(const std::complex<float>* in, float* out) {
  // The complex-to-real plan overwrites its input, so it works on the object's own copy.
  std::copy(in, in + bins(), spectrum_);
  inverse_in_place();
  std::copy(time_, time_ + n_, out);
}

core::Result<ComplexFft> ComplexFft::create(std::size_t n) {
  if (n == 0) return core::err("FFT size must be at least 1");
  if (n > (std::size_t{1} << 30)) return core::err("FFT size too large");
  ComplexFft f;
  f.n_ = n;
  std::lock_guard lock(planner_mutex());
  f.buffer_ = reinterpret_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * n));
  if (f.buffer_ == nullptr) return core::err("out of memory for FFT buffers");
  std::memset(static_cast<void*>(f.buffer_), 0, sizeof(fftwf_complex) * n);
  const int size = static_cast<int>(n);
  // Passing the same pointer twice makes the plan in-place, so one buffer serves as input and
  // output in both directions.
  f.forward_plan_ = fftwf_plan_dft_1d(size, as_fftw(f.buffer_), as_fftw(f.buffer_), FFTW_FORWARD, FFTW_ESTIMATE);
  f.inverse_plan_ = fftwf_plan_dft_1d(size, as_fftw(f.buffer_), as_fftw(f.buffer_), FFTW_BACKWARD, FFTW_ESTIMATE);
  if (f.forward_plan_ == nullptr || f.inverse_plan_ == nullptr) return core::err("FFT planning failed");
  return f;
}

ComplexFft::ComplexFft(ComplexFft&& o) noexcept
    : n_(std::exchange(o.n_, 0)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      forward_plan_(std::exchange(o.forward_plan_, nullptr)),
      inverse_plan_(std::exchange(o.inverse_plan_, nullptr)) {}

ComplexFft& ComplexFft::operator=(ComplexFft&& o) noexcept {
  if (this != &o) {
    release();
    n_ = std::exchange(o.n_, 0);
    buffer_ = std::exchange(o.buffer_, nullptr);
    forward_plan_ = std::exchange(o.forward_plan_, nullptr);
    inverse_plan_ = std::exchange(o.inverse_plan_, nullptr);
  }
  return *this;
}

ComplexFft::~ComplexFft() { release(); }

void ComplexFft::release() {
  if (buffer_ == nullptr && forward_plan_ == nullptr && inverse_plan_ == nullptr) return;
  std::lock_guard lock(planner_mutex());
  if (forward_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  if (inverse_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
  if (buffer_) fftwf_free(buffer_);
  forward_plan_ = inverse_plan_ = nullptr;
  buffer_ = nullptr;
}

void ComplexFft::forward(const std::complex<float>* in, std::complex<float>* out) {
  // All input is in the object's buffer before `out` is written, which is why the caller may pass
  // one array for both.
  if (in != buffer_) std::copy(in, in + n_, buffer_);
  fftwf_execute(static_cast<fftwf_plan>(forward_plan_));
  if (out != buffer_) std::copy(buffer_, buffer_ + n_, out);
}

void ComplexFft::inverse(const std::complex<float>* in, std::complex<float>* out) {
  if (in != buffer_) std::copy(in, in + n_, buffer_);
  fftwf_execute(static_cast<fftwf_plan>(inverse_plan_));
  if (out != buffer_) std::copy(buffer_, buffer_ + n_, out);
}

}  // namespace velmora::platform::fft
