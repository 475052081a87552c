#include "convert.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace vesk::bind::py {

namespace {

// An empty array may come with a null data pointer; Armadillo's external-memory constructor
// wants a real one, and an empty matrix needs no memory at all.
template <typename Scalar>
arma::Mat<Scalar> view_of(const Scalar* data, arma::uword rows, arma::uword cols) {
  if (rows == 0 || cols == 0) return arma::Mat<Scalar>(rows, cols);
  // copy_aux_mem = false, strict = true: the matrix reads the buffer in place and can never be
  // resized onto other memory. The library takes it by const reference and never writes it.
  return arma::Mat<Scalar>(const_cast<Scalar*>(data), rows, cols, false, true);
}

// Hands a heap object to a capsule; if creating the capsule fails, the object is freed here.
template <typename Owned>
nb::capsule owner_of(std::unique_ptr<Owned>& owned) {
  nb::capsule capsule(owned.get(), [](void* p) noexcept { delete static_cast<Owned*>(p); });
  owned.release();
  return capsule;
}

}  // namespace

arma::mat lines_view(const f64_matrix& codes) {
  return view_of<double>(codes.array.data(), codes.array.shape(1), codes.array.shape(0));
}

arma::vec vector_view(const f64_vector& values) {
  const arma::uword n = values.array.shape(0);
  if (n == 0) return arma::vec();
  return arma::vec(const_cast<double*>(values.array.data()), n, false, true);
}

arma::Mat<std::int32_t> lookup_view(const i32_matrix& lookup) {
  return view_of<std::int32_t>(reinterpret_cast<const std::int32_t*>(lookup.array.data()),
                               lookup.array.shape(1), lookup.array.shape(0));
}

arma::mat matrix_from_ndarray(const f64_matrix& codes) {
  // A deep copy of the view: the caller's buffer is not referenced afterwards. The copy must be
  // made from a named view: constructing a matrix from the temporary view would move it, and a
  // moved Armadillo matrix keeps pointing at the external memory.
  const arma::mat view = lines_view(codes);
  arma::mat copy(view);
  return copy;
}

arma::rowvec row_from_ndarray(const f64_vector& values) {
  const arma::uword n = values.array.shape(0);
  arma::rowvec out(n, arma::fill::none);
  if (n != 0) std::copy(values.array.data(), values.array.data() + n, out.memptr());
  return out;
}

result_matrix ndarray_from_lines(arma::mat&& lines) {
  // The W x n column-major matrix is the row-major n x W array; moving it to the heap keeps its
  // buffer (small matrices live inside the object, so the data pointer is taken after the move).
  auto held = std::make_unique<arma::mat>(std::move(lines));
  arma::mat* owned = held.get();
  nb::capsule owner = owner_of(held);
  const std::size_t shape[2] = {owned->n_cols, owned->n_rows};
  return result_matrix(owned->memptr(), 2, shape, owner);
}

result_matrix ndarray_from_matrix(const arma::mat& matrix) {
  return ndarray_from_lines(arma::mat(matrix.t()));
}

result_vector ndarray_from_vector(arma::vec&& vector) {
  auto held = std::make_unique<arma::vec>(std::move(vector));
  arma::vec* owned = held.get();
  nb::capsule owner = owner_of(held);
  const std::size_t shape[1] = {owned->n_elem};
  return result_vector(owned->memptr(), 1, shape, owner);
}

}  // namespace vesk::bind::py
