// The host Jacobi decomposition as it stood before its kernels were vectorised
// (for timing only; see jacobi_before.cpp).
#pragma once

#include <cstdint>

namespace jacobi_before {

using Observer = void (*)(void* context, std::uint64_t p, std::uint64_t q);

void jacobi_eigen_tracked(double* a, double* v, std::uint64_t n, double* scratch, Observer observer = nullptr,
                          void* context = nullptr);
void jacobi_eigen_full_scan(double* a, double* v, std::uint64_t n, Observer observer = nullptr,
                            void* context = nullptr);
void jacobi_eigen(double* a, double* v, std::uint64_t n, double* scratch, Observer observer = nullptr,
                  void* context = nullptr);

}  // namespace jacobi_before
