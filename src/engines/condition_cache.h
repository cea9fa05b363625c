// The tree grammar's condition cache: per node row, the outcomes of the rule
// conditions already evaluated on that node.
//
// The cache is a matrix of 2-bit cells on kind 21 of the search store: row =
// a node's condition_row (1-based), column = the condition index. A row
// holds row_bytes bytes, four cells to a byte: column c lies in byte c / 4,
// c mod 4 = 0 in bits 7-6, 1 in bits 5-4, 2 in bits 3-2, 3 in bits 1-0.
// Rows are grouped 4096 to a block; the block of row r starts at page
// (r / 4096) x row_bytes of the kind, and row r at byte (r mod 4096) x
// row_bytes of its block, so with pages of 4096 bytes row r starts at byte
// r x row_bytes of the matrix. Pages are zeroed when first made, so a row
// never used reads as not yet known.
//
// Bytes dim_b ... dim_b + dim_a - 1 of a row (the partial area) hold the
// conditions that must not be kept across cycles: they are cleared every
// time the node is recognised.
//
// Rows are handed out in increasing order by row_counter. row_high is raised
// to row_counter after each tree's recognition, and both go back to a saved
// value when a step state is restored, so a row above row_high may belong to
// another node (rows up to row_high were handed out before and still belong
// to their nodes). row_cleared_high is the highest row ever handed
// out: rows above it are still zero and need no clearing.
#pragma once

#include <cstdint>

#include "units/unit_cache.h"

namespace korv {

// Cell values.
inline constexpr int32_t kConditionUnknown = 0;
inline constexpr int32_t kConditionTrue = 1;
inline constexpr int32_t kConditionFalse = 2;

struct ConditionCacheState {
  int32_t row_bytes = 0;  // 0: the unit keeps no cache
  int32_t dim_b = 0;      // first byte of the partial area
  int32_t dim_a = 0;      // bytes of the partial area
  int32_t row_counter = 0;
  int32_t row_high = 0;
  int32_t row_cleared_high = 0;
};
extern ConditionCacheState condition_cache;

// Takes the cache dimensions from the unit's information (row bytes, dim_b,
// dim_a). Dimensions that do not form a row (a negative word, a partial area
// that does not lie inside the row, or a row of more than 2^20 bytes) are
// refused: the cache is then off (row_bytes 0) and the result is false.
// The row counters are left as they are.
bool set_condition_cache_dimensions(const UnitInfo& info);

// Brings the cache up for a tree-grammar step of the current unit: its
// dimensions (set_condition_cache_dimensions) and the row counters back to
// 0, since the step's search store starts without rows. The recogniser and
// the match selection both read the geometry set here. False (and the cache
// off) when the dimensions are refused or a row cannot hold the cell of
// every arc or pending condition of the unit's network: such a unit cannot
// be run.
bool start_condition_cache(const UnitInfo& info);

// Cell (row, column): 0 not yet known, 1 true, 2 false. A row below 1, a
// negative column, a column past the row's bytes or a cache that is off
// read 0; writes to them are dropped (so those conditions are run each
// time). A value outside 0-2 is not written.
int32_t get_condition_cache_cell(int32_t row, int32_t column);
void set_condition_cache_cell(int32_t row, int32_t column, int32_t value);

// Forgets what the cache holds for `row`, whose node's attributes may have
// changed: its row_bytes bytes become 0. Row 0 is no row; a row above
// row_cleared_high is zero already and is not touched, nor is anything
// while the search store holds no pages.
void clear_condition_cache_row(int32_t row);
// Zeroes the partial area of `row` (dim_a bytes from byte dim_b).
void clear_condition_cache_row_part(int32_t row);

// Gives the node (its record's condition_row) a usable row before it is
// recognised: a node without a row, or with one above row_high, gets
// row_counter + 1 (cleared first when it may hold old values, else raising
// row_cleared_high); then the row's partial area is cleared. Returns the
// node's row.
int32_t prepare_condition_row(int32_t node);

// Test reset: dimensions and counters back to 0.
void reset_condition_cache();

}  // namespace korv
