// Argument and result conversion between Python objects and the library's Armadillo types.
//
// Array arguments arrive as C-contiguous CPU arrays of the requested dtype (nanobind converts
// other dtypes, orders and strides into a temporary). The library reads them in place through
// read-only views: a row-major n x p array is exactly a column-major p x n matrix, which is the
// library's line-by-line layout. Results are moved into heap storage owned by a capsule, so the
// returned NumPy array owns the memory the computation wrote, without a copy.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

namespace vesk::bind::py {

namespace nb = nanobind;

// The array kinds as the signatures show them: writable, C-contiguous, CPU.
using f64_matrix_type = nb::ndarray<double, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;
using f64_vector_type = nb::ndarray<double, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using i32_matrix_type = nb::ndarray<int, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

// What the arguments actually hold. The library never writes an input, so a read-only array
// (np.frombuffer, a broadcast view, an array with writeable=False) is read as well instead of
// being refused; the signature text stays that of the writable kinds above.
template <typename Scalar, typename Shape, typename Shown>
struct array_arg {
  using shown_type = Shown;
  nb::ndarray<const Scalar, Shape, nb::c_contig, nb::device::cpu> array;
};

using f64_matrix = array_arg<double, nb::shape<-1, -1>, f64_matrix_type>;
using f64_vector = array_arg<double, nb::shape<-1>, f64_vector_type>;
using i32_matrix = array_arg<int, nb::shape<-1, -1>, i32_matrix_type>;

// An integer list argument: any sequence of ints. A str or bytes (or a subclass of either) is a
// sequence as well, of characters or of small ints, but never a list of integers: refused.
struct int_list : std::vector<int> {};

// Result kinds.
using result_matrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using result_vector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

// Read-only views of the caller's (or the converted temporary's) memory. Valid for as long as
// the argument lives, that is for the whole call.
arma::mat lines_view(const f64_matrix& codes);             // n x p array -> p x n matrix
arma::vec vector_view(const f64_vector& values);           // length n -> n x 1
arma::Mat<std::int32_t> lookup_view(const i32_matrix& lookup);  // n x F array -> F x n

// Private copies, for computations during which Python code runs (the decay callback may
// change the caller's arrays) and for small operands.
arma::mat matrix_from_ndarray(const f64_matrix& codes);  // n x p array -> p x n matrix
arma::rowvec row_from_ndarray(const f64_vector& values);

// Results. `lines` is the library's W x n per-line layout and becomes an n x W array without a
// copy; `matrix` is an ordinary column-major matrix and is copied into row-major order.
result_matrix ndarray_from_lines(arma::mat&& lines);
result_matrix ndarray_from_matrix(const arma::mat& matrix);
result_vector ndarray_from_vector(arma::vec&& vector);

}  // namespace vesk::bind::py

namespace nanobind::detail {

// Casters for the array arguments: accept what nanobind's read-only ndarray caster accepts
// (converting dtype, order and strides in converting mode), show the writable signature.
template <typename Scalar, typename Shape, typename Shown>
struct type_caster<vesk::bind::py::array_arg<Scalar, Shape, Shown>> {
  using Inner = ndarray<const Scalar, Shape, c_contig, device::cpu>;
  using Arg = vesk::bind::py::array_arg<Scalar, Shape, Shown>;
  NB_TYPE_CASTER(Arg, make_caster<Shown>::Name)

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    make_caster<Inner> inner;
    if (!inner.from_python(src, flags, cleanup)) return false;
    value.array = std::move(inner.value);
    return true;
  }

  static handle from_cpp(const Value&, rv_policy, cleanup_list*) noexcept { return handle(); }
};

template <>
struct type_caster<vesk::bind::py::int_list> {
  using Inner = make_caster<std::vector<int>>;
  NB_TYPE_CASTER(vesk::bind::py::int_list, Inner::Name)

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) return false;
    Inner inner;
    if (!inner.from_python(src, flags, cleanup)) return false;
    static_cast<std::vector<int>&>(value) = std::move(inner.value);
    return true;
  }

  static handle from_cpp(const Value&, rv_policy, cleanup_list*) noexcept { return handle(); }
};

}  // namespace nanobind::detail
