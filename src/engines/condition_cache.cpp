/*
 * Stores and reads two-bit condition outcomes in pages of the search store. start_condition_cache
 * has to run first, since it sets the row width on which every offset rests; prepare_condition_row
 * then gives a node its row, and the cell functions find their byte through row_byte_offset. They
 * share condition_cache, where row_bytes 0 makes reads answer unknown and drops writes.
 */
#include "engines/condition_cache.h"

#include <initializer_list>

#include "engines/tree_grammar/search_store.h"
#include "forest/tree_store.h"
#include "units/tree_grammar_unit.h"

namespace korv {

ConditionCacheState condition_cache;

namespace {

ConditionCacheState& cc = condition_cache;

constexpr int32_t kRowsPerBlock = 4096;
constexpr int32_t kMaxRowBytes = 1 << 20;
static_assert(kSearchStorePageBytes == kRowsPerBlock,
              "a block of rows must start where the match selection reads row x row_bytes");

// Byte offset of byte b of row `row` in the matrix.
int64_t row_byte_offset(int32_t row, int32_t b) {
  // With row_bytes 10, row 4097 and b 3 give block 1 and 1 x 10 x 4096 + 1 x 10 + 3 = 40973, the
  // same as 4097 x 10 + 3. The products are 64-bit because rows times row_bytes can pass 2^31.
  const int64_t block = row / kRowsPerBlock;
  return block * cc.row_bytes * kSearchStorePageBytes +
         static_cast<int64_t>(row % kRowsPerBlock) * cc.row_bytes + b;
}

bool usable_cell(int32_t row, int32_t column) {
  return cc.row_bytes > 0 && row >= 1 && column >= 0 && column / 4 < cc.row_bytes &&
         search_store.directory_size > 0;
}

void zero_bytes(int32_t row, int32_t first, int32_t count) {
  if (row < 1 || row > cc.row_cleared_high || search_store.directory_size <= 0) return;
  for (int32_t b = first; b < first + count; ++b) *condition_cache_byte(row_byte_offset(row, b)) = 0;
}

}  // namespace

bool set_condition_cache_dimensions(const UnitInfo& info) {
  const int32_t row_bytes = info.condition_cache_words[COND_CACHE_ROW_BYTES];
  const int32_t dim_b = info.condition_cache_words[COND_CACHE_DIM_B];
  const int32_t dim_a = info.condition_cache_words[COND_CACHE_DIM_A];
  // The sum is taken in 64 bits, so two large words cannot overflow into a small value that seems
  // to fit.
  const bool fits = row_bytes >= 0 && row_bytes <= kMaxRowBytes && dim_b >= 0 && dim_a >= 0 &&
                    static_cast<int64_t>(dim_b) + dim_a <= row_bytes;
  cc.row_bytes = fits ? row_bytes : 0;
  cc.dim_b = fits ? dim_b : 0;
  cc.dim_a = fits ? dim_a : 0;
  return fits;
}

bool start_condition_cache(const UnitInfo& info) {
  cc.row_counter = cc.row_high = cc.row_cleared_high = 0;
  if (!set_condition_cache_dimensions(info)) return false;
  // Every condition of the network must have its cell in a row: a column
  // past the row would never be cached, and the match selection, which
  // reads arc conditions only from the cache, would never see it true.
  for (const UnitSpan<int32_t>* conditions :
       {&tree_grammar_unit.state_arc_conditions, &tree_grammar_unit.state_conditions}) {
    for (int32_t s = 0; s < conditions->count; ++s) {
      const int32_t c = conditions->items[s];
      // With row_bytes 3 a row holds columns 0 to 11: condition 11 passes (11 / 4 = 2), condition
      // 12 refuses the unit. Values of 0 or less are not checked.
      if (c > 0 && c / 4 >= cc.row_bytes) {
        cc.row_bytes = cc.dim_a = cc.dim_b = 0;
        return false;
      }
    }
  }
  return true;
}

int32_t get_condition_cache_cell(int32_t row, int32_t column) {
  if (!usable_cell(row, column)) return kConditionUnknown;
  // Column 6 lies in byte 1, and its shift is 6 - 2 x 2 = 2, which selects bits 3-2.
  const uint8_t byte = *condition_cache_byte(row_byte_offset(row, column / 4));
  return (byte >> (6 - 2 * (column % 4))) & 3;
}

void set_condition_cache_cell(int32_t row, int32_t column, int32_t value) {
  if (!usable_cell(row, column) || value < 0 || value > 2) return;
  uint8_t* byte = condition_cache_byte(row_byte_offset(row, column / 4));
  // The old two bits are masked out before the new ones go in, so the other three cells of the
  // byte keep their outcomes. Value 0 makes the cell unknown again.
  const int shift = 6 - 2 * (column % 4);
  *byte = static_cast<uint8_t>((*byte & ~(3 << shift)) | (value << shift));
}

void clear_condition_cache_row(int32_t row) { zero_bytes(row, 0, cc.row_bytes); }

void clear_condition_cache_row_part(int32_t row) { zero_bytes(row, cc.dim_b, cc.dim_a); }

int32_t prepare_condition_row(int32_t node) {
  if (node <= 0) return 0;
  int32_t row = get_node_record(node)->condition_row;
  if (row <= 0 || row > cc.row_high) {
    if (cc.row_counter == INT32_MAX) return 0;  // no row left: conditions run every time
    row = ++cc.row_counter;
    // After a restore row_counter may be 5 while row_cleared_high is still 9: row 6 can then hold
    // old outcomes and is cleared, whereas row 10 is used for the first time and only raises the
    // mark.
    if (row <= cc.row_cleared_high) {
      clear_condition_cache_row(row);
    } else {
      cc.row_cleared_high = row;
    }
    get_node_record(node)->condition_row = row;
  }
  if (cc.dim_a > 0) clear_condition_cache_row_part(row);
  return row;
}

void reset_condition_cache() { cc = ConditionCacheState{}; }

}  // namespace korv
