#include "liborvek/table/strings.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "liborvek/detail/cold.hpp"

namespace orvek {

namespace {

// Raised out of line: the message, built inline, would weigh on the loop over the rows.
[[noreturn]] ORVEK_COLD void throw_bad_offsets(std::size_t chunk, std::size_t row) {
  throw std::invalid_argument("the offsets of chunk " + std::to_string(chunk) + " at row " +
                              std::to_string(row) +
                              " decrease or point past the end of its data");
}

// Values of up to eight bytes (most level names) are keyed by the bytes themselves as one
// integer, with their length beside it (a value may hold zero bytes, so "a" and "a\0" differ
// by length only): two such values are equal when both integers are, with no call to memcmp
// and no look into the data.
constexpr std::uint64_t short_size = 8;

// The first n <= 8 bytes at p as an integer, the bytes after them zero. Eight bytes are read at
// once wherever the data holds them (a masked load), byte by byte only at its very end.
std::uint64_t short_word(const std::uint8_t* p, std::uint64_t n, const std::uint8_t* end) {
  std::uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (static_cast<std::uint64_t>(end - p) >= short_size) {
    std::memcpy(&word, p, short_size);
    return n == short_size ? word : word & ((std::uint64_t{1} << (8 * n)) - 1);
  }
#else
  (void)end;
#endif
  if (n > 0) std::memcpy(&word, p, n);
  return word;
}

bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
  // memcmp's pointers must be valid even for no bytes; an empty buffer may have none.
  return n == 0 || std::memcmp(a, b, n) == 0;
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 29;
  return h;
}

// The hash of a longer value: its bytes eight at a time.
std::uint64_t hash_bytes(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
  }
  return mix(h);
}

// A row's value: its bytes, its length and its key (the bytes themselves when short, else
// their hash).
struct Value {
  const std::uint8_t* bytes;
  std::uint64_t size;
  std::uint64_t key;
};

Value value_at(const std::uint8_t* p, std::uint64_t n, const std::uint8_t* end) {
  return {p, n, n <= short_size ? short_word(p, n, end) : hash_bytes(p, n)};
}

bool same_value(const Value& a, const Value& b) {
  return a.key == b.key && a.size == b.size &&
         (a.size <= short_size || same_bytes(a.bytes, b.bytes, a.size));
}

// The distinct values seen so far and the code of each, in an open-addressing table of
// (key, length, code) that starts small: a factor's handful of values sit in a few cache
// lines, and a short value is found by one probe that compares two integers. The table is
// kept at most half full.
class Numbering {
 public:
  Numbering() { rehash(64); }

  std::int64_t code_of(const Value& v, std::int64_t row) {
    const std::uint64_t hash = slot_hash(v);
    for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.code < 0) {
        const std::int64_t code = static_cast<std::int64_t>(values_.size());
        values_.push_back(v);
        first_.push_back(row);
        slots_[i] = {v.key, v.size, code};
        if (2 * values_.size() > slots_.size()) rehash(2 * slots_.size());
        return code;
      }
      if (slot.key == v.key && slot.size == v.size &&
          (v.size <= short_size ||
           same_bytes(values_[static_cast<std::size_t>(slot.code)].bytes, v.bytes, v.size))) {
        return slot.code;
      }
    }
  }

  std::vector<std::int64_t> take_first() { return std::move(first_); }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t size = 0;
    std::int64_t code = -1;
  };

  // A long value's key is already a hash; a short one's bytes are mixed with its length.
  static std::uint64_t slot_hash(const Value& v) {
    return v.size <= short_size ? mix(v.key ^ (v.size << 59)) : v.key;
  }

  void rehash(std::size_t size) {
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (std::size_t c = 0; c < values_.size(); ++c) {
      const Value& v = values_[c];
      std::uint64_t i = slot_hash(v) & mask_;
      while (slots_[i].code >= 0) i = (i + 1) & mask_;
      slots_[i] = {v.key, v.size, static_cast<std::int64_t>(c)};
    }
  }

  std::vector<Value> values_;
  std::vector<std::int64_t> first_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
};

// Rows are looked at in blocks of this many; a block in which nearly every row repeats the
// one before (`run_rows` or more) has the next block compare each row with the one before
// first. Where values alternate (a speaker's role) that comparison would go either way and
// cost more than the probe it saves, so those blocks only probe.
constexpr std::int64_t block_rows = 256;
constexpr std::int64_t run_rows = 240;

}  // namespace

template <typename Offset, typename Code>
std::vector<std::int64_t> number_strings(const std::vector<StringChunk<Offset>>& chunks,
                                         Code* codes) {
  Numbering numbering;
  std::int64_t row = 0;
  Value last{nullptr, 0, 0};
  std::int64_t last_code = -1;
  bool in_runs = false;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const StringChunk<Offset>& chunk = chunks[k];
    const Offset* offsets = chunk.offsets;
    const auto size = static_cast<std::uint64_t>(chunk.data_size);
    const std::uint8_t* end = chunk.data + chunk.data_size;
    if (offsets[0] < 0 || static_cast<std::uint64_t>(offsets[0]) > size) throw_bad_offsets(k, 0);
    const auto rows = static_cast<std::int64_t>(chunk.rows);
    for (std::int64_t from = 0; from < rows; from += block_rows) {
      const std::int64_t to = std::min(rows, from + block_rows);
      std::int64_t repeats = 0;
      for (std::int64_t i = from; i < to; ++i, ++row) {
        const Offset begin = offsets[i];
        const Offset stop = offsets[i + 1];
        if (stop < begin || static_cast<std::uint64_t>(stop) > size) {
          throw_bad_offsets(k, static_cast<std::size_t>(i));
        }
        const Value v =
            value_at(chunk.data + begin, static_cast<std::uint64_t>(stop - begin), end);
        const std::int64_t code =
            in_runs && same_value(v, last) ? last_code : numbering.code_of(v, row);
        repeats += code == last_code;
        last = v;
        last_code = code;
        codes[row] = static_cast<Code>(code);
      }
      in_runs = repeats >= run_rows * (to - from) / block_rows;
    }
  }
  return numbering.take_first();
}

template std::vector<std::int64_t> number_strings(const std::vector<StringChunk<std::int32_t>>&,
                                                  std::int32_t*);
template std::vector<std::int64_t> number_strings(const std::vector<StringChunk<std::int32_t>>&,
                                                  std::int64_t*);
template std::vector<std::int64_t> number_strings(const std::vector<StringChunk<std::int64_t>>&,
                                                  std::int32_t*);
template std::vector<std::int64_t> number_strings(const std::vector<StringChunk<std::int64_t>>&,
                                                  std::int64_t*);

}  // namespace orvek
