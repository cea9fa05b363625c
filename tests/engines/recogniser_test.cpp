// The tree grammar's condition cache (cells, rows, clearing, dimensions
// and row hand-out) and the recogniser over small trees.
#include <gtest/gtest.h>

#include <vector>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/search_store.h"
#include "forest/tree_store.h"
#include "runtime/tree_grammar_unit.h"

namespace korv {
namespace {

UnitInfo cache_info(int32_t row_bytes, int32_t dim_b, int32_t dim_a) {
  UnitInfo info;
  info.condition_cache_words[COND_CACHE_ROW_BYTES] = row_bytes;
  info.condition_cache_words[COND_CACHE_DIM_B] = dim_b;
  info.condition_cache_words[COND_CACHE_DIM_A] = dim_a;
  return info;
}

class ConditionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_store();
    reset_tree_store();
    reset_condition_cache();
    ASSERT_EQ(init_search_store(), 1);
    ASSERT_EQ(init_tree_store(), 1);
  }
  void TearDown() override {
    reset_search_store();
    reset_tree_store();
    reset_condition_cache();
  }
  // Rows 1 ... n handed out and not yet cleared.
  static void hand_out(int32_t n) { condition_cache.row_counter = condition_cache.row_cleared_high = n; }
};

TEST_F(ConditionCacheTest, CellsOfOneByteKeepTheirOwnBitsAndRowsDoNotOverlap) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(3, 0, 0)));
  hand_out(5000);
  // Columns 0-3 share a byte; 4095 and 4096 lie in different blocks.
  const int32_t rows[] = {1, 2, 4095, 4096, 4097};
  for (int32_t r : rows) {
    for (int32_t c = 0; c < 12; ++c) set_condition_cache_cell(r, c, 1 + (r + c) % 2);
  }
  for (int32_t r : rows) {
    for (int32_t c = 0; c < 12; ++c) EXPECT_EQ(get_condition_cache_cell(r, c), 1 + (r + c) % 2) << r << "," << c;
  }
  set_condition_cache_cell(2, 5, 0);
  EXPECT_EQ(get_condition_cache_cell(2, 5), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 4), 1 + 6 % 2);
  EXPECT_EQ(get_condition_cache_cell(2, 6), 1 + 8 % 2);
  // The bit layout: column 0 in bits 7-6 ... column 3 in bits 1-0 of byte
  // row x row_bytes, as the match selection reads it.
  set_condition_cache_cell(7, 0, 2);
  set_condition_cache_cell(7, 1, 1);
  set_condition_cache_cell(7, 2, 0);
  set_condition_cache_cell(7, 3, 2);
  EXPECT_EQ(*condition_cache_byte(7 * 3), 0x80 | 0x10 | 0x02);
  set_condition_cache_cell(4096, 4, 1);
  EXPECT_EQ(*condition_cache_byte(4096 * 3 + 1) >> 6, 1);
  EXPECT_EQ(get_condition_cache_cell(9, 0), 0) << "a row never used reads as not yet known";
}

TEST_F(ConditionCacheTest, CellsOutsideTheMatrixReadUnknownAndAreNotWritten) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(1, 0, 0)));
  hand_out(10);
  set_condition_cache_cell(2, 0, 1);
  set_condition_cache_cell(2, 4, 2);   // past the row's one byte: would be row 3's
  set_condition_cache_cell(0, 1, 2);   // row 0 is no row
  set_condition_cache_cell(2, -1, 2);
  set_condition_cache_cell(2, 1, 3);   // not a cell value
  EXPECT_EQ(get_condition_cache_cell(3, 0), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 4), 0);
  EXPECT_EQ(get_condition_cache_cell(0, 1), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 1), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 0), 1);
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(0, 0, 0)));
  set_condition_cache_cell(2, 0, 2);
  EXPECT_EQ(get_condition_cache_cell(2, 0), 0) << "a unit without a cache keeps nothing";
}

TEST_F(ConditionCacheTest, DimensionsThatDoNotFormARowAreRefused) {
  struct Case {
    int32_t row_bytes, dim_b, dim_a;
    bool accepted;
  } cases[] = {
      {4, 1, 2, true}, {4, 0, 4, true}, {0, 0, 0, true}, {4, 3, 2, false},
      {4, -1, 1, false}, {4, 1, -1, false}, {-4, 0, 0, false}, {1 << 21, 0, 0, false},
      {4, 0x7FFFFFFF, 0x7FFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_condition_cache_dimensions(cache_info(c.row_bytes, c.dim_b, c.dim_a)), c.accepted)
        << c.row_bytes << " " << c.dim_b << " " << c.dim_a;
    EXPECT_EQ(condition_cache.row_bytes, c.accepted ? c.row_bytes : 0);
    EXPECT_EQ(condition_cache.dim_a, c.accepted ? c.dim_a : 0);
  }
}

TEST_F(ConditionCacheTest, ClearingARowOrItsPartialAreaLeavesTheOthers) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(3, 1, 1)));  // columns 4-7 are partial
  hand_out(4);
  for (int32_t r = 1; r <= 3; ++r) {
    for (int32_t c = 0; c < 12; ++c) set_condition_cache_cell(r, c, 2);
  }
  clear_condition_cache_row_part(1);
  clear_condition_cache_row(2);
  for (int32_t c = 0; c < 12; ++c) {
    EXPECT_EQ(get_condition_cache_cell(1, c), c >= 4 && c < 8 ? 0 : 2) << c;
    EXPECT_EQ(get_condition_cache_cell(2, c), 0) << c;
    EXPECT_EQ(get_condition_cache_cell(3, c), 2) << c;
  }
  clear_condition_cache_row(0);  // no row: nothing
  EXPECT_EQ(get_condition_cache_cell(3, 0), 2);
}

TEST_F(ConditionCacheTest, ClearingTouchesNoPageWhenNothingCanBeThere) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(8, 0, 0)));
  hand_out(3);
  const int64_t blocks = paged_store_chain_length(search_store);
  clear_condition_cache_row(4000);  // above every row handed out: still zero
  EXPECT_EQ(paged_store_chain_length(search_store), blocks);
  reset_search_store();              // the nodes' stores outlive the search store
  clear_condition_cache_row(2);
  EXPECT_EQ(search_store.directory_size, 0);
}

TEST_F(ConditionCacheTest, NodesGetFreshRowsAndKeepUsableOnes) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(1, 0, 0)));
  // Rows 1-4 were handed out in earlier cycles; 1-2 were kept by a saved
  // step state (row_high 3), 3-4 belonged to nodes since given back.
  condition_cache.row_counter = 2;
  condition_cache.row_high = 3;
  condition_cache.row_cleared_high = 4;
  put_node_record(10, 0, 1, 0);   // keeps row 1
  put_node_record(11, 0, 0, 0);   // no row yet
  put_node_record(12, 0, 3, 0);   // row 3: may be another node's
  set_condition_cache_cell(1, 0, 1);
  set_condition_cache_cell(3, 0, 2);
  set_condition_cache_cell(4, 0, 2);
  EXPECT_EQ(prepare_condition_row(10), 1);
  EXPECT_EQ(get_condition_cache_cell(1, 0), 1);
  EXPECT_EQ(prepare_condition_row(11), 3);
  EXPECT_EQ(get_condition_cache_cell(3, 0), 0) << "a reused row is cleared";
  EXPECT_EQ(prepare_condition_row(12), 4);
  EXPECT_EQ(get_condition_cache_cell(4, 0), 0);
  put_node_record(13, 0, 0, 0);
  EXPECT_EQ(prepare_condition_row(13), 5);
  EXPECT_EQ(condition_cache.row_cleared_high, 5);
  EXPECT_EQ(get_node_record(13)->condition_row, 5);
  EXPECT_EQ(get_node_record(12)->condition_row, 4);
}

TEST_F(ConditionCacheTest, APreparedRowLosesOnlyItsPartialArea) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(2, 1, 1)));
  condition_cache.row_counter = condition_cache.row_cleared_high = 1;
  condition_cache.row_high = 2;
  put_node_record(10, 0, 1, 0);
  set_condition_cache_cell(1, 0, 1);
  set_condition_cache_cell(1, 4, 2);
  EXPECT_EQ(prepare_condition_row(10), 1);
  EXPECT_EQ(get_condition_cache_cell(1, 0), 1);
  EXPECT_EQ(get_condition_cache_cell(1, 4), 0);
}

}  // namespace
}  // namespace korv
