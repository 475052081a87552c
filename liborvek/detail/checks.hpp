// Small shared checks of the numeric core: 32-bit size limits and the size-mismatch errors
// whose texts callers see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "liborvek/detail/armadillo.hpp"
#include "liborvek/detail/cold.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace orvek::detail {

inline constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Counts, loop counters and widths are 32-bit signed integers throughout the library. This is
// the one test of a count against that limit; every check below is written with it.
constexpr bool fits_int32(std::int64_t value) {
  return value <= int32_max && value >= -int32_max - 1;
}

[[noreturn]] ORVEK_COLD inline void throw_over_int32(const char* what) {
  throw std::length_error(std::string(what) + " exceeds the 32-bit limit of 2147483647");
}

[[noreturn]] ORVEK_COLD inline void throw_square_over_int32(std::uint64_t p, const char* name) {
  throw std::length_error(std::string(name) + " " + std::to_string(p) + " is too large: " +
                          name + "^2 exceeds the 32-bit limit of 2147483647");
}

// A value that does not fit is refused before anything is allocated, never wrapped.
inline void require_int32(std::int64_t value, const char* what) {
  if (!fits_int32(value)) throw_over_int32(what);
}

// The largest number of codes whose directed row of p^2 values is a 32-bit count.
inline constexpr std::uint64_t max_directed_codes = 46340;
static_assert(fits_int32(max_directed_codes * max_directed_codes) &&
              !fits_int32((max_directed_codes + 1) * (max_directed_codes + 1)));

// The p^2 values of a directed row of p codes, checked: a row's width is a 32-bit count like
// every width, and every network row is read from or folded out of a directed one, so a number
// of codes whose square does not fit is refused, named as the caller knows it ("n_codes",
// "number of codes"). Tested as a bound on p, the bound itself checked against fits_int32 when
// compiling: the simplest test for the code of the callers.
inline arma::uword directed_width(std::uint64_t p, const char* name) {
  if (p > max_directed_codes) throw_square_over_int32(p, name);
  return static_cast<arma::uword>(p * p);
}

// The error of a row_conn whose lines are not directed rows of n_codes^2 values.
[[noreturn]] inline void throw_not_directed_rows() {
  throw std::invalid_argument("row_conn must have n_codes^2 columns");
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

// One read of a value that another thread may be writing at the same time: the binding reads
// the caller's arrays in place and runs the computations without the interpreter lock, so a
// value that decides an index is read once, checked, and used as read; a concurrent write can
// change which value is seen, never make a checked value unchecked. A plain read gives no such
// promise (the compiler may read the memory again where it reuses the value), and volatile is
// not part of the memory model. A relaxed atomic load is: it is one read of the whole value,
// never repeated or split. C++17 has no std::atomic_ref (C++20) to apply it to memory that is
// not a std::atomic, so the GCC/Clang builtin that atomic_ref is built on is used. The views
// the library reads are aligned to their type (the binding copies a misaligned buffer), which
// the builtin needs.
template <typename T>
inline T read_once(const T* p) {
  static_assert(std::is_trivially_copyable_v<T> && __atomic_always_lock_free(sizeof(T), 0),
                "read_once reads values the processor loads in one access");
  T value;
  __atomic_load(p, &value, __ATOMIC_RELAXED);
  return value;
}

// The size-mismatch error of the matrix library: "<op>: incompatible matrix dimensions: RxC and RxC".
[[noreturn]] inline void throw_size_mismatch(const char* op, arma::uword r1, arma::uword c1,
                                             arma::uword r2, arma::uword c2) {
  throw std::logic_error(std::string(op) + ": incompatible matrix dimensions: " +
                         std::to_string(r1) + "x" + std::to_string(c1) + " and " +
                         std::to_string(r2) + "x" + std::to_string(c2));
}

// Memory that cannot be had, with a message saying how much was asked for: a std::bad_alloc,
// so that it is caught where out-of-memory errors are (Python sees MemoryError, with this
// message). Only the package's private batch functions raise it: the public functions report
// a failed allocation as the plain std::bad_alloc their callers are promised.
class memory_error : public std::bad_alloc {
 public:
  explicit memory_error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The machine's physical memory in bytes, 0 when the system does not say.
inline std::uint64_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }
#endif
  return 0;
}

// A number of bytes for a message: "152.5 MiB".
inline std::string bytes_text(double bytes) {
  static constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t k = 0;
  while (bytes >= 1024.0 && k + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024.0;
    ++k;
  }
  char text[48];
  std::snprintf(text, sizeof text, k == 0 ? "%.0f %s" : "%.1f %s", bytes, units[k]);
  return text;
}

// Asks the system to back a large, freshly allocated and not yet written buffer with huge pages
// (as NumPy does for its own large arrays): the first writes then take one page fault per 2 MB
// instead of one per 4 kB, which is most of the cost of writing a large result once. A hint
// only: where it is not available or refused, nothing changes.
inline void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t huge = std::size_t{1} << 21;
  if (bytes < 2 * huge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

template <typename eT>
inline void prefer_huge_pages(arma::Mat<eT>& m) {
  prefer_huge_pages(m.memptr(), static_cast<std::size_t>(m.n_elem) * sizeof(eT));
}

}  // namespace orvek::detail
