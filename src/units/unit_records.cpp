/*
 * Turns raw table elements into records and serves a current unit's code, constant cells and
 * string rows to the code readers. The decoders fill one record per element through the bounded
 * field readers. The reader bodies keep no state of their own: position, decoded entries and spans
 * all come from the caller. A constant is addressed by a segment and an index, joined into one row
 * number and checked against the table before use.
 */
#include "units/unit_records.h"

#include <cstring>

namespace korv {

void decode_int16(const ByteReader& e, void* record) {
  *static_cast<int16_t*>(record) = i16_at(e, 0);
}

void decode_uint16(const ByteReader& e, void* record) {
  *static_cast<uint16_t*>(record) = static_cast<uint16_t>(i16_at(e, 0));
}

void decode_int32(const ByteReader& e, void* record) {
  *static_cast<int32_t*>(record) = i32_at(e, 0);
}

void decode_value_set(const ByteReader& e, void* record) {
  auto* set = static_cast<ValueSet*>(record);
  for (int w = 0; w < 8; ++w) e.u32(4 * w, &set->words[w]);
}

void decode_sorted_set_entry(const ByteReader& e, void* record) {
  auto* r = static_cast<SortedSetEntry*>(record);
  decode_value_set(e, &r->set);
  r->next = i16_at(e, 32);
}

namespace {
// Stands in for a missing constant, so slot 2 always returns a readable cell and never null.
const ValueCell empty_cell = {};
}  // namespace

void swap_unit_position(int32_t* position, int new_pos, int* old_pos_out) {
  *old_pos_out = *position;
  *position = new_pos;
}

void follow_unit_code(DecodedCode* decoded, const UnitSpan<int32_t>& code, int32_t* position,
                      const UnitSpan<ValueCell>& cells) {
  // The match is by address and word count, not by content, so drop_unit_code must run before the
  // words' memory is released or reused.
  if (decoded->entries != nullptr && decoded->words == code.items &&
      decoded->count == code.count) {
    // The same code: its entries stand. The cells are those of the unit
    // now current, as slot 2 reads them.
    decoded->position = position;
    decoded->cells = cells.count > 0 ? cells.items : nullptr;
    decoded->cell_count = cells.count > 0 ? cells.count : 0;
    return;
  }
  release_decoded_code(decoded);
  decode_code(code.items, code.count, position, cells.items, cells.count, decoded);
}

void drop_unit_code(DecodedCode* decoded) { release_decoded_code(decoded); }

const ValueCell* unit_constant_cell(const UnitSpan<ValueCell>& cells, int16_t segment,
                                    int16_t index) {
  // Segment 1, index 5 is cell 32773; a negative sum falls outside the span too.
  const ValueCell* cell = cells.at(static_cast<int64_t>(segment) * 32768 + index);
  return cell != nullptr ? cell : &empty_cell;
}

void read_unit_string_constant(const UnitSpan<StringConstantRow>& rows, int16_t segment,
                               int16_t row, int* len_out, char* dst) {
  copy_string_constant(rows.items, rows.count, segment, row, unit_text_capacity(), len_out,
                       dst);
}

void copy_string_constant(const StringConstantRow* rows, int32_t row_count, int16_t segment,
                          int16_t row, int32_t capacity, int* len_out, char* dst) {
  *len_out = 0;
  const int64_t first = static_cast<int64_t>(segment) * 32768 + row;
  if (rows == nullptr || first < 0 || first >= row_count) return;
  // The length is stored low byte first; bytes FF FF give -1, which copies nothing.
  const int16_t length = static_cast<int16_t>(rows[first].bytes[0] | rows[first].bytes[1] << 8);
  // A constant runs over rows first, first + 1, ... 14 bytes each; it is cut
  // at the end of the table and at the destination's size.
  int64_t n = length < 0 ? 0 : length;
  // With 10 rows and first = 8, two rows remain, so a stated length of 40 is cut to 28.
  const int64_t held = (row_count - first) * 14;
  if (n > held) n = held;
  if (n > capacity) n = capacity;
  // A length of 30 is copied as 14, 14 and 2 bytes from three successive rows.
  for (int64_t done = 0, r = first; done < n; done += 14, ++r) {
    const int64_t piece = n - done < 14 ? n - done : 14;
    // Skips the row's first two bytes, in continuation rows as well; no terminator is added, so
    // callers need *len_out.
    std::memcpy(dst + done, rows[r].bytes + 2, static_cast<size_t>(piece));
  }
  *len_out = static_cast<int>(n);
}

}  // namespace korv
