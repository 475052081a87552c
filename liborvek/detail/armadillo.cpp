// The matrix memory of the library (see armadillo.hpp).
#include "liborvek/detail/armadillo.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace orvek::detail {

namespace {
constexpr std::size_t matrix_alignment = 64;
}  // namespace

void* allocate_matrix(std::size_t bytes) noexcept {
  if (bytes > SIZE_MAX - matrix_alignment) return nullptr;
  void* block = std::malloc(bytes + matrix_alignment);
  if (block == nullptr) return nullptr;
  // malloc's blocks sit at least at a pointer's boundary, so the aligned start lies at least a
  // pointer's size into the block: room for the note.
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + matrix_alignment) &
                     ~static_cast<std::uintptr_t>(matrix_alignment - 1);
  reinterpret_cast<void**>(start)[-1] = block;
  return reinterpret_cast<void*>(start);
}

void release_matrix(void* memory) noexcept {
  if (memory != nullptr) std::free(static_cast<void**>(memory)[-1]);
}

}  // namespace orvek::detail
