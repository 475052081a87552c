// The column-major linear index of a tensor cell, with range checks (flat_index).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "liborvek/accumulate/accumulate.hpp"
#include "liborvek/detail/checks.hpp"

namespace orvek {

std::int32_t flat_index(const std::vector<int>& indices, const std::vector<int>& dims) {
  if (dims.size() != indices.size()) {
    throw std::invalid_argument("Number of indices must match number of dimensions.");
  }
  // The linear index must fit in 32 bits. Once the stride passes that limit any further
  // non-zero index overflows, so the stride saturates there instead of growing without bound;
  // an overflow is reported only after every range check has passed, so the range errors keep
  // their order.
  constexpr std::int64_t limit = detail::int32_max;
  std::int64_t index = 0;
  std::int64_t stride = 1;
  bool overflow = false;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (dims[k] <= 0 || indices[k] < 0 || indices[k] >= dims[k]) {
      throw std::out_of_range("Tensor index out of range for its dimension.");
    }
    index += std::int64_t{indices[k]} * stride;
    if (index > limit) {
      overflow = true;
      index = limit;
    }
    stride = std::min<std::int64_t>(stride * dims[k], limit + 1);
  }
  if (overflow) {
    throw std::overflow_error("Tensor linear index exceeds the 32-bit limit of 2147483647.");
  }
  return static_cast<std::int32_t>(index);
}

}  // namespace orvek
