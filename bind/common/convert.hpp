// Argument and result conversion between Python objects and the library's Armadillo types,
// shared by the package's two extension modules (_liborvek and liborvek._engine).
//
// Array arguments arrive as C-contiguous CPU arrays of the requested dtype (nanobind converts
// other dtypes, orders and strides into a temporary). The library reads them in place through
// read-only views: a row-major n x p array is exactly a column-major p x n matrix, which is the
// library's line-by-line layout. Results are moved into heap storage owned by a capsule, so the
// returned NumPy array owns the memory the computation wrote, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "liborvek/detail/armadillo.hpp"
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "liborvek/network/network.hpp"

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

// The factor levels (`context_lookup`). The implicit conversion of other dtypes to int32 casts
// the way NumPy's astype does: 0.7 becomes level 0, 1.5 level 1 and the int64 2**32 level 0,
// each a different network without a word (a realistic source: levels read from a CSV file as
// floats). So a source of any other dtype is scanned first, and converted only when every value
// is a whole number within 32 bits; otherwise the first offending value is recorded here and
// require_whole_levels reports it, before anything is computed.
struct lookup_arg {
  using shown_type = i32_matrix_type;
  nb::ndarray<const int, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu> array;
  bool whole = true;         // false: `array` is empty and the fields below say why
  std::size_t bad_line = 0;  // row of the first offending value
  std::size_t bad_factor = 0;  // its column
  std::string bad_value;     // the value as text
};
using i32_matrix = lookup_arg;

// Scans a context_lookup of another dtype (or order) before it is converted to int32. Returns
// true, with the position and text of the value in `out`, when some value is not a whole number
// within 32 bits; false when every value is one, or when the dtype cannot be read (the ordinary
// conversion then accepts or refuses the array as it would any other).
bool find_bad_level(nb::handle src, const nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>& source,
                    lookup_arg& out, std::uint32_t flags,
                    nb::detail::cleanup_list* cleanup) noexcept;

// Raises ValueError (std::invalid_argument) naming the first level of `lookup` that is not a
// whole number within 32 bits, its line and its factor; returns when there is none.
void require_whole_levels(const lookup_arg& lookup);

// The `weight` argument: True/False (the legacy binary flag) or a weight model's name.
using weight_arg = std::variant<bool, std::string>;

// An integer list argument: any sequence of ints. A str or bytes (or a subclass of either) is a
// sequence as well, of characters or of small ints, but never a list of integers: refused.
struct int_list : std::vector<int> {};

// Runs `compute` without the interpreter lock and returns its result. For the computations that
// call no Python code: arguments are converted before, results wrapped after (capsules, arrays
// and dicts need the lock). The argument objects stay referenced by the caller's frame
// throughout, so the memory read in place stays valid; if `compute` throws, the lock is taken
// back before the exception travels on.
template <typename Compute>
auto without_gil(Compute&& compute) {
  nb::gil_scoped_release unlocked;
  return compute();
}

// Result kinds.
using result_matrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using result_vector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

// Whether `data` may be read as Scalars in place. NumPy arrays can sit at any byte offset (a
// buffer sliced at an odd byte, an array unpickled from inside a message), and reading or
// writing a misaligned double through a typed pointer is undefined behaviour.
template <typename Scalar>
bool aligned(const void* data) {
  return reinterpret_cast<std::uintptr_t>(data) % alignof(Scalar) == 0;
}

// rows x cols values of the caller's memory, column after column (the row-major cols x rows
// array), as a read-only Armadillo matrix, or as a column (`Matrix` an arma::Col, cols 1). In
// place: copy_aux_mem = false and strict = true, so it reads the buffer and can never be resized
// onto other memory; the library takes it by const reference and never writes it. Two cases
// are not read in place. A buffer that does not sit at a boundary of its type is copied, byte
// by byte, into aligned memory of the library's own. An empty array may come with a null data
// pointer, which Armadillo's external-memory constructor does not take; it needs no memory.
template <typename Matrix>
Matrix view_of(const typename Matrix::elem_type* data, arma::uword rows, arma::uword cols = 1) {
  using Scalar = typename Matrix::elem_type;
  if (rows == 0 || cols == 0) return Matrix(rows, cols);
  if (!aligned<Scalar>(data)) {
    // Zeroed before the copy, though every byte is copied in: this path is taken only for
    // misaligned buffers, and leaving the memory uninitialised here moved the module's code so
    // that the ordered stanza accumulation ran 7% slower in every benchmark round.
    Matrix copy(rows, cols);
    std::memcpy(copy.memptr(), data, rows * cols * sizeof(Scalar));
    return copy;
  }
  auto* memory = const_cast<Scalar*>(data);
  if constexpr (Matrix::is_col) {
    return Matrix(memory, rows, false, true);
  } else {
    return Matrix(memory, rows, cols, false, true);
  }
}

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
// copy.
result_matrix ndarray_from_lines(arma::mat&& lines);
// The row-major layout of an ordinary matrix, as lines (its transpose, made in the matrix's own
// memory); needs no Python.
arma::mat lines_from_matrix(arma::mat&& matrix);
result_vector ndarray_from_vector(arma::vec&& vector);

// The results of a network computation as the dict its caller receives, table by table (those
// of results.tables, in order: connections, self-connections, the two miss tables): the table's sums
// under its name ("connection_counts", ...), then its parts under the name with `parts_prefix`
// ("row_" for per-line rows, "pair_" for per-pair sums). Each matrix becomes a (columns x rows)
// array; with one_unit, a sum of one column becomes a one-dimensional array.
nb::dict network_dict(orvek::NetworkResults&& results, const char* parts_prefix, bool one_unit);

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
struct type_caster<vesk::bind::py::lookup_arg> {
  using Exact = ndarray<const int, shape<-1, -1>, c_contig, device::cpu>;
  using Any = ndarray<ro, ndim<2>, device::cpu>;
  using Lookup = vesk::bind::py::lookup_arg;
  NB_TYPE_CASTER(Lookup, make_caster<Lookup::shown_type>::Name)

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    const uint32_t exact_flags = flags & ~static_cast<uint32_t>(cast_flags::convert);
    make_caster<Exact> exact;
    if (exact.from_python(src, exact_flags, cleanup)) {
      value.array = std::move(exact.value);
      return true;
    }
    if (!(flags & static_cast<uint32_t>(cast_flags::convert))) return false;
    // Any two-dimensional array, as it is: its values are checked before it is converted.
    make_caster<Any> any;
    if (any.from_python(src, exact_flags, cleanup) &&
        vesk::bind::py::find_bad_level(src, any.value, value, flags, cleanup)) {
      return true;  // accepted as it is; require_whole_levels reports the value
    }
    make_caster<Exact> converted;
    if (!converted.from_python(src, flags, cleanup)) return false;
    value.array = std::move(converted.value);
    return true;
  }

  static handle from_cpp(const Lookup&, rv_policy, cleanup_list*) noexcept { return handle(); }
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
