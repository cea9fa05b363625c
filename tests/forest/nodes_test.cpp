#include "forest/nodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "forest/key_table.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/dictionary_fixture.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/app_builder.h"

namespace korv {
namespace {

// A node takes kAttributes + 1 = 4 consecutive records, so nodes made one after another are 4
// apart. The expected numbers below rest on this.
constexpr int16_t kAttributes = 3;
constexpr int32_t kMaxText = 64;  // four chunks per fixed-slot string
// Working-area bases: fixed slots below them, the forest above.
constexpr int32_t kNodeBase = kNodeRecordsPerPage;
constexpr int32_t kSetBase = kTreeSetsPerPage;
constexpr int32_t kChunkBase = kStringChunksPerPage;

class NodesTest : public ::testing::Test {
 protected:
  // The store, the key table, tables and run are globals that outlive a test, so they are reset
  // here as well as in TearDown. Setting the marks also sets the tops, which makes kNodeBase the
  // number of the first node a test creates.
  void SetUp() override {
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tables.max_text_length = kMaxText;
    run.step = StepValues{};
    run.step.attribute_count = kAttributes;
    work_text.assign(4 * kMaxText, '\0');
    run.buffers.work_text = work_text.data();
    tree_state.node_area_base = kNodeBase;
    tree_state.set_area_base = kSetBase;
    tree_state.chunk_area_base = kChunkBase;
    ASSERT_EQ(init_tree_store(), 1);
    set_tree_store_marks(kNodeBase, kSetBase, kChunkBase, 0);
  }
  void TearDown() override {
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    tables.text_is_unicode = 0;
    tables.max_text_length = 0;
    run.step = StepValues{};
    // The buffer belongs to the fixture object, which is destroyed after each test, so the global
    // pointer must not outlive it.
    run.buffers.work_text = nullptr;
  }

  // Row 0 and reference 0 name neither a template row nor a record, so make_node takes fresh
  // records at node_top. The reference is a local because these callers need just the new number.
  static int32_t new_node() {
    int32_t reference = 0, out = 0;
    make_node(&out, 0, &reference);
    return out;
  }
  // Starts a generation at the current tops.
  static void next_generation() {
    // The tops stay where they are; only the marks move up to them. From then on every existing
    // node, set and string counts as older, so make_node creates a version of an existing node and
    // a write copies its value first.
    int32_t n, s, c, k;
    get_tree_store_tops(&n, &s, &c, &k);
    set_tree_store_marks(n, s, c, k);
  }
  // The writer goes to the newest version of the node it is given, while word() reads exactly the
  // node given. After a version exists, put_word(old, ...) followed by word(old, ...) therefore
  // still shows the old value.
  static void put_word(int32_t node, int16_t a, uint32_t v) { get_node_attr_set_for_write(node, a)->words[0] = v; }
  static uint32_t word(int32_t node, int16_t a) { return get_node_attr_set(node, a)->words[0]; }
  static void put_text(int32_t node, int16_t a, const std::string& s) {
    write_node_attr_text(node, a, static_cast<int>(s.size()), s.data());
  }
  // The buffer holds four times the 64 bytes a read may deliver. A negative length is taken as
  // empty, since casting it to size_t would ask for an enormous string.
  static std::string text(int32_t node, int16_t a) {
    std::vector<char> out(4 * kMaxText, '#');
    int length = -1;
    read_node_attr_text(node, a, &length, out.data());
    return std::string(out.data(), static_cast<size_t>(length > 0 ? length : 0));
  }
  // Starting at -1 tells a call that left the length unwritten from one that reported an empty
  // text.
  static int text_length(int32_t node, int16_t a) {
    int length = -1;
    get_node_attr_text_length(node, a, &length);
    return length;
  }
  // The header record comes first, so attribute a is at node + 1 + a: for node 341, attribute 2 is
  // record 344 and the next node starts at 345. The cell is returned by value and keeps its old
  // references when a later write changes the record.
  static AttributeCell cell(int32_t node, int16_t a) { return *get_attribute_cell(node + 1 + a); }

  std::vector<char> work_text;
};

TEST_F(NodesTest, ReferencesThatNameNoRecordMakeAnEmptyNodeAtTheTop) {
  // Garbage in the records to be taken shows that every one is cleared.
  for (int32_t r = kNodeBase; r < kNodeBase + 4 * (kAttributes + 1); ++r) put_node_record(r, 7, 7, 7);
  struct Case {
    int32_t reference;
    int16_t row;
  };
  // A negative row or reference (no template, the scratch row, a fresh
  // binding) must not be read as a template row or a record.
  const Case cases[] = {{0, 0}, {0, -1}, {-1, 0}, {-5, -3}};
  // Each case takes 4 records, so the four cases use up exactly the 16 records filled with 7s
  // above.
  for (const Case& c : cases) {
    SCOPED_TRACE("reference " + std::to_string(c.reference) + " row " + std::to_string(c.row));
    const int32_t top = node_state.node_top;
    int32_t reference = c.reference, out = -99;
    make_node(&out, c.row, &reference);
    EXPECT_EQ(out, top);
    EXPECT_EQ(node_state.node_top, top + kAttributes + 1);
    // Equal values mean that no scratch row is left beyond the new node.
    EXPECT_EQ(node_state.scratch_row_end, node_state.node_top);
    const NodeRecord r = *get_node_record(out);
    EXPECT_EQ(r.number, 0);
    EXPECT_EQ(r.condition_row, 0);
    EXPECT_EQ(r.next_version, 0);
    for (int16_t a = 0; a < kAttributes; ++a) {
      const AttributeCell k = cell(out, a);
      EXPECT_EQ(k.set_ref, 0);
      EXPECT_EQ(k.chunk_ref, 0);
      EXPECT_EQ(k.length, 0);
    }
  }
}

// Row 2 behaves like row 0 here. A node of an older generation gets a new version and the caller's
// reference stays on the old record; the copy into a fixed slot is made only for a node that is
// already current.
TEST_F(NodesTest, NodeOfAnOlderGenerationGetsALinkedVersionSharingItsValues) {
  for (int16_t row : {int16_t{0}, int16_t{2}}) {
    SCOPED_TRACE("row " + std::to_string(row));
    const int32_t old = new_node();
    put_word(old, 0, 0x11);
    put_text(old, 1, "shared text");
    // A version must carry over the condition row of the record it replaces, unlike next_version,
    // which starts at 0 in the new record.
    get_node_record(old)->condition_row = 7;
    next_generation();

    const int32_t top = node_state.node_top;
    const int32_t sets = node_state.set_top, chunks = node_state.chunk_top;
    int32_t reference = old, out = 0;
    make_node(&out, row, &reference);
    EXPECT_EQ(out, top);
    EXPECT_EQ(reference, old);
    EXPECT_EQ(get_node_record(old)->next_version, out);
    EXPECT_EQ(get_node_record(out)->condition_row, 7);
    EXPECT_EQ(get_node_record(out)->next_version, 0);
    EXPECT_EQ(node_state.node_top, top + kAttributes + 1);
    // The version shares sets and strings: nothing else is allocated.
    EXPECT_EQ(node_state.set_top, sets);
    EXPECT_EQ(node_state.chunk_top, chunks);
    EXPECT_EQ(cell(out, 0).set_ref, cell(old, 0).set_ref);
    EXPECT_EQ(word(out, 0), 0x11u);
    EXPECT_EQ(text(out, 1), "shared text");
    EXPECT_EQ(text_length(out, 2), 0);

    // A second make_node through the old record reaches the same version.
    int32_t again = 0;
    reference = old;
    make_node(&again, 0, &reference);
    EXPECT_EQ(again, out);
    EXPECT_EQ(node_state.node_top, top + kAttributes + 1);
  }
}

// The node lies at or above the mark, so it is already this generation's own. A second version
// would waste records and add a link for nothing.
TEST_F(NodesTest, NodeOfTheCurrentGenerationIsReusedWithoutAllocating) {
  const int32_t n = new_node();
  put_word(n, 0, 5);
  const int32_t top = node_state.node_top;
  int32_t reference = n, out = 0;
  make_node(&out, 0, &reference);
  EXPECT_EQ(out, n);
  EXPECT_EQ(reference, n);
  EXPECT_EQ(node_state.node_top, top);
  EXPECT_EQ(get_node_record(n)->next_version, 0);
}

TEST_F(NodesTest, PinningCopiesWhatTheGenerationMayChangeIntoTheFixedSlot) {
  const int32_t n = new_node();
  // After next_generation this set and the string below lie under the marks. Writes to them go to
  // a copy, so a snapshot can refer to the same storage without being disturbed.
  put_word(n, 0, 0x10);        // set of the older generation: stays shared
  put_text(n, 1, "old text");  // string of the older generation: stays shared
  next_generation();
  int32_t reference = n, h = 0;
  make_node(&h, 0, &reference);  // the current version
  put_word(h, 2, 0x22);          // private set
  put_text(h, 2, "private");     // private string
  get_node_record(h)->condition_row = 9;

  const int32_t top = node_state.node_top, sets = node_state.set_top, chunks = node_state.chunk_top;
  const int32_t scratch_end = node_state.scratch_row_end;
  constexpr int16_t kRow = 2;
  // Row r owns the records from (kAttributes + 1) * r, here 4 * 2 = 8, well below kNodeBase.
  const int32_t slot = (kAttributes + 1) * kRow;
  reference = h;
  int32_t out = 0;
  make_node(&out, kRow, &reference);
  EXPECT_EQ(out, h);
  EXPECT_EQ(reference, slot);
  // This link lets the slot stand in for the live node: writers follow next_version from the slot
  // to h, while readers stop at the slot and see the snapshot.
  EXPECT_EQ(get_node_record(slot)->next_version, h);
  // Pinning clears the live node's condition row, whereas making a version copies it.
  EXPECT_EQ(get_node_record(h)->condition_row, 0);
  // None of the tops may move, because a pin puts its copies in storage reserved for the slot.
  EXPECT_EQ(node_state.node_top, top);
  EXPECT_EQ(node_state.set_top, sets);
  EXPECT_EQ(node_state.chunk_top, chunks);
  EXPECT_EQ(node_state.scratch_row_end, scratch_end);

  EXPECT_EQ(cell(slot, 0).set_ref, cell(h, 0).set_ref);
  EXPECT_EQ(cell(slot, 1).chunk_ref, cell(h, 1).chunk_ref);
  // Fixed sets are numbered kAttributes * row + attribute + 1, so row 2, attribute 2 has number 3
  // * 2 + 2 + 1 = 9. The string uses the same 9, multiplied by the stride.
  EXPECT_EQ(cell(slot, 2).set_ref, kAttributes * kRow + 3);
  EXPECT_EQ(cell(slot, 2).chunk_ref, fixed_slot_chunk_stride() * (kAttributes * kRow + 3));

  // The live node changes; the slot reads as the snapshot, and writes
  // through the slot reach the live node.
  put_word(h, 0, 0x99);
  // Two mechanisms keep the snapshot apart. Writing attribute 0 gives h a new set, because its old
  // one is shared; attribute 2 is h's own set and changes in place, so only the copy made by the
  // pin preserves 0x22.
  put_word(h, 2, 0x33);
  put_text(h, 1, "NEW");
  put_text(h, 2, "PRIV");
  EXPECT_EQ(word(slot, 0), 0x10u);
  EXPECT_EQ(word(slot, 2), 0x22u);
  EXPECT_EQ(text(slot, 1), "old text");
  EXPECT_EQ(text(slot, 2), "private");
  EXPECT_EQ(text(h, 1), "NEW");
  put_text(slot, 0, "through the slot");
  EXPECT_EQ(text(h, 0), "through the slot");
  // The text went to h alone. The slot's cell had no string when it was pinned and stays that way.
  EXPECT_EQ(text_length(slot, 0), 0);

  // Pinning through the slot gives the live node again and copies nothing.
  out = 0;
  make_node(&out, kRow, &reference);
  EXPECT_EQ(out, h);
  EXPECT_EQ(reference, slot);
  // The live set holds 0x33 by now, so a second copy would have replaced the 0x22.
  EXPECT_EQ(word(slot, 2), 0x22u);
  EXPECT_EQ(node_state.node_top, top);
}

TEST_F(NodesTest, PinnedStringsStayInsideTheirSlot) {
  // Row 2's first string follows row 1's last one directly; a text longer
  // than a work buffer is cut so that it cannot run into it.
  const int32_t a = new_node();
  const int32_t b = new_node();
  put_text(b, 0, "B");
  put_text(a, 2, std::string(100, 'x'));
  int32_t ref_b = b, ref_a = a, out = 0;
  // The order matters: b is pinned into row 2 before a goes into row 1. An overrun from row 1's
  // last string (index 6) would then destroy the "B" at index 7; pinned the other way round, b's
  // own copy would hide the damage.
  make_node(&out, 2, &ref_b);
  make_node(&out, 1, &ref_a);
  EXPECT_EQ(text(ref_b, 0), "B");
  EXPECT_EQ(text(ref_a, 2), std::string(kMaxText, 'x'));
}

TEST_F(NodesTest, PinIntoASlotBeyondTheLowAreaIsNotMade) {
  const int32_t h = new_node();
  put_word(h, 0, 1);
  // The last low record is watched because a slot number clamped to the end of the area would
  // write its link there.
  const uint32_t below = get_node_record(kNodeBase - 1)->next_version;
  int32_t reference = h, out = 0;
  // The slot would start at 4 * 30000 = 120000. The caller still gets the live node, and its
  // reference stays on h, so it can carry on without a snapshot.
  make_node(&out, 30000, &reference);  // far beyond the 341-record low area
  EXPECT_EQ(out, h);
  EXPECT_EQ(reference, h);
  EXPECT_EQ(get_node_record(kNodeBase - 1)->next_version, below);
  EXPECT_EQ(word(h, 0), 1u);
}

TEST_F(NodesTest, SetWritesCopyOnceAcrossTheGenerationBoundary) {
  const int32_t old = new_node();
  put_word(old, 0, 0x0F);
  next_generation();
  int32_t reference = old, n = 0;
  make_node(&n, 0, &reference);

  const int32_t sets = node_state.set_top;
  ValueSet* s = get_node_attr_set_for_write(n, 0);
  EXPECT_EQ(s->words[0], 0x0Fu);  // the copy starts with the old value
  s->words[0] = 0xF0;
  EXPECT_EQ(node_state.set_top, sets + 1);
  // set_top is the last number in use, so the new set is top + 1; chunks follow the same rule.
  // Nodes differ: node_top is itself the number of the next node.
  EXPECT_EQ(cell(n, 0).set_ref, sets + 1);
  EXPECT_EQ(word(old, 0), 0x0Fu);
  put_word(n, 0, 0xAB);  // private now: changed in place
  EXPECT_EQ(node_state.set_top, sets + 1);
  EXPECT_EQ(word(n, 0), 0xABu);
  EXPECT_EQ(word(old, 0), 0x0Fu);

  // A cell without a set gets a fresh empty one.
  const ValueSet* fresh = get_node_attr_set_for_write(n, 1);
  EXPECT_EQ(fresh->words[0], 0u);
  EXPECT_EQ(node_state.set_top, sets + 2);
}

TEST_F(NodesTest, TextWritesNeverChangeAStringOfAnOlderGeneration) {
  const int32_t old = new_node();
  put_text(old, 0, "HELLO WORLD");
  next_generation();
  int32_t reference = old, n = 0;
  make_node(&n, 0, &reference);

  // Shorter than the shared string, which would fit in its chunks.
  const int32_t chunks = node_state.chunk_top;
  // Fitting is not enough for an overwrite. The string must also lie above the string mark, or the
  // older version would change with it.
  put_text(n, 0, "HI");
  EXPECT_EQ(text(old, 0), "HELLO WORLD");
  EXPECT_EQ(text(n, 0), "HI");
  EXPECT_EQ(cell(n, 0).chunk_ref, chunks + 1);
  EXPECT_EQ(node_state.chunk_top, chunks + 1);
  // Private now, and below the scratch strings once another string and
  // node are made: rewritten in place while it fits, moved when it grows.
  put_text(new_node(), 0, "other");
  new_node();
  put_text(n, 0, "HO");
  EXPECT_EQ(node_state.chunk_top, chunks + 2);
  EXPECT_EQ(cell(n, 0).chunk_ref, chunks + 1);
  EXPECT_EQ(text(n, 0), "HO");
  put_text(n, 0, "a longer text of twenty");
  // The 23 bytes need two chunks, and "other" already occupies the chunk right after the old
  // place, so growing there would overwrite it. The abandoned chunk is not given back: the top
  // goes from chunks + 2 to chunks + 4.
  EXPECT_EQ(cell(n, 0).chunk_ref, chunks + 3);
  EXPECT_EQ(node_state.chunk_top, chunks + 4);  // 23 bytes: two chunks
  EXPECT_EQ(text(n, 0), "a longer text of twenty");
  EXPECT_EQ(text(old, 0), "HELLO WORLD");
}

TEST_F(NodesTest, ElementWritesCopyAStringOfAnOlderGenerationFirst) {
  const int32_t old = new_node();
  put_text(old, 0, std::string("\x01\x02\x03\x04", 4));
  next_generation();
  int32_t reference = old, n = 0;
  make_node(&n, 0, &reference);
  reference = n;
  int32_t live = 0;
  make_node(&live, 1, &reference);  // the slot's snapshot shares the string too
  const int32_t slot = reference;
  ASSERT_EQ(cell(slot, 0).chunk_ref, cell(old, 0).chunk_ref);

  const int32_t chunks = node_state.chunk_top;
  const uint16_t v = 0xBBAA;
  // Type 1 is a 16-bit element, so index 1 covers bytes 2 and 3, and 0xBBAA is stored low byte
  // first as AA BB. The old node and the pinned slot share the string, so both must keep 03 04
  // there.
  write_node_attr_element(n, &v, 0, 1, 1);
  EXPECT_EQ(text(n, 0), std::string("\x01\x02\xAA\xBB", 4));
  EXPECT_EQ(text(old, 0), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(text(slot, 0), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(node_state.chunk_top, chunks + 1);
  // The copy is private: the next element write goes in place.
  write_node_attr_element(n, &v, 0, 0, 1);
  EXPECT_EQ(text(n, 0), std::string("\xAA\xBB\xAA\xBB", 4));
  EXPECT_EQ(node_state.chunk_top, chunks + 1);
  // A write that does not fit copies nothing.
  write_node_attr_element(old, &v, 1, 0, 1);
  // Attribute 1 has no text, so there is no room for even a two-byte element. The fit has to be
  // checked before the copy, or a dropped write would still use up chunks.
  EXPECT_EQ(node_state.chunk_top, chunks + 1);
}

TEST_F(NodesTest, EmptyTextWriteAllocatesNothing) {
  const int32_t n = new_node();
  put_text(n, 0, "abc");
  const int32_t chunks = node_state.chunk_top;
  // A negative length counts as empty. The cell's length alone decides what is read, so the old
  // "abc" is gone although no storage changed.
  for (int length : {0, -4}) {
    write_node_attr_text(n, 0, length, "zzz");
    EXPECT_EQ(text_length(n, 0), 0);
    EXPECT_EQ(text(n, 0), "");
    EXPECT_EQ(node_state.chunk_top, chunks);
  }
}

TEST_F(NodesTest, StringsReserveOneChunkPerSixteenBytesPlusOne) {
  struct Case {
    int bytes;
    int32_t chunks;
  };
  // The count is bytes / 16 + 1 in whole numbers: 15 gives 0 + 1 = 1, 16 gives 1 + 1 = 2 and 32
  // gives 2 + 1 = 3. A text that fills its last chunk exactly still reserves another.
  const Case cases[] = {{1, 1}, {15, 1}, {16, 2}, {17, 2}, {32, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new node for each case has no string to rewrite in place, so the top shows the full
    // reservation.
    const int32_t n = new_node();
    const int32_t before = node_state.chunk_top;
    put_text(n, 0, std::string(static_cast<size_t>(c.bytes), 'q'));
    EXPECT_EQ(cell(n, 0).chunk_ref, before + 1);
    EXPECT_EQ(node_state.chunk_top, before + c.chunks);
  }
}

TEST_F(NodesTest, ReadersTakeTheNodeGivenWritersItsNewestVersion) {
  const int32_t old = new_node();
  put_word(old, 0, 1);
  next_generation();
  int32_t reference = old, n = 0;
  make_node(&n, 0, &reference);
  put_word(old, 0, 2);  // through the old number
  put_text(old, 1, "newest");
  EXPECT_EQ(word(old, 0), 1u);
  EXPECT_EQ(word(n, 0), 2u);
  EXPECT_EQ(text(n, 1), "newest");
  EXPECT_EQ(text_length(old, 1), 0);
  const uint16_t v = 0x1234;
  // Element writes change bytes inside an existing text and cannot create one, so four zero bytes
  // are stored first.
  put_text(n, 2, std::string(4, '\0'));
  write_node_attr_element(old, &v, 2, 1, 1);
  uint8_t buffer[4];
  read_node_attr_element(n, buffer, 2, 1, 1);
  EXPECT_EQ(buffer[0], 0x34);
  EXPECT_EQ(buffer[1], 0x12);
}

// Every write of a node's attribute in place hands the node's condition
// row (of its newest version, the one written) to the tree grammar's cache,
// which must forget what conditions gave on the node.
std::vector<int32_t> forgotten_rows;
void record_forgotten_row(int32_t row) { forgotten_rows.push_back(row); }

TEST_F(NodesTest, WritesInPlaceForgetTheNodesConditionRow) {
  const struct {
    const char* what;
    void (*write)(int32_t node);
    std::vector<int32_t> rows;
  } cases[] = {
      {"set", [](int32_t n) { put_word(n, 1, 5); }, {7}},
      {"text", [](int32_t n) { put_text(n, 0, "abc"); }, {7}},
      {"element", [](int32_t n) {
         const int16_t v = 9;
         write_node_attr_element(n, &v, 2, 0, 1);
       }, {7}},
      {"element outside the text", [](int32_t n) {
         const int16_t v = 9;
         write_node_attr_element(n, &v, 2, 40, 1);
       }, {}},
      {"attribute outside the step", [](int32_t n) { put_text(n, kAttributes, "x"); }, {}},
  };
  forget_condition_row = record_forgotten_row;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t old_version = new_node();
    next_generation();
    const int32_t newest = new_node();
    put_node_record(old_version, 0, 3, newest);
    put_node_record(newest, 0, 7, 0);
    put_text(newest, 2, "xy");  // a text for the element writes
    forgotten_rows.clear();
    c.write(old_version);
    EXPECT_EQ(forgotten_rows, c.rows);
  }
  forget_condition_row = nullptr;
}

TEST_F(NodesTest, NodeZeroAndAttributesOutsideTheStepAreAbsent) {
  const int32_t n = new_node();
  const int32_t next = new_node();  // attribute kAttributes of n would be its record
  struct Case {
    int32_t node;
    int16_t attribute;
  };
  // Without a range check these would hit real records: attribute -1 of n is record n itself,
  // attribute 3 of n is n + 4, the header of next, and node -1 with attribute 3 is record 3 in the
  // fixed slots.
  const Case cases[] = {{0, 0}, {n, -1}, {n, kAttributes}, {-1, kAttributes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.node) + "/" + std::to_string(c.attribute));
    const int32_t sets = node_state.set_top, chunks = node_state.chunk_top;
    ValueSet* discard = get_node_attr_set_for_write(c.node, c.attribute);
    EXPECT_EQ(discard, &node_state.tree_discard_set);
    // Absent writes and absent reads use different sets. With a single one, the 0xFF stored here
    // would show up in the next read of an absent attribute.
    discard->words[0] = 0xFF;
    EXPECT_EQ(get_node_attr_set(c.node, c.attribute), &tree_state.tree_empty_set);
    EXPECT_EQ(tree_state.tree_empty_set.words[0], 0u);
    put_text(c.node, c.attribute, "lost");
    EXPECT_EQ(text(c.node, c.attribute), "");
    EXPECT_EQ(text_length(c.node, c.attribute), 0);
    const int32_t v = 7;
    write_node_attr_element(c.node, &v, c.attribute, 0, 2);
    // The ones show that an absent element is delivered as zeros and not just left out.
    uint8_t buffer[4] = {1, 1, 1, 1};
    read_node_attr_element(c.node, buffer, c.attribute, 0, 2);
    EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
    EXPECT_EQ(node_state.set_top, sets);
    EXPECT_EQ(node_state.chunk_top, chunks);
  }
  const NodeRecord r = *get_node_record(next);
  EXPECT_EQ(r.number, 0);
  EXPECT_EQ(r.condition_row, 0);
  EXPECT_EQ(r.next_version, 0);
}

TEST_F(NodesTest, ElementReadsGiveZerosOutsideTheText) {
  const int32_t n = new_node();
  const std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\x08";
  put_text(n, 0, bytes.substr(0, 6));
  put_text(n, 1, bytes);
  struct Case {
    int16_t attribute, index, type;
    std::vector<uint8_t> expected;  // the buffer's first bytes; the rest stays 0xEE
  };
  const Case cases[] = {
      {0, 3, 1, {0, 0, 0, 0}},            // int16 beyond a 6-byte text
      {1, 3, 1, {7, 8, 0, 0}},            // int16 zero-extended
      {1, 1, 2, {5, 6, 7, 8}},            // int32
      {1, 1, 3, {5, 6, 7, 8}},            // float
      {1, 0, 4, {1, 2, 3, 4, 5, 6, 7, 8}},  // double
      {1, 1, 4, {0, 0, 0, 0, 0, 0, 0, 0}},  // double past the end
      {1, -1, 2, {0, 0, 0, 0}},            // negative index
      {1, -32768, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 0, 5, {}},                       // no such type: nothing moves
      {1, 0, 0, {}},
      {2, 0, 2, {0, 0, 0, 0}},             // no text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("attribute " + std::to_string(c.attribute) + " index " + std::to_string(c.index) + " type " +
                 std::to_string(c.type));
    // Twelve bytes exceed the largest element, a double of 8, so the 0xEE filling reveals how much
    // was written: four bytes for types 1 to 3, eight for type 4 and none for an unknown type.
    uint8_t buffer[12];
    std::memset(buffer, 0xEE, sizeof buffer);
    read_node_attr_element(n, buffer, c.attribute, c.index, c.type);
    std::vector<uint8_t> expected = c.expected;
    expected.resize(sizeof buffer, 0xEE);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer), expected);
  }
}

TEST_F(NodesTest, ElementWritesStayInsideTheText) {
  struct Case {
    int16_t index, type;
    std::string expected;
  };
  const std::string start = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes over two chunks
  const Case cases[] = {
      {0, 2, std::string("\x01\x02\x03\x04", 4) + start.substr(4)},
      {8, 1, start.substr(0, 16) + "\x01\x02" + start.substr(18)},  // in the second chunk
      {9, 1, start.substr(0, 18) + "\x01\x02"},                     // the last two bytes
      {2, 4, start},                                                // bytes 16-23 of 20: dropped
      {10, 1, start},                                               // past the end
      {-1, 2, start},                                               // negative index
      {0, 7, start},                                                // no such type
  };
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index) + " type " + std::to_string(c.type));
    const int32_t n = new_node();
    // Its string takes the chunk directly after n's two (20 / 16 + 1 = 2), where a write running
    // off the end of n's storage would land.
    const int32_t neighbour = new_node();
    put_text(n, 0, start);
    put_text(neighbour, 0, "neighbour");
    write_node_attr_element(n, value, 0, c.index, c.type);
    EXPECT_EQ(text(n, 0), c.expected);
    EXPECT_EQ(text(neighbour, 0), "neighbour");
    // An element write past the end is dropped and does not lengthen the text.
    EXPECT_EQ(text_length(n, 0), 20);
  }
}

TEST_F(NodesTest, ReadsAreCutToAWorkBufferAtACharacterBoundary) {
  const int32_t n = new_node();
  put_text(n, 0, std::string(100, 'a'));
  // The stored text keeps its full length; only delivery into a work buffer is cut, so the length
  // call and the read can disagree.
  EXPECT_EQ(text_length(n, 0), 100);
  EXPECT_EQ(text(n, 0), std::string(kMaxText, 'a'));

  // UTF-8: a two-byte character over byte 64 is left out whole.
  tables.text_is_unicode = 1;
  // The two-byte character occupies bytes 63 and 64, so a plain cut at 64 would keep half of it.
  // "bb" is a literal of its own because b is a hex digit and would otherwise be read as part of
  // the escape.
  const std::string utf8 = std::string(63, 'a') + "\xC3\xA9" + "bb";
  put_text(n, 1, utf8);
  EXPECT_EQ(text(n, 1), std::string(63, 'a'));
  int chars = -1;
  // The count covers the text as cut, giving 63 and not the 66 characters stored.
  EXPECT_EQ(count_node_attr_text_chars(n, 1, &chars), 63);
  EXPECT_EQ(chars, 63);
  put_text(n, 2, "d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(count_node_attr_text_chars(n, 2, &chars), 4);
  EXPECT_EQ(chars, 4);
}

TEST_F(NodesTest, ScratchRowLivesWithinOneCodeRun) {
  const int32_t n = new_node();
  EXPECT_EQ(get_node_attr_set(kScratchNode, 0), &tree_state.tree_empty_set);
  EXPECT_EQ(text_length(kScratchNode, 0), 0);

  const int32_t sets = node_state.set_top, chunks = node_state.chunk_top;
  put_word(kScratchNode, 1, 0x5A);
  put_text(kScratchNode, 2, "scratch");
  EXPECT_EQ(word(kScratchNode, 1), 0x5Au);
  EXPECT_EQ(text(kScratchNode, 2), "scratch");
  EXPECT_EQ(text_length(kScratchNode, 0), 0);
  // Its storage lies beyond the tops, which do not move.
  EXPECT_EQ(node_state.set_top, sets);
  EXPECT_EQ(node_state.chunk_top, chunks);
  // The scratch row counts as node node_top + 3, so its cells start at node_top + 4, just beyond
  // the records of the next node. Attribute a first tries set set_top + kAttributes + 1 + a, which
  // leaves numbers for the sets of one real node below it.
  EXPECT_EQ(cell(node_state.node_top + kAttributes, 1).set_ref, sets + kAttributes + 2);
  EXPECT_GT(cell(node_state.node_top + kAttributes, 2).chunk_ref, chunks);
  const uint16_t v = 0x4142;
  // The low byte 0x42 is stored first, so 0x4142 replaces "sc" with "BA".
  write_node_attr_element(kScratchNode, &v, 2, 0, 1);
  EXPECT_EQ(text(kScratchNode, 2), "BAratch");

  // Each way of ending the row.
  const char* ends[] = {"code run", "make_node", "list record", "restore", "generation"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    put_word(kScratchNode, 1, 0x5A);
    put_text(kScratchNode, 2, "scratch");
    const std::string e = end;
    int32_t head = 0, nt, st, ct, kt;
    if (e == "code run") remove_scratch_row();
    if (e == "make_node") new_node();
    if (e == "list record") push_list_record(&head, n);
    if (e == "restore") {
      // Restoring the tops to their present values gives nothing back, so the only effect left to
      // see is the end of the scratch row.
      get_tree_store_tops(&nt, &st, &ct, &kt);
      restore_tree_store_tops(nt, st, ct, kt);
    }
    if (e == "generation") next_generation();
    EXPECT_EQ(word(kScratchNode, 1), 0u);
    EXPECT_EQ(text(kScratchNode, 2), "");
  }
}

TEST_F(NodesTest, ScratchWritesNeverReachStorageThatRealNodesTookOver) {
  std::vector<int32_t> nodes;
  // All nodes are made before the scratch row is written, since make_node would end the row. Eight
  // nodes with one new set each take set_top + 1 to set_top + 8, which runs over the scratch set
  // at set_top + 4.
  for (int i = 0; i < 2 * kAttributes + 2; ++i) nodes.push_back(new_node());
  remove_scratch_row();
  put_word(kScratchNode, 0, 0xAA);  // set set_top + kAttributes + 1
  put_text(kScratchNode, 0, "scratch text");
  // Real allocations run past the scratch set and string.
  for (int32_t node : nodes) {
    put_word(node, 0, 0x11);
    put_text(node, 0, "a real node's text");
  }
  // What the scratch row had is gone, and writing it again leaves the
  // real nodes' values alone.
  EXPECT_EQ(word(kScratchNode, 0), 0u);
  EXPECT_EQ(text(kScratchNode, 0), "");
  const uint32_t v = 0xDEADBEEF;
  // The scratch string is lost by now, so this write must be dropped. Following the old chunk
  // number would put the bytes into a real node's text.
  write_node_attr_element(kScratchNode, &v, 0, 0, 2);
  put_word(kScratchNode, 0, 0xBB);
  put_word(kScratchNode, 1, 0xCC);
  put_word(kScratchNode, 2, 0xDD);
  EXPECT_EQ(word(kScratchNode, 0), 0xBBu);
  EXPECT_EQ(word(kScratchNode, 1), 0xCCu);
  for (int32_t node : nodes) {
    EXPECT_EQ(word(node, 0), 0x11u);
    EXPECT_EQ(text(node, 0), "a real node's text");
  }
}

TEST_F(NodesTest, ScratchSetsOfOneRowNeverShareANumber) {
  const int32_t n = new_node();
  remove_scratch_row();
  put_word(kScratchNode, 2, 0x22);      // number set_top + 3 + 1 + 2
  put_word(n, 0, 1);                    // set_top + 1
  put_word(n, 1, 1);                    // set_top + 2: attribute 0's number is now the old one of 2
  EXPECT_EQ(word(kScratchNode, 2), 0x22u);
  // With the top now 2 higher, attribute 0 works out at 2 + 3 + 1 + 0 = 6 above the old top, the
  // number attribute 2 already holds at 0 + 3 + 1 + 2 = 6. Another number must be chosen, or this
  // zero would wipe out the 0x22.
  put_word(kScratchNode, 0, 0x00);
  EXPECT_EQ(word(kScratchNode, 2), 0x22u);
  EXPECT_NE(cell(node_state.node_top + kAttributes, 0).set_ref, cell(node_state.node_top + kAttributes, 2).set_ref);
}

TEST_F(NodesTest, ListRecordsChainFromTheHead) {
  int32_t head = 0;
  const int32_t top = node_state.node_top;
  // A list entry is a single record, not a whole node. It takes over the current head as its
  // next_version and becomes the head itself, so the list runs from newest to oldest and the
  // initial 0 ends it.
  push_list_record(&head, 11);
  push_list_record(&head, 22);
  EXPECT_EQ(head, top + 1);
  EXPECT_EQ(node_state.node_top, top + 2);
  const NodeRecord second = *get_node_record(head);
  EXPECT_EQ(second.number, 22);
  EXPECT_EQ(second.condition_row, 0);
  EXPECT_EQ(second.next_version, top);
  const NodeRecord first = *get_node_record(top);
  EXPECT_EQ(first.number, 11);
  EXPECT_EQ(first.next_version, 0);
}

TEST_F(NodesTest, MarksAndTops) {
  set_tree_store_marks(1000, 300, 700, 0);
  EXPECT_EQ(node_state.node_mark, 1000);
  EXPECT_EQ(node_state.node_top, 1000);
  EXPECT_EQ(node_state.scratch_row_end, 1000);
  EXPECT_EQ(node_state.set_mark, 300);
  EXPECT_EQ(node_state.set_top, 300);
  EXPECT_EQ(node_state.string_mark, 700);
  EXPECT_EQ(node_state.chunk_top, 700);
  EXPECT_EQ(node_state.scratch_chunk_top, 700);

  const int32_t keep = new_node();
  put_text(keep, 0, "before");
  put_word(keep, 0, 1);
  int32_t n, s, c, k;
  get_tree_store_tops(&n, &s, &c, &k);

  // Allocations of every kind, and an in-place change of an existing node.
  key_table.create_missing_keys = 1;
  const int32_t keyed = intern_key_node("K", 1);
  EXPECT_GT(keyed, keep);
  const int32_t other = new_node();
  put_word(other, 0, 3);
  put_text(other, 0, "tentative");
  put_word(keep, 0, 9);  // private: changed in place
  EXPECT_EQ(key_table.key_count, 1);

  restore_tree_store_tops(n, s, c, k);
  EXPECT_EQ(node_state.node_top, n);
  EXPECT_EQ(node_state.set_top, s);
  EXPECT_EQ(node_state.chunk_top, c);
  EXPECT_EQ(key_table.key_count, 0);
  EXPECT_EQ(key_table.key_byte_top, 0);
  EXPECT_EQ(node_state.node_mark, 1000);
  EXPECT_EQ(node_state.set_mark, 300);
  EXPECT_EQ(node_state.string_mark, 700);
  // A restore takes back allocations, not changes. The set of keep lies below the restored top and
  // was changed in place, so the 9 stays.
  EXPECT_EQ(word(keep, 0), 9u);
  EXPECT_EQ(text(keep, 0), "before");
  // The key is made again on the records given back.
  EXPECT_EQ(intern_key_node("K", 1), n);
}

TEST_F(NodesTest, ResettingSequencesKeepsLinksToCommittedVersions) {
  // Generation 1: a and its version a2; generation 2: b's version b2.
  const int32_t a = new_node();
  next_generation();
  int32_t ref = a, a2 = 0;
  make_node(&a2, 0, &ref);
  const int32_t b = new_node();
  // Counted from kNodeBase, a is at 0, a2 at 4 and b at 8, and the mark moves to 12. a2 therefore
  // lies below the mark and b2, at 12, does not, which decides whose link is cleared.
  next_generation();
  ref = b;
  int32_t b2 = 0;
  make_node(&b2, 0, &ref);
  ASSERT_EQ(get_node_record(a)->next_version, a2);
  ASSERT_EQ(get_node_record(b)->next_version, b2);
  // Rolling back to generation 2's start: b2 is given back, a2 is kept.
  select_sequence(0, 1);
  for (int32_t v : {a, b, -1}) {
    tree_state.value_register = v;
    write_sequence_value();
  }
  reset_sequence_range(0, 1, 3);
  EXPECT_EQ(get_node_record(a)->next_version, a2);
  EXPECT_EQ(get_node_record(b)->next_version, 0);
}

// make_node from a template row of the standard application's step 2.
TEST(NodesTemplateTest, NodeFromATemplateRowGetsItsOwnCopies) {
  // This test stands outside the fixture because the step's attribute count and the text width
  // come from the loaded dictionary. It therefore does its own setup and cleanup, with the
  // dictionary loaded before the template table and the step selected after both.
  dictionary_test::OpenedApplication file;
  ASSERT_TRUE(file.open(fixture::standard_application(file.dir())));
  DictionaryCounts counts;
  ASSERT_EQ(load_dictionary(&counts), 0);
  ASSERT_EQ(load_template_table(&counts), 0);
  select_step_values(2);
  ASSERT_EQ(run.step.attribute_count, 6);
  std::vector<char> work(static_cast<size_t>(tables.max_text_length) * tables.char_width);
  run.buffers.work_text = work.data();
  reset_tree_store();
  reset_node_state();
  reset_key_table();
  tree_state.node_area_base = kNodeBase;
  tree_state.set_area_base = kSetBase;
  tree_state.chunk_area_base = kChunkBase;
  ASSERT_EQ(init_tree_store(), 1);
  set_tree_store_marks(kNodeBase, kSetBase, kChunkBase, 0);

  int32_t reference = 0, n = 0;
  // With reference 0 and a row above 0, the new node is filled from that template row.
  make_node(&n, 1, &reference);
  EXPECT_EQ(n, kNodeBase);
  EXPECT_EQ(node_state.node_top, kNodeBase + 7);
  // Row 1 of step 2: sets 2, 2, 20, none, none, 2; text in attribute 3.
  const uint32_t words[6] = {2, 2, 20, 0, 0, 2};
  for (int16_t a = 0; a < 6; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(get_node_attr_set(n, a)->words[0], words[a]);
    const AttributeCell c = *get_attribute_cell(n + 1 + a);
    // A template attribute without a set leaves the reference at 0 and uses no number. That is why
    // the top rises by 4 for six attributes.
    EXPECT_EQ(c.set_ref == 0, words[a] == 0);
    if (c.set_ref != 0) {
      EXPECT_GT(c.set_ref, kSetBase);
    }
  }
  EXPECT_EQ(node_state.set_top, kSetBase + 4);
  std::vector<char> out(work.size());
  int length = 0;
  read_node_attr_text(n, 3, &length, out.data());
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), "TEMPLATE-TEXT-STEP-2");
  EXPECT_EQ(node_state.chunk_top, kChunkBase + 2);  // 20 bytes: two chunks
  EXPECT_EQ(node_state.scratch_chunk_top, node_state.chunk_top);
  // The node's values are copies: writing them leaves the template alone.
  get_node_attr_set_for_write(n, 2)->words[0] = 0x77;
  write_node_attr_text(n, 3, 3, "new");
  // The node now holds 0x77, so a set shared with the template would show it here.
  EXPECT_EQ(get_template_set(1, 2)->words[0], 20u);
  int template_length = 0;
  read_template_string(1, 3, &template_length, out.data());
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(template_length)), "TEMPLATE-TEXT-STEP-2");

  // No template row below 1: an empty node.
  reference = 0;
  make_node(&n, -1, &reference);
  for (int16_t a = 0; a < 6; ++a) EXPECT_EQ(get_node_attr_set(n, a)->words[0], 0u);

  reset_tree_store();
  reset_node_state();
  free_template_table();
  free_dictionary();
  run.step = StepValues{};
  // The buffer is a local vector, so the global pointer is cleared before it goes out of scope.
  run.buffers.work_text = nullptr;
}

}  // namespace
}  // namespace korv
