// Per-value arithmetic shared by the accumulation and the network steps. Each idea is written
// once here so that every caller rounds and treats NaN, zeros and negatives the same way.
#pragma once

#include "liborvek/detail/armadillo.hpp"

namespace orvek::detail {

// The binary clamp: a value above 0 becomes exactly 1.0; 0, -0, negatives and NaN (for which
// v > 0 is false) keep their value. A select, not a branch, so loops over it vectorise.
inline double binary_clamp(double v) { return v > 0.0 ? 1.0 : v; }

inline void binary_clamp(double* values, arma::uword n) {
  for (arma::uword k = 0; k < n; ++k) values[k] = binary_clamp(values[k]);
}

}  // namespace orvek::detail
