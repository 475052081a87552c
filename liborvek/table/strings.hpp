// Numbering the text values of a table column: each row's code, in first-seen order, read
// straight from the column's Arrow buffers (the offsets and the data bytes of its chunks).
//
// The factor columns of a table are text with few distinct values, often in long runs; the
// levels of a column are those values sorted, and each row's position among them is what the
// jobs read. Python makes the sorted levels from the first row of each code, so all this has
// to find is which rows hold equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvek {

/// One chunk of a string column without nulls: row i is the bytes data[offsets[i]] ..
/// data[offsets[i+1]] - 1, for i in 0 .. rows-1 (offsets holds rows + 1 entries, already
/// moved past the chunk's own offset). data_size bounds every offset.
template <typename Offset>
struct StringChunk {
  const Offset* offsets = nullptr;
  std::size_t rows = 0;
  const std::uint8_t* data = nullptr;
  std::size_t data_size = 0;
};

/// Numbers the rows of the chunks, one after another as one column, in first-seen order:
/// codes[r] (r counted across the chunks) is the number of the distinct value of row r, the
/// first distinct value 0. Returns, per code, the first row that holds it. Rows are equal
/// when their bytes are. Raises std::invalid_argument for offsets that decrease or point past
/// the data, before returning; codes may then be partly written.
template <typename Offset, typename Code>
std::vector<std::int64_t> number_strings(const std::vector<StringChunk<Offset>>& chunks,
                                         Code* codes);

extern template std::vector<std::int64_t> number_strings(
    const std::vector<StringChunk<std::int32_t>>&, std::int32_t*);
extern template std::vector<std::int64_t> number_strings(
    const std::vector<StringChunk<std::int32_t>>&, std::int64_t*);
extern template std::vector<std::int64_t> number_strings(
    const std::vector<StringChunk<std::int64_t>>&, std::int32_t*);
extern template std::vector<std::int64_t> number_strings(
    const std::vector<StringChunk<std::int64_t>>&, std::int64_t*);

}  // namespace orvek
