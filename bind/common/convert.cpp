#include "bind/common/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vesk::bind::py {

namespace {

// Hands a heap object to a capsule; if creating the capsule fails, the object is freed here.
template <typename Owned>
nb::capsule owner_of(std::unique_ptr<Owned>& owned) {
  nb::capsule capsule(owned.get(), [](void* p) noexcept { delete static_cast<Owned*>(p); });
  owned.release();
  return capsule;
}

constexpr double level_min = std::numeric_limits<std::int32_t>::min();
constexpr double level_max = std::numeric_limits<std::int32_t>::max();

// A double as Python would write it, near enough for a message: the shortest text that reads
// back as the same value.
std::string double_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

template <typename T>
bool is_level(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    const double d = static_cast<double>(v);
    // NaN and the infinities fail the range test; a fraction fails the whole-number test.
    return d >= level_min && d <= level_max && d == std::trunc(d);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::int64_t>(v) >= std::numeric_limits<std::int32_t>::min() &&
           static_cast<std::int64_t>(v) <= std::numeric_limits<std::int32_t>::max();
  } else {
    return static_cast<std::uint64_t>(v) <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  }
}

template <typename T>
std::string level_text(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return double_text(static_cast<double>(v));
  } else {
    return std::to_string(v);
  }
}

// Walks the values line by line, factor by factor, through the array's strides (in elements).
// Each value is copied out byte by byte: the array need not sit at a boundary of its type.
template <typename T>
bool scan_levels(const void* data, std::size_t lines, std::size_t factors,
                 std::int64_t line_stride, std::int64_t factor_stride, lookup_arg& out) {
  const char* bytes = static_cast<const char*>(data);
  for (std::size_t i = 0; i < lines; ++i) {
    for (std::size_t f = 0; f < factors; ++f) {
      const std::int64_t k = static_cast<std::int64_t>(i) * line_stride +
                             static_cast<std::int64_t>(f) * factor_stride;
      T v;
      std::memcpy(&v, bytes + k * static_cast<std::int64_t>(sizeof(T)), sizeof v);
      if (!is_level(v)) {
        out.whole = false;
        out.bad_line = i;
        out.bad_factor = f;
        out.bad_value = level_text(v);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool find_bad_level(nb::handle src, const nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>& source,
                    lookup_arg& out, std::uint32_t flags,
                    nb::detail::cleanup_list* cleanup) noexcept {
  namespace dl = nb::dlpack;
  const std::size_t lines = source.shape(0);
  const std::size_t factors = source.shape(1);
  if (lines == 0 || factors == 0) return false;
  const void* data = source.data();
  const std::int64_t ls = source.stride(0);
  const std::int64_t fs = source.stride(1);
  const dl::dtype type = source.dtype();
  try {
    if (type.lanes == 1) {
      if (type.code == static_cast<std::uint8_t>(dl::dtype_code::Int)) {
        switch (type.bits) {
          case 8: return scan_levels<std::int8_t>(data, lines, factors, ls, fs, out);
          case 16: return scan_levels<std::int16_t>(data, lines, factors, ls, fs, out);
          case 32: return scan_levels<std::int32_t>(data, lines, factors, ls, fs, out);
          case 64: return scan_levels<std::int64_t>(data, lines, factors, ls, fs, out);
          default: break;
        }
      } else if (type.code == static_cast<std::uint8_t>(dl::dtype_code::UInt)) {
        switch (type.bits) {
          case 8: return scan_levels<std::uint8_t>(data, lines, factors, ls, fs, out);
          case 16: return scan_levels<std::uint16_t>(data, lines, factors, ls, fs, out);
          case 32: return scan_levels<std::uint32_t>(data, lines, factors, ls, fs, out);
          case 64: return scan_levels<std::uint64_t>(data, lines, factors, ls, fs, out);
          default: break;
        }
      } else if (type.code == static_cast<std::uint8_t>(dl::dtype_code::Bool)) {
        return false;  // 0 and 1 are levels
      } else if (type.code == static_cast<std::uint8_t>(dl::dtype_code::Float)) {
        if (type.bits == 32) return scan_levels<float>(data, lines, factors, ls, fs, out);
        if (type.bits == 64) return scan_levels<double>(data, lines, factors, ls, fs, out);
      }
    }
    // Any other real type (half precision, for one) is read through a float64 conversion,
    // which is exact for it; types without one (complex) are left to the ordinary conversion.
    using as_double = nb::ndarray<const double, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;
    nb::detail::make_caster<as_double> converted;
    if (type.code == static_cast<std::uint8_t>(dl::dtype_code::Complex) ||
        !converted.from_python(src, flags, cleanup)) {
      return false;
    }
    return scan_levels<double>(converted.value.data(), lines, factors,
                               static_cast<std::int64_t>(factors), 1, out);
  } catch (...) {
    // Out of memory for the message: still refuse to convert silently.
    out.whole = false;
    out.bad_line = out.bad_factor = 0;
    out.bad_value.clear();
    return true;
  }
}

void require_whole_levels(const lookup_arg& lookup) {
  if (lookup.whole) return;
  throw std::invalid_argument(
      "context_lookup must hold whole numbers from -2147483648 to 2147483647 (factor levels), "
      "but line " + std::to_string(lookup.bad_line) + ", factor " +
      std::to_string(lookup.bad_factor) + " holds " + lookup.bad_value);
}

arma::mat lines_view(const f64_matrix& codes) {
  return view_of<arma::mat>(codes.array.data(), codes.array.shape(1), codes.array.shape(0));
}

arma::vec vector_view(const f64_vector& values) {
  return view_of<arma::vec>(values.array.data(), values.array.shape(0));
}

arma::Mat<std::int32_t> lookup_view(const i32_matrix& lookup) {
  return view_of<arma::Mat<std::int32_t>>(
      reinterpret_cast<const std::int32_t*>(lookup.array.data()), lookup.array.shape(1),
      lookup.array.shape(0));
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
  // Byte copy: the caller's buffer need not be aligned.
  if (n != 0) std::memcpy(out.memptr(), values.array.data(), n * sizeof(double));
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

arma::mat lines_from_matrix(arma::mat&& matrix) {
  // Transposed in its own memory (a square matrix needs no other), not copied into a second one.
  arma::inplace_trans(matrix);
  return std::move(matrix);
}

result_vector ndarray_from_vector(arma::vec&& vector) {
  auto held = std::make_unique<arma::vec>(std::move(vector));
  arma::vec* owned = held.get();
  nb::capsule owner = owner_of(held);
  const std::size_t shape[1] = {owned->n_elem};
  return result_vector(owned->memptr(), 1, shape, owner);
}

nb::dict network_dict(orvek::NetworkResults&& results, const char* parts_prefix, bool one_unit) {
  nb::dict out;
  for (const orvek::network_table table : results.tables) {
    static constexpr const char* names[orvek::network_tables] = {
        "connection_counts", "self_connection_counts", "miss_counts", "self_miss_counts"};
    const char* name = names[static_cast<std::size_t>(table)];
    arma::mat& sums = results.sums[table];
    if (one_unit) {
      arma::vec column;
      column.steal_mem(sums);  // one column: its memory taken over, not copied
      out[name] = ndarray_from_vector(std::move(column));
    } else {
      out[name] = ndarray_from_lines(std::move(sums));
    }
    out[(std::string(parts_prefix) + name).c_str()] =
        ndarray_from_lines(std::move(results.parts[table]));
  }
  return out;
}

}  // namespace vesk::bind::py
