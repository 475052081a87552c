// The connection matrix of one ground/response pair, directed and undirected: the common step
// of the stanza windows, the decayed unit accumulation and the tensor accumulation.
#include <cstdint>
#include <cstring>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/arithmetic.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

namespace {

// The binary clamp of one value, as bit selects rather than a branch: the compiler branches
// on a lone scalar select, and whether a diagonal entry is positive follows the codes, so such
// a branch is mispredicted about as often as the codes change from line to line.
double binary_clamp_without_branch(double v) {
  const double one = 1.0;
  std::uint64_t v_bits;
  std::uint64_t one_bits;
  std::memcpy(&v_bits, &v, sizeof v_bits);
  std::memcpy(&one_bits, &one, sizeof one_bits);
  // All ones when v is not above 0 (NaN included): v is kept; no bits when it is: 1.0.
  const std::uint64_t keep = static_cast<std::uint64_t>(v > 0.0) - 1;
  const std::uint64_t bits = (v_bits & keep) | (one_bits & ~keep);
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

template <bool Binary>
void directed_columns(const double* ground, const double* response, arma::uword p,
                      double response_weight, arma::uword first, arma::uword end, double* out) {
  // C(i, j) = S(i, j) * (w * 0.5) + X(i, j) with S = R'R (diagonal zeroed) and X = G'R. The
  // zeroed diagonal still goes through the multiplication, so a NaN or infinite weight makes
  // the diagonal NaN exactly as the matrix form would.
  const double half = response_weight * 0.5;
  const double zero_diagonal = 0.0 * half;
  for (arma::uword j = first; j < end; ++j) {
    const double rj = response[j];
    double* col = out + (j - first) * p;
    for (arma::uword i = 0; i < p; ++i) {
      const double c = (response[i] * rj) * half + ground[i] * rj;
      col[i] = Binary ? detail::binary_clamp(c) : c;
    }
    const double diagonal = zero_diagonal + ground[j] * rj;
    col[j] = Binary ? binary_clamp_without_branch(diagonal) : diagonal;
  }
}

}  // namespace

void directed_connection_columns(const double* ground, const double* response, arma::uword p,
                                 double response_weight, arma::uword first, arma::uword end,
                                 bool binary, double* out) {
  // The binary step goes with each value as it is written, not as a second pass over the
  // columns: that pass read every column back straight after writing it, and took about a
  // sixth of the time of an ordered stanza row.
  if (binary) {
    directed_columns<true>(ground, response, p, response_weight, first, end, out);
  } else {
    directed_columns<false>(ground, response, p, response_weight, first, end, out);
  }
}

void directed_connection(const double* ground, const double* response, arma::uword p,
                         double response_weight, double* out) {
  directed_columns<false>(ground, response, p, response_weight, 0, p, out);
}

void undirected_connection(const double* ground, const double* response, arma::uword p,
                           double response_weight, double* out) {
  // C(i, j) = (S(i, j) * w + X(i, j)) + Y(i, j) with S = R'R, X = G'R and Y = R'G.
  for (arma::uword j = 0; j < p; ++j) {
    const double rj = response[j];
    const double gj = ground[j];
    double* col = out + j * p;
    for (arma::uword i = 0; i < p; ++i) {
      col[i] = ((response[i] * rj) * response_weight + ground[i] * rj) + response[i] * gj;
    }
  }
}

arma::mat connection_matrix(const arma::rowvec& ground, const arma::rowvec& response,
                            bool ordered, double response_weight) {
  const arma::uword p = ground.n_elem;
  const arma::uword q = response.n_elem;
  if (p != q) {
    // The matrix form adds X (p x q) and S (q x q); the operand order differs by mode.
    if (ordered) detail::throw_size_mismatch("addition", p, q, q, q);
    detail::throw_size_mismatch("addition", q, q, p, q);
  }
  arma::mat result(p, p, arma::fill::none);
  if (ordered) {
    directed_connection(ground.memptr(), response.memptr(), p, response_weight, result.memptr());
  } else {
    undirected_connection(ground.memptr(), response.memptr(), p, response_weight,
                          result.memptr());
  }
  return result;
}

}  // namespace orvek
