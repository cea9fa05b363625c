/*
 * Checks how pending matches are ordered and how a block is kept for each applied match. The first
 * tests push matches on stack 2, sort them tree by tree into heaps of candidates, and pass the one
 * global agenda through stack 3 and back. The later tests let a whole rewrite fill stack 3 and
 * then take its blocks off, last in, first out. The stacks and the agenda are global, so the order
 * of pushes, sorts and restores decides what each expectation sees.
 */
#include "engines/tree_grammar/agenda.h"

#include <cstring>

#include "engines/rewrite_fixture.h"

namespace korv {
namespace {

using rewrite_test::Labelled;

// Returns a copy, so the value a test holds does not change when a later sort writes more
// candidates.
AgendaCandidate candidate(int32_t i) {
  AgendaCandidate c;
  std::memcpy(&c, agenda_candidate_address(i), sizeof c);
  return c;
}

class AgendaTest : public rewrite_test::RewriteFixture {};

TEST_F(AgendaTest, CandidatesAreSortedByStartThenByTheOrderTheyWerePopped) {
  // Five matches pushed with these starts on trees 0 and 1; popping makes
  // the last pushed candidate 0.
  const int32_t starts0[5] = {8, 2, 5, 2, 3};
  const int32_t starts1[5] = {1, 9, 4, 4, 0};
  // Pushed first, the end marker lies under the matches and is popped last, which makes it
  // candidate 5.
  push_end_marker();
  for (int i = 0; i < 5; ++i) {
    push_match(1, {{0, {{starts0[i], starts0[i] + 1}}}, {1, {{starts1[i], starts1[i] + 1}}}}, {});
  }
  int32_t stack2 = 0;
  get_search_stream_cursor(kSearchStackKind2, &stack2);
  reset_agenda();

  sort_level_candidates(0);
  std::vector<std::pair<int32_t, int32_t>> first;
  for (int32_t i = 0; i < 5; ++i) first.push_back({candidate(i).key, candidate(i).creation});
  // Push i gets creation number 4 - i, so the starts 8, 2, 5, 2, 3 carry 4, 3, 2, 1, 0. Two
  // candidates start at 2, and number 1 goes before number 3.
  EXPECT_EQ(first, (std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {2, 3}, {3, 0}, {5, 2}, {8, 4}}));
  EXPECT_EQ(candidate(5).block.item, 0);  // the end candidate
  int32_t after = 0;
  get_search_stream_cursor(kSearchStackKind2, &after);
  EXPECT_EQ(after, stack2);  // the match records stay on stack 2

  // A later tree sorts linked copies after the first heap's end candidate.
  sort_level_candidates(1);
  // Five candidates and their end candidate fill places 0 to 5.
  EXPECT_EQ(agenda.heap_base, 6);
  std::vector<std::pair<int32_t, int32_t>> later;
  for (int32_t i = 6; i < 11; ++i) {
    const AgendaCandidate c = candidate(i);
    later.push_back({c.key, c.creation});
    ASSERT_GE(c.link, 0);
    EXPECT_EQ(candidate(c.link).creation, c.creation);
  }
  EXPECT_EQ(later, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 4}, {4, 1}, {4, 2}, {9, 3}}));
  EXPECT_EQ(candidate(11).link, -1);
  EXPECT_EQ(candidate(11).block.item, 0);
}

TEST_F(AgendaTest, SavedAgendaKeepsTheRowsOfEachTreeWithRows) {
  agenda.block = AgendaBlock{};
  agenda.block.item = 7;
  agenda.block.operand_program = 3;
  agenda.block.mark = 99;
  agenda.block.row_counts[0] = 2;
  agenda.block.row_counts[5] = 3;
  const int32_t rows0[2] = {0, 4};
  const int32_t rows5[3] = {-1, 2, 6};
  std::memcpy(agenda.rows[0], rows0, sizeof rows0);
  std::memcpy(agenda.rows[5], rows5, sizeof rows5);
  agenda.rows[1][0] = 55;  // a tree without rows keeps nothing

  save_agenda();
  int32_t cursor = 0;
  get_search_stream_cursor(kSearchStackKind3, &cursor);
  // Two rows of tree 0 and three of tree 5 take 20 bytes; the 55 in tree 1 adds nothing because
  // its count is 0.
  EXPECT_EQ(cursor, 5 * 4 + 44);
  EXPECT_EQ(agenda.block.mark, cursor);

  agenda = AgendaState{};
  EXPECT_EQ(restore_agenda(), 7);
  EXPECT_EQ(agenda.block.operand_program, 3);
  // The block was saved with its old mark, 99; only the live block received the cursor as its new
  // mark.
  EXPECT_EQ(agenda.block.mark, 99);
  EXPECT_EQ(std::vector<int32_t>(agenda.rows[0], agenda.rows[0] + 3), (std::vector<int32_t>{0, 4, -1}));
  // Reads one element past the count to see the closing -1. The first row here is itself -1, so
  // the count tells how many rows there are, not the first -1.
  EXPECT_EQ(std::vector<int32_t>(agenda.rows[5], agenda.rows[5] + 4), (std::vector<int32_t>{-1, 2, 6, -1}));
  EXPECT_EQ(agenda.rows[1][0], -1);
  get_search_stream_cursor(kSearchStackKind3, &cursor);
  EXPECT_EQ(cursor, 0);

  // Nothing left, or a block whose row counts do not fit: the end.
  EXPECT_EQ(restore_agenda(), 0);
  AgendaBlock bad;
  bad.item = 5;
  bad.row_counts[2] = 300;
  push_search_stream3(&bad, static_cast<int32_t>(sizeof bad));
  EXPECT_EQ(restore_agenda(), 0);
}

// ---- After a rewrite ------------------------------------------------------------------

class AppliedMatchesTest : public rewrite_test::RewriteFixture {
 protected:
  // R(A(B C) D): a match on A whose output is A' (element 0) over B
  // (element 1) and a copy of C, and a match on D whose output is D'.
  void rewrite_two(int32_t first_code) {
    load_forest({{"R", {{"A", {{"B"}, {"C"}}}, {"D"}}}});
    operands_ = {0, first_code, 0};
    const RewriteOutputRecord a_program[] = {
        {OUT_SECTION, 0, -1, -1, 0}, {OUT_MAKE_NODE, 0, 0, -1, 0}, {0, 1, 1, -1, 0},
        {OUT_CLOSE, 0, -1, -1, 0},   {OUT_STRETCH, 0, 2, -1, 0},  {OUT_CLOSE, 0, -1, -1, 0}};
    const RewriteOutputRecord d_program[] = {{OUT_SECTION, 0, -1, -1, 0}, {OUT_MAKE_NODE, 0, 0, -1, 0},
                                             {OUT_CLOSE, 0, -1, -1, 0}};
    item_a_ = add_rule({std::begin(a_program), std::end(a_program)}, 0, 1);
    item_d_ = add_rule({std::begin(d_program), std::end(d_program)}, 0, 1);
    push_end_marker();
    // Spans are opening and closing positions in tree 0: R opens at 1, A is 2 to 7, B 3 to 4, C 5
    // to 6 and D 8 to 9.
    push_match(item_a_, {{0, {{2, 7}, {3, 4}, {5, 6}}}}, {node_at(0, 2), node_at(0, 3), node_at(0, 5)});
    push_match(item_d_, {{0, {{8, 9}}}}, {node_at(0, 8)});
    rewrite();
  }
  int32_t item_a_ = 0, item_d_ = 0;
};

TEST_F(AppliedMatchesTest, BlocksComeBackNewestFirstDownToTheEmptyBlock) {
  rewrite_two(1);
  ASSERT_EQ(restore_agenda(), item_d_);
  EXPECT_EQ(agenda.block.row_counts[0], 1);
  EXPECT_EQ(agenda.rows[0][0], 0);
  const int32_t mark_d = agenda.block.mark;
  ASSERT_EQ(restore_agenda(), item_a_);
  EXPECT_EQ(agenda.block.operand_program, 1);
  // Elements 0 and 1 have rows; the copied C has none.
  EXPECT_EQ(agenda.block.row_counts[0], 2);
  EXPECT_EQ(agenda.rows[0][0], 0);
  EXPECT_EQ(agenda.rows[0][1], 1);
  const int32_t mark_a = agenda.block.mark;
  EXPECT_NE(mark_a, mark_d);
  EXPECT_EQ(restore_agenda(), 0);
  int32_t cursor = -1;
  get_search_stream_cursor(kSearchStackKind3, &cursor);
  EXPECT_EQ(cursor, 0);
  // Each match's output starts with a marker cell carrying its mark.
  EXPECT_EQ(output(0), "R(M>A'(B C) M>D')");
  // The output begins at the span's free position with R, so the marker is one further on.
  EXPECT_EQ(get_node_record(node_at(0, spans_[0].free + 1))->number, mark_a);
}

TEST_F(AppliedMatchesTest, NoMarkerForAProgramThatEndsAtOnce) {
  rewrite_two(0);
  EXPECT_EQ(output(0), "R(A'(B C) D')");
}

TEST_F(AppliedMatchesTest, DiscardingDropsTheCycleBlocksAndKeepsWhatLiesBelow) {
  agenda.block = AgendaBlock{};
  agenda.block.item = 77;
  save_agenda();
  rewrite_two(1);
  // Static, so that the lambda can reach it without a capture; it outlives the test body and is
  // therefore cleared first.
  static std::vector<int32_t> dropped;
  dropped.clear();
  discard_agenda_blocks([] { dropped.push_back(agenda.block.item); });
  EXPECT_EQ(dropped, (std::vector<int32_t>{item_d_, item_a_}));
  EXPECT_EQ(restore_agenda(), 77);
}

}  // namespace
}  // namespace korv
