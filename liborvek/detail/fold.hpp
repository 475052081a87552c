// The fold from directed rows to undirected code pairs: the one piece of the network
// aggregation that the accumulation needs as well (an unordered decayed network is the fold of
// its directed sum), so it sits below both.
#pragma once

#include "liborvek/detail/armadillo.hpp"

namespace orvek::detail {

/// The fold of a directed row of p^2 values, read in place as the column-major p x p matrix M,
/// to undirected code pairs in pair order: pair (i, j), i < j, gets M(i, j) + M(j, i); with the
/// diagonal, the self-pair (j, j) gets M(j, j), never doubled. Each value is handed to
/// store(slot, value) with its slot in out; without the diagonal and p < 2 there is no pair.
template <typename Store>
inline void fold_directed_row_with(const double* row, arma::uword p, bool diagonal, double* out,
                                   Store store) {
  for (arma::uword j = 0; j < p; ++j) {
    const double* col_j = row + j * p;  // M(., j)
    const double* row_j = row + j;      // M(j, .), stride p
    for (arma::uword i = 0; i < j; ++i) store(out[i], col_j[i] + row_j[i * p]);
    out += j;
    if (diagonal) store(*out++, col_j[j]);
  }
}

/// Number of values the fold of a p x p directed row yields: choose_two(p) without the
/// diagonal, p(p+1)/2 with it.
inline arma::uword fold_width(arma::uword p, bool diagonal) {
  return diagonal ? p * (p + 1) / 2 : p * (p - 1) / 2;  // p = 0: 0 times the wrapped p - 1
}

/// The fold written to out (fold_width(p, diagonal) values, not overlapping row).
inline void fold_directed_row_into(const double* row, arma::uword p, bool diagonal, double* out) {
  fold_directed_row_with(row, p, diagonal, out, [](double& slot, double value) { slot = value; });
}

}  // namespace orvek::detail
