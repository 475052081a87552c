// Armadillo, with the matrix memory of this library: every file of the core and of the bindings
// includes Armadillo through this header.
//
// Matrices take their memory from allocate_matrix and give it back to release_matrix (the
// build names them as Armadillo's allocation functions, for every target, so that a file which
// included <armadillo> without them would not compile rather than mix two allocators). A block
// is malloc'd 64 bytes larger than asked and handed out at the next 64-byte boundary, the block
// itself noted just below it. Armadillo's own choice, posix_memalign, asks the allocator for
// room to align every block and gives the spare room back: a freed result then never fits the
// next call's identical request, the heap grows by a result per call and each result is
// faulted in afresh. Asked for with malloc at the same padded size every time, a freed block is
// reused as it is; the 64-byte boundary keeps the rows' vector stores within cache lines.
#pragma once

#include <cstddef>

namespace orvek::detail {

void* allocate_matrix(std::size_t bytes) noexcept;
void release_matrix(void* memory) noexcept;

}  // namespace orvek::detail

#include <armadillo>
