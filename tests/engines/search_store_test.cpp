/*
 * Exercises the paged store behind the tree grammar search: its byte stacks, the stream of search
 * nodes, the group savers, the condition cache bytes, agenda records and the behaviour when memory
 * runs out. The fixture starts each test on a freshly initialised store and drops it afterwards,
 * because all calls work on the globals search_store and search_state. Node tests must open a
 * stream first, then save nodes in ascending number and load them through the seek functions into
 * search_state.loaded. The helpers lists_for, save and expect_loaded share one numbering scheme,
 * so that a node's expected content can be recomputed from its number alone.
 */
#include "engines/tree_grammar/search_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/app_file.h"
#include "runtime/memory.h"

namespace korv {
namespace {

// Bytes follow (i * 31 + seed * 7 + 1) % 251. The period 251 does not divide the page size 4096,
// so the same offset on neighbouring pages holds different values and a mixed-up page shows. Seed
// 0 starts 1, 32, 63.
std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + static_cast<size_t>(seed) * 7 + 1) % 251);
  return v;
}

class SearchStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_store();
    // The store must be reset before it is initialised, so that nothing from an earlier test is
    // released or reused; 1 is the success result.
    ASSERT_EQ(init_search_store(), 1);
  }
  void TearDown() override { reset_search_store(); }

  static int32_t cursor(int16_t kind) {
    // The start value -7 is no valid cursor, so a getter that leaves its output unwritten cannot
    // pass for one that reports 0.
    int32_t c = -7;
    get_search_stream_cursor(kind, &c);
    return c;
  }
};

using PushFn = void (*)(const void*, int32_t);
using PopFn = void (*)(void*, int32_t);
struct StackCase {
  int16_t kind;
  PushFn push;
  PopFn pop;
};
// Kinds 0 to 3 and 20 are the byte stacks. The other kinds used here, the agenda cursor and the
// node streams from 4 on, have no push and pop pair.
const StackCase kStackCases[] = {
    {0, push_search_stream0, pop_search_stream0},   {1, push_search_stream1, pop_search_stream1},
    {2, push_search_stream2, pop_search_stream2},   {3, push_search_stream3, pop_search_stream3},
    {20, push_search_stream20, pop_search_stream20},
};

// Pushes that straddle page boundaries, and a block longer than the pages
// the stack has slots for, pop back byte for byte in reverse order.
TEST_F(SearchStoreTest, EveryStackPopsBackWhatCrossedPageBoundaries) {
  for (const StackCase& c : kStackCases) {
    SCOPED_TRACE(c.kind);
    // The lead fills bytes 0-4089, so 6 bytes of the 20-byte straddle end page 0 and 14 begin page
    // 1. The big block adds 36869 bytes, more than nine pages, and brings the cursor to 40979.
    const auto lead = pattern(4090, c.kind);
    const auto straddle = pattern(20, c.kind + 1);
    const auto big = pattern(9 * 4096 + 5, c.kind + 2);
    c.push(lead.data(), static_cast<int32_t>(lead.size()));
    c.push(straddle.data(), static_cast<int32_t>(straddle.size()));
    c.push(big.data(), static_cast<int32_t>(big.size()));
    EXPECT_EQ(cursor(c.kind), static_cast<int32_t>(lead.size() + straddle.size() + big.size()));

    std::vector<uint8_t> back(big.size());
    // Pops take the address just past the destination, hence data() + size(); passing the start of
    // the buffer would write in front of it.
    c.pop(back.data() + back.size(), static_cast<int32_t>(back.size()));
    EXPECT_EQ(back, big);
    back.assign(straddle.size(), 0);
    c.pop(back.data() + back.size(), static_cast<int32_t>(back.size()));
    EXPECT_EQ(back, straddle);
    // A pop fills the bytes that end at the given address.
    std::vector<uint8_t> wide(lead.size() + 3, 0xEE);
    c.pop(wide.data() + lead.size(), static_cast<int32_t>(lead.size()));
    EXPECT_TRUE(std::equal(lead.begin(), lead.end(), wide.begin()));
    EXPECT_EQ(wide[lead.size()], 0xEE);
    EXPECT_EQ(cursor(c.kind), 0);
  }
}

TEST_F(SearchStoreTest, StacksAreIndependent) {
  // All stacks are filled before any is popped, so a word written to a page shared with another
  // stack would come back with the wrong kind added to 1000.
  for (const StackCase& c : kStackCases) {
    const int32_t word = 1000 + c.kind;
    c.push(&word, 4);
  }
  for (const StackCase& c : kStackCases) {
    int32_t word = 0;
    c.pop(&word + 1, 4);
    EXPECT_EQ(word, 1000 + c.kind);
  }
}

TEST_F(SearchStoreTest, PopPastTheFillGivesZerosBelowAndStopsAtZero) {
  const uint8_t bytes[3] = {7, 8, 9};
  push_search_stream2(bytes, 3);
  uint8_t out[6];
  std::memset(out, 0xAA, sizeof out);
  // Five bytes are asked for and three are held: they land at the top end, out[2] to out[4], while
  // out[0] and out[1] become zero. out[5] lies past the given end and keeps 0xAA.
  pop_search_stream2(out + 5, 5);
  const uint8_t expected[6] = {0, 0, 7, 8, 9, 0xAA};
  EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
  EXPECT_EQ(cursor(2), 0);
  pop_search_stream2(out + 5, 5);
  EXPECT_EQ(cursor(2), 0);
}

TEST_F(SearchStoreTest, CursorKinds) {
  set_search_stream_cursor(3, 40);
  set_search_stream_cursor(20, 12);
  set_search_stream_cursor(kAgendaCursorKind, 9);
  // A negative cursor is stored as 0.
  set_search_stream_cursor(1, -5);
  EXPECT_EQ(cursor(3), 40);
  EXPECT_EQ(cursor(20), 12);
  EXPECT_EQ(cursor(kAgendaCursorKind), 9);
  EXPECT_EQ(cursor(1), 0);

  int16_t kind = 0;
  open_search_node_stream(2, &kind);
  // The node stream of tree t has kind 4 + t, so tree 2 gives 6. Its cursor opens at 2 because
  // node 1 is the empty first node.
  EXPECT_EQ(kind, 6);
  EXPECT_EQ(cursor(6), 2);
  set_search_stream_cursor(6, 30);
  EXPECT_EQ(cursor(6), 30);
  // Another stream kind, or a kind outside the store, is neither set nor read.
  for (int16_t other : {int16_t{4}, int16_t{7}, int16_t{21}, int16_t{-2}}) {
    set_search_stream_cursor(other, 77);
    EXPECT_EQ(cursor(other), 0) << other;
  }
  EXPECT_EQ(cursor(6), 30);
  EXPECT_EQ(cursor(3), 40);
}

// ---- Search nodes -------------------------------------------------------------------

struct NodeLists {
  std::vector<int32_t> lists[kSearchNodeLists];
};

NodeLists lists_for(int32_t n) {
  NodeLists l;
  // List k of node n is empty when n + k is divisible by 3. Node 2 has 10 words in list 0 (2000 to
  // 2009) and none in list 1; node 50 has 28 + 1100 = 1128 words in list 0, which is 4512 bytes
  // and thus more than a page.
  for (int k = 0; k < kSearchNodeLists; ++k) {
    // Some lists empty, some long enough to cross a stack-20 page.
    const int32_t count = (n + k) % 3 == 0 ? 0 : (n * 5 + k) % 37 + (n % 50 == 0 ? 1100 : 0);
    for (int32_t i = 0; i < count; ++i) l.lists[k].push_back(n * 1000 + k * 100 + i);
  }
  return l;
}

// Saves one node and returns the number it was given. A negative value marks a closing, which here
// also gets an inner link to the previous node. The content only points into l, so l has to live
// until the save returns.
int32_t save(const NodeLists& l, int32_t value, int32_t position, int32_t previous) {
  SearchNodeContent c;
  for (int k = 0; k < kSearchNodeLists; ++k) {
    c.lists[k] = l.lists[k].empty() ? nullptr : l.lists[k].data();
    c.counts[k] = static_cast<int32_t>(l.lists[k].size());
  }
  c.record.value = value;
  c.record.position = position;
  c.record.previous = previous;
  c.record.inner_link = value < 0 ? previous : 0;
  c.record.marks[0] = 99;  // never taken from the caller
  return save_recogniser_node(c);
}

// Holds only for nodes saved by the scheme of the tests: value -1 for every fourth number and
// otherwise 3n, position n + 10, previous n - 1, and the lists of lists_for(n).
void expect_loaded(int32_t n) {
  const LoadedSearchNode& node = search_state.loaded;
  ASSERT_EQ(node.number, n);
  EXPECT_EQ(node.record.value, n % 4 == 0 ? -1 : n * 3);
  EXPECT_EQ(node.record.position, n + 10);
  EXPECT_EQ(node.record.previous, n - 1);
  EXPECT_EQ(node.record.own_plus_one, n + 1);
  // The caller passed 99, yet a saved node starts with its mark at 0.
  EXPECT_EQ(node.record.marks[0], 0);
  const NodeLists l = lists_for(n);
  for (int k = 0; k < kSearchNodeLists; ++k) {
    // Two spare words of capacity let a list that comes back too long show up as a mismatch
    // instead of being cut to the expected length.
    std::vector<int32_t> got(l.lists[k].size() + 2);
    got.resize(static_cast<size_t>(
        copy_search_node_list(static_cast<SearchNodeList>(k), got.data(), static_cast<int32_t>(got.size()))));
    EXPECT_EQ(got, l.lists[k]) << "node " << n << " list " << k;
  }
}

// Enough nodes to cross pages of the stream (1024 words) and of stack 20,
// read back in any order.
TEST_F(SearchStoreTest, SearchNodesLoadBackAcrossStreamAndStackPages) {
  int16_t kind = 0;
  open_search_node_stream(0, &kind);
  EXPECT_EQ(kind, 4);
  // The stream word of the empty node is 64 above the fill that stack 20 had at opening, which is
  // 0 here.
  EXPECT_EQ(get_search_node_word(1), 64);
  // At 1024 words to a page, 2100 nodes reach the stream's third page.
  constexpr int32_t kLast = 2100;
  for (int32_t n = 2; n <= kLast; ++n) {
    ASSERT_EQ(save(lists_for(n), n % 4 == 0 ? -1 : n * 3, n + 10, n - 1), n);
  }
  EXPECT_EQ(cursor(4), kLast + 1);
  EXPECT_GT(cursor(20), 3 * kSearchStorePageBytes);
  // 1023 to 1025 surround a stream page boundary, while 50, 1500 and 2100 carry the lists longer
  // than a page. The jumps back and forth force pages to be fetched again.
  for (int32_t n : {kLast, 2, 1023, 1024, 1025, 50, 1500}) {
    // Seeking sets the cursor to n + 1 and loads the node just below it, so node n is reached
    // through n + 1.
    ASSERT_EQ(seek_search_node(n + 1), 1);
    EXPECT_EQ(cursor(4), n + 1);
    expect_loaded(n);
  }
  // Walking back through `previous`.
  ASSERT_EQ(seek_search_node(1026), 1);
  // Node 1025 is loaded at this point; the call follows its previous link to 1024 and leaves the
  // stream cursor at 1026.
  ASSERT_EQ(restore_search_node_groups(), 1);
  expect_loaded(1024);
  EXPECT_EQ(cursor(4), 1026);
  // The empty first node loads with nothing in it.
  ASSERT_EQ(load_search_node(1), 1);
  for (int k = 0; k < kSearchNodeLists; ++k) EXPECT_EQ(search_state.loaded.header.counts[k], 0);
  EXPECT_EQ(search_state.loaded.record.value, 0);
}

TEST_F(SearchStoreTest, NodesThatWereNeverSavedDoNotLoad) {
  int16_t kind = 0;
  open_search_node_stream(0, &kind);
  save(lists_for(2), 6, 12, 1);
  // Seek loads the node below its argument, so these ask for nodes -1, 0, 3, 99 and -4. The
  // arguments 2 and 3 are left out because nodes 1 and 2 do exist. A failed seek also leaves no
  // node loaded.
  for (int32_t n : {0, 1, 4, 100, -3}) {
    EXPECT_EQ(seek_search_node(n), 0) << n;
    EXPECT_EQ(search_state.loaded.number, 0);
  }
  // A stream word that points past what stack 20 holds is refused.
  put_search_node_word(3, cursor(20) + 64);
  EXPECT_EQ(load_search_node(3), 0);
  // A stack cut back below a node's record (a later cycle) hides it.
  set_search_stream_cursor(20, 64);
  EXPECT_EQ(load_search_node(2), 0);
}

TEST_F(SearchStoreTest, StreamsOfTwoTreesShareStack20) {
  int16_t kind = 0;
  open_search_node_stream(0, &kind);
  for (int32_t n = 2; n <= 5; ++n) save(lists_for(n), n % 4 == 0 ? -1 : n * 3, n + 10, n - 1);
  const int32_t after_tree0 = cursor(20);
  open_search_node_stream(1, &kind);
  EXPECT_EQ(kind, 5);
  // Tree 1 continues on top of tree 0's records, so its empty node lies 64 above the old fill
  // rather than at 64.
  EXPECT_EQ(get_search_node_word(1), after_tree0 + 64);
  for (int32_t n = 2; n <= 3; ++n) save(lists_for(n + 100), n * 3, n + 10, n - 1);
  // Returns to tree 0 with cursor 6 without opening it, which would restart stack 20 and lose the
  // nodes of both trees.
  reset_search_stream(0, 6);
  ASSERT_EQ(seek_search_node(6), 1);
  expect_loaded(5);
  // Opening tree 0 again starts a new cycle: stack 20 from 0.
  open_search_node_stream(0, &kind);
  EXPECT_EQ(get_search_node_word(1), 64);
  EXPECT_EQ(load_search_node(5), 0);
}

TEST_F(SearchStoreTest, MarksAndWalkCounters) {
  int16_t kind = 0;
  open_search_node_stream(0, &kind);
  for (int32_t n = 2; n <= 4; ++n) save(lists_for(n), n % 4 == 0 ? -1 : n * 3, n + 10, n - 1);
  ASSERT_EQ(seek_search_node(4), 1);  // node 3 loaded
  // Marking the loaded node 3 must change the copy in search_state.loaded as well. Marking node 2
  // afterwards touches only its stored record, so the loaded mark stays 2.
  restore_recogniser_node(3, 2, 17);
  restore_recogniser_node(2, 1, 17);
  EXPECT_EQ(search_state.loaded.record.marks[0], 2);
  ASSERT_EQ(load_search_node(2), 1);
  EXPECT_EQ(search_state.loaded.record.marks[0], 1);
  EXPECT_EQ(search_state.loaded.record.marks[1], 17);
  EXPECT_EQ(search_state.loaded.record.value, 6);  // the rest of the record is kept
  EXPECT_EQ(search_node_list_word(NODE_STATES, 0), lists_for(2).lists[NODE_STATES][0]);

  // The counters lie on stack 3 and come back last in, first out. Unlike seek_search_node, the
  // call that pops one loads the node with exactly that number.
  push_search_node_counter(4);
  push_search_node_counter(2);
  int32_t n = 0;
  EXPECT_EQ(seek_next_search_node(&n), 1);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(search_state.loaded.number, 2);
  EXPECT_EQ(seek_next_search_node(&n), 1);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(cursor(3), 0);
  EXPECT_EQ(seek_next_search_node(&n), 0);  // empty stack
  EXPECT_EQ(n, 0);
}

TEST_F(SearchStoreTest, SearchNodeListMembership) {
  int16_t kind = 0;
  open_search_node_stream(0, &kind);
  const NodeLists l = lists_for(7);
  save(l, 21, 17, 1);
  ASSERT_EQ(seek_search_node(3), 1);
  for (int k = 0; k < kSearchNodeLists; ++k) {
    const auto list = static_cast<SearchNodeList>(k);
    for (int32_t v : l.lists[k]) EXPECT_TRUE(search_node_list_contains(list, v));
    EXPECT_FALSE(search_node_list_contains(list, -1));
    // Reading one word past the end of a list gives 0 instead of the first word of the list that
    // follows.
    EXPECT_EQ(search_node_list_word(list, static_cast<int32_t>(l.lists[k].size())), 0);
  }
}

// ---- Group savers -------------------------------------------------------------------

struct Block {
  // Five words and a half word normally leave two padding bytes behind the tail. Savers copy the
  // block by its byte size, so memcmp over the whole struct can be used to compare it.
  int32_t words[5];
  int16_t tail;
};

TEST_F(SearchStoreTest, SearchStatesNestAndEmptyListsStayEmpty) {
  const std::vector<int32_t> candidates = {4, 5, 6}, tested = {9, 8};
  const Block outer{{1, 2, 3, 4, 5}, 6};
  save_search_state(candidates.data(), 3, nullptr, 0, tested.data(), 2, &outer, sizeof outer);
  const Block inner{{7, 7, 7, 7, 7}, 7};
  const std::vector<int32_t> one = {42};
  // A null list with a negative count is saved as an empty one and must be restored with count 0.
  save_search_state(nullptr, 0, one.data(), 1, nullptr, -3, &inner, sizeof inner);

  int32_t c[8], t[8], d[8], nc = -1, nt = -1, nd = -1;
  Block b{};
  restore_search_state(c, &nc, t, &nt, d, &nd, 8, &b, sizeof b);
  EXPECT_EQ(std::memcmp(&b, &inner, sizeof b), 0);
  EXPECT_EQ(nc, 0);
  ASSERT_EQ(nt, 1);
  EXPECT_EQ(t[0], 42);
  EXPECT_EQ(nd, 0);
  // The second restore has to find the outer state intact, which works only if the first popped
  // exactly as many bytes as the inner save pushed.
  restore_search_state(c, &nc, t, &nt, d, &nd, 8, &b, sizeof b);
  EXPECT_EQ(std::memcmp(&b, &outer, sizeof b), 0);
  EXPECT_EQ(std::vector<int32_t>(c, c + nc), candidates);
  EXPECT_EQ(nt, 0);
  EXPECT_EQ(std::vector<int32_t>(d, d + nd), tested);
  EXPECT_EQ(cursor(0), 0);
}

TEST_F(SearchStoreTest, ARestoredListIsCutToItsCapacity) {
  const std::vector<int32_t> rows = {1, 2, 3, 4, 5};
  const int32_t below = 77;
  // This word lies below the agenda on stack 3. The restore delivers three of five rows but has to
  // pop all five, otherwise the last pop would return a row instead of 77.
  push_search_stream3(&below, 4);
  const Block block{{9, 9, 9, 9, 9}, 1};
  save_agenda(rows.data(), 5, &block, sizeof block);
  int32_t got[3] = {}, n = 0;
  Block b{};
  restore_agenda(got, &n, 3, &b, sizeof b);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::vector<int32_t>(got, got + 3), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(b.tail, 1);
  int32_t word = 0;
  pop_search_stream3(&word + 1, 4);
  EXPECT_EQ(word, 77);  // exactly the agenda was popped
}

TEST_F(SearchStoreTest, RecogniserStatesCarryTheSearchNodeLinks) {
  const Block info{{3, 1, 4, 1, 5}, 9};
  search_state.node_links[0] = 12;
  search_state.node_links[1] = 34;
  save_recogniser_state(&info, sizeof info);
  // The links are wiped between save and restore, so the values 12 and 34 can only come from the
  // stack.
  search_state.node_links[0] = search_state.node_links[1] = 0;
  Block b{};
  restore_recogniser_state(&b, sizeof b);
  EXPECT_EQ(std::memcmp(&b, &info, sizeof b), 0);
  EXPECT_EQ(search_state.node_links[0], 12);
  EXPECT_EQ(search_state.node_links[1], 34);
  EXPECT_EQ(cursor(1), 0);
}

// ---- Condition cache, agenda records, the store's blocks -----------------------------

TEST_F(SearchStoreTest, ConditionCacheBytesKeepTheirValuesOnMorePagesThanSlots) {
  constexpr int kPages = 30;
  // Each page gets p + 1 in its last byte and p + 100 in its first. The ranges 1-30 and 100-129 do
  // not overlap, so neither a swapped page nor a swapped offset goes unnoticed when reading
  // backwards.
  for (int p = 0; p < kPages; ++p) {
    EXPECT_EQ(*condition_cache_byte(int64_t{p} * 4096 + 4095), 0);
    *condition_cache_byte(int64_t{p} * 4096 + 4095) = static_cast<uint8_t>(p + 1);
    *condition_cache_byte(int64_t{p} * 4096) = static_cast<uint8_t>(p + 100);
  }
  for (int p = kPages - 1; p >= 0; --p) {
    EXPECT_EQ(*condition_cache_byte(int64_t{p} * 4096 + 4095), p + 1);
    EXPECT_EQ(*condition_cache_byte(int64_t{p} * 4096), p + 100);
  }
  *condition_cache_byte(-1) = 5;
  // An offset outside the matrix still yields an address that can be written, but the 5 does not
  // persist and the next access reads 0.
  EXPECT_EQ(*condition_cache_byte(-1), 0);
  EXPECT_EQ(*condition_cache_byte(int64_t{INT32_MAX} * 4096 * 2), 0);
  // The matrix is not on any stack's pages.
  int32_t word = 0;
  read_search_stack(20, 0, 4, &word);
  EXPECT_EQ(word, 0);
}

TEST_F(SearchStoreTest, AgendaCandidatesFillPagesOfStack20WithoutStraddling) {
  // A page holds 31 records of 132 bytes, 4092 in all, and its last 4 bytes stay unused. The 64
  // records therefore take pages 0 and 1 and the first two places of page 2.
  for (int32_t i = 0; i < 64; ++i) std::memset(agenda_candidate_address(i), i + 1, kAgendaCandidateBytes);
  for (int32_t i = 0; i < 64; ++i) {
    const uint8_t* r = agenda_candidate_address(i);
    EXPECT_EQ(r[0], i + 1);
    EXPECT_EQ(r[kAgendaCandidateBytes - 1], i + 1);
  }
  // Record 31 starts page 1, which stack 20 reaches at byte 4096.
  uint8_t b = 0;
  read_search_stack(20, 4096, 1, &b);
  EXPECT_EQ(b, 32);
  read_search_stack(20, 30 * 132, 1, &b);
  EXPECT_EQ(b, 31);
}

TEST_F(SearchStoreTest, InitAndFreeReleaseEveryBlock) {
  const auto bytes = pattern(5 * 4096, 3);
  push_search_stream0(bytes.data(), static_cast<int32_t>(bytes.size()));
  *condition_cache_byte(9000) = 1;
  // The stack data takes five pages and the cache byte a sixth.
  EXPECT_GT(paged_store_chain_length(search_store), 6);
  ASSERT_EQ(init_search_store(), 1);
  EXPECT_EQ(paged_store_chain_length(search_store), 0);
  EXPECT_EQ(cursor(0), 0);
  EXPECT_EQ(*condition_cache_byte(9000), 0);
  push_search_stream1(bytes.data(), 10);
  free_search_store_blocks();
  EXPECT_EQ(paged_store_chain_length(search_store), 0);
  EXPECT_EQ(search_store.directory, nullptr);
}

// ---- Exhausted memory -------------------------------------------------------------------

// A message table in which message n reads "M<n>\n".
void install_messages() {
  // The message table keeps raw pointers, so the vectors are static to outlive this call. Pointers
  // are collected only after the last text is added, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  static std::vector<std::string> texts;
  static std::vector<const char*> pointers;
  static std::vector<int32_t> lengths;
  texts.clear();
  for (int n = 0; n < 200; ++n) texts.push_back("M" + std::to_string(n) + "\n");
  pointers.clear();
  lengths.clear();
  for (const std::string& t : texts) {
    pointers.push_back(t.c_str());
    lengths.push_back(static_cast<int32_t>(t.size()));
  }
  tables.message_char_width = 1;
  tables.message_table.count = static_cast<int32_t>(texts.size());
  tables.message_table.texts = pointers.data();
  tables.message_table.lengths = lengths.data();
}

using SearchStoreDeathTest = SearchStoreTest;

// Each statement runs in a child process, so the failing allocator and the message table never
// reach the other tests. The exit(0) is reached only if the store call returns, and then the
// expected code 255 is missed. In the last case the cursor stands at INT32_MAX - 2, so four more
// bytes would pass the int32 limit by two.
TEST_F(SearchStoreDeathTest, ExhaustedMemoryPrintsMessage184AndEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_messages();
        set_allocation_failure(1);
        const int32_t word = 1;
        push_search_stream1(&word, 4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M184");
  EXPECT_EXIT(
      {
        install_messages();
        set_allocation_failure(1);
        init_search_store();
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M184");
  // A stack cannot grow past int32 offsets.
  EXPECT_EXIT(
      {
        install_messages();
        set_search_stream_cursor(3, INT32_MAX - 2);
        const int32_t word = 1;
        push_search_stream3(&word, 4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M184");
}

}  // namespace
}  // namespace korv
