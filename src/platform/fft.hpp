#pragma once
// The project's FFT: single-precision FFTW behind two small plan objects.
//
// Plans are made (create) and destroyed under one process-wide planner mutex, since FFTW's planner
// is not thread-safe; make them off the audio thread. `forward`/`inverse` only execute a plan on
// the object's own aligned buffers: they allocate nothing and may run on the audio thread, one
// call at a time per object. Transforms are unnormalised: inverse(forward(x)) = n * x.
#include <complex>
#include <cstddef>
#include <memory>

#include "core/result.hpp"

namespace velmora::platform::fft {

/// Real-to-complex of size n (n >= 1) and back; the spectrum has n/2 + 1 bins.
class RealFft {
 public:
  static core::Result<RealFft> create(std::size_t n);
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  ~RealFft();

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }

  /// `in`: n samples; `out`: n/2 + 1 bins.
  void forward(const float* in, std::complex<float>* out);
  /// `in`: n/2 + 1 bins (left unchanged); `out`: n samples.
  void inverse(const std::complex<float>* in, float* out);

  /// In-place use without copies: fill time_buffer(), call forward_in_place(), read
  /// spectrum_buffer() (and the reverse for inverse_in_place(), which overwrites the spectrum).
  float* time_buffer() { return time_; }
  std::complex<float>* spectrum_buffer() { return spectrum_; }
  void forward_in_place();
  void inverse_in_place();

 private:
  RealFft() = default;
  void release();
  std::size_t n_ = 0;
  float* time_ = nullptr;
  std::complex<float>* spectrum_ = nullptr;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
};

/// Complex-to-complex of size n (n >= 1), both directions.
class ComplexFft {
 public:
  static core::Result<ComplexFft> create(std::size_t n);
  ComplexFft(ComplexFft&&) noexcept;
  ComplexFft& operator=(ComplexFft&&) noexcept;
  ~ComplexFft();

  std::size_t size() const { return n_; }
  /// `in` and `out`: n values each; they may be the same array.
  void forward(const std::complex<float>* in, std::complex<float>* out);
  void inverse(const std::complex<float>* in, std::complex<float>* out);

 private:
  ComplexFft() = default;
  void release();
  std::size_t n_ = 0;
  std::complex<float>* buffer_ = nullptr;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
};

}  // namespace velmora::platform::fft
