#pragma once
// Vector kernels of the amp networks: dot products, the fast tanh and sigmoid, and in-place
// activation runs, each in an 8-lane and a 16-lane form.
//
// All arithmetic is single precision. The 8-lane forms run on AVX2 + FMA when the processor has
// them and on a portable scalar form of the same formulas otherwise; the 16-lane forms run on
// AVX-512 (Foundation + Vector Length) when `wide_vectors_available()` and on a scalar emulation of
// the same order otherwise. Every function is stateless, allocation-free and callable from any
// thread, the audio thread included. Inputs need no alignment beyond that of a float.
#include <cstddef>
#include <cstdint>

namespace velmora::nam_inference {

/// True when the processor (and the operating system) support AVX-512 Foundation and Vector
/// Length: the networks then use the 16-lane kernel set, otherwise the 8-lane one. Cached for the
/// whole process on first use.
bool wide_vectors_available();

/// Dot product over the first min(a_len, b_len) elements: eight running sums fed by fused
/// multiply-adds per whole group of eight, summed s0 + s1 + … + s7 in order, then the leftover
/// products (each rounded) added in ascending order.
float simd_dot8(const float* a, std::size_t a_len, const float* b, std::size_t b_len);

/// Dot product over the first min(a_len, b_len) elements: sixteen running sums per whole group of
/// sixteen, reduced by halves (j + 8, then j + 4, j + 2, j + 1), then the leftover products added
/// one by one in ascending order.
float simd_dot16(const float* a, std::size_t a_len, const float* b, std::size_t b_len);

/// y / sqrt(1 + y²) with y = x + 0.16532698·x³ + 0.009702402·x⁵, through a reciprocal square root
/// estimate and one Newton–Raphson step, elementwise on one vector of 8 (or 16) floats. The
/// argument is first clamped to ±15000 (a value the approximation still handles exactly), so the
/// result never becomes NaN for a finite or infinite argument and stays correct under
/// flush-to-zero; a NaN argument stays NaN.
void fast_tanh8(const float* in, float* out);
void fast_tanh16(const float* in, float* out);

/// (1 + fast_tanh(0.5·x))·0.5, elementwise on one vector of 8 (or 16) floats.
void fast_sigmoid8(const float* in, float* out);
void fast_sigmoid16(const float* in, float* out);

/// In place over `count` values: whole vectors of 8 (or 16) from the start use the fast form, the
/// values after the last whole vector use the C runtime's `tanhf` (sigmoid: (tanhf(0.5·x) + 1)·0.5).
void tanh_slice8(float* values, std::size_t count);
void tanh_slice16(float* values, std::size_t count);
void sigmoid_slice8(float* values, std::size_t count);
void sigmoid_slice16(float* values, std::size_t count);

/// The same kernels through the kernel set a network operation uses: the 16-lane forms when
/// `wide_vectors_available()`, the 8-lane forms otherwise. `fast_tanh` and `fast_sigmoid` take one
/// value through that set's vector form.
float fast_tanh(float x);
float fast_sigmoid(float x);
void tanh_slice(float* values, std::size_t count);
void sigmoid_slice(float* values, std::size_t count);

}  // namespace velmora::nam_inference
