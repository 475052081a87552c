// Small shared checks of the numeric core: 32-bit size limits and the size-mismatch errors
// whose texts callers see.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <armadillo>

namespace orvek::detail {

inline constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Counts, loop counters and widths are 32-bit signed integers throughout the library; a value
// that does not fit is refused before anything is allocated, never wrapped.
inline void require_int32(std::int64_t value, const char* what) {
  if (value > int32_max || value < -int32_max - 1) {
    throw std::length_error(std::string(what) + " exceeds the 32-bit limit of 2147483647");
  }
}

// Number of lines of a code matrix, checked against the 32-bit row limit.
inline std::int32_t checked_rows(arma::uword n) {
  require_int32(static_cast<std::int64_t>(n), "number of rows");
  return static_cast<std::int32_t>(n);
}

// p(p-1)/2 code pairs, the width of an undirected row without the diagonal.
inline std::int64_t choose_two(std::int64_t p) { return p * (p - 1) / 2; }

// Pointer to column k of a matrix. Unlike Mat::colptr it never binds a reference to the
// (null) memory of a matrix with no rows, which is undefined behaviour.
template <typename eT>
inline eT* column(arma::Mat<eT>& m, arma::uword k) { return m.memptr() + k * m.n_rows; }
template <typename eT>
inline const eT* column(const arma::Mat<eT>& m, arma::uword k) { return m.memptr() + k * m.n_rows; }

// The size-mismatch error of the matrix library: "<op>: incompatible matrix dimensions: RxC and RxC".
[[noreturn]] inline void throw_size_mismatch(const char* op, arma::uword r1, arma::uword c1,
                                             arma::uword r2, arma::uword c2) {
  throw std::logic_error(std::string(op) + ": incompatible matrix dimensions: " +
                         std::to_string(r1) + "x" + std::to_string(c1) + " and " +
                         std::to_string(r2) + "x" + std::to_string(c2));
}

}  // namespace orvek::detail
