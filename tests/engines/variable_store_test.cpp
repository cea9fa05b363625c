#include "engines/variable_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/generation/segments.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "units/dictionary_units.h"

namespace korv {
namespace {

constexpr int16_t kColumns = 3;
constexpr int32_t kMaxText = 64;
constexpr int kNode = 0x100, kFrame = 0x200, kSegmentNode = 0x300, kText = 0x600;

ValueSet set_of(uint32_t word) {
  ValueSet s{};
  s.words[0] = word;
  return s;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('A' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

class VariableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_variable_store();
    reset_tree_store();
    reset_node_state();
    reset_generation_segments();
    dictionary_units.generation = DecisionTreeView{};
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tables.max_text_length = kMaxText;
    run.step = StepValues{};
    run.step.attribute_count = kColumns;
    run.forest = ForestHeader{};
    work_text_.assign(4 * kMaxText, '\0');
    output_text_.assign(3 * kMaxText, '\0');
    run.buffers.work_text = work_text_.data();
    run.buffers.output_text = output_text_.data();
    run.buffers.output_text_capacity = 3 * kMaxText;
    ASSERT_EQ(init_tree_store(), 1);
    ASSERT_EQ(init_variable_store(), 1);
  }
  void TearDown() override {
    reset_variable_store();
    reset_tree_store();
    reset_node_state();
    reset_generation_segments();
    dictionary_units.generation = DecisionTreeView{};
    tables.text_is_unicode = 0;
    tables.max_text_length = 0;
    run.step = StepValues{};
    run.forest = ForestHeader{};
    run.buffers.work_text = nullptr;
    run.buffers.output_text = nullptr;
    run.buffers.output_text_capacity = 0;
  }

  static FrameContext& frame() { return variable_store.frame_context; }

  // Attribute a of forest node `node`: a set holding `word` (none for 0)
  // and the text (none when empty), numbered from the fixture's own tops.
  void put_node_attr(int32_t node, int16_t a, uint32_t word, const std::string& text) {
    AttributeCell cell{0, 0, 0};
    if (word != 0) {
      cell.set_ref = ++tree_sets_;
      *get_tree_set_for_write(cell.set_ref) = set_of(word);
    }
    if (!text.empty()) {
      cell.chunk_ref = tree_chunks_ + 1;
      cell.length = static_cast<int32_t>(text.size());
      write_tree_chunks(cell.chunk_ref, cell.length, text.data());
      tree_chunks_ += 1 + cell.length / 16;
    }
    *get_attribute_cell(node + 1 + a) = cell;
  }

  // The start of a node as the generation engine makes it: frame 1 holds
  // the node's attributes as node variables, saved, then entered.
  static void start_node(int32_t node) {
    frame() = FrameContext{};
    frame().segment_index = segments.segment_count;
    variable_store.frame_depth = 1;
    copy_node_into_frame(node);
    save_frame_record();
    enter_variable_frame();
  }
  // Back to the saved frame at `depth` and into it again.
  static void resume(int32_t depth) {
    variable_store.frame_depth = depth;
    load_frame_record();
    enter_variable_frame();
  }
  // A rule applied: its frame becomes the next depth and is entered.
  static void succeed() {
    variable_store.frame_depth += 1;
    leave_variable_frame();
    enter_variable_frame();
  }

  static std::string text(int handle, int16_t column) {
    std::vector<char> out(4 * kMaxText, '#');
    int n = -1;
    read_var_text_a(handle, column, &n, out.data());
    return std::string(out.data(), static_cast<size_t>(n > 0 ? n : 0));
  }
  static int length(int handle, int16_t column) {
    int n = -1;
    get_var_text_length_a(handle, column, &n);
    return n;
  }
  static uint32_t word(int handle, int16_t column) {
    return get_var_set_a(handle, column)->words[0];
  }
  static void put_word(int handle, int16_t column, uint32_t v) {
    get_var_set_for_write_a(handle, column)->words[0] = v;
  }
  static void put_text(int handle, int16_t column, const std::string& s) {
    write_var_text_a(handle, column, static_cast<int>(s.size()), s.data());
  }

  // A generation-dictionary unit whose row 1 is the frame's template:
  // column 0 {set 1, a 20-byte text}, column 1 empty, column 2 {set 2, a
  // 40-byte length from the last chunk, of which the table holds 16}.
  void install_template_unit() {
    entry_cells_ = {{}, {1, 1, 20}, {0, 0, 0}, {2, 3, 40}};
    entry_sets_ = {ValueSet{}, set_of(0x11), set_of(0x22)};
    const std::string texts = std::string(16, '.') + kTemplateText0 + kTemplateText2;
    entry_chunks_.assign(texts.size() / 16, TextChunk{});
    std::memcpy(entry_chunks_.data(), texts.data(), texts.size());
    DecisionTreeView& unit = dictionary_units.generation;
    unit.entry_cells = {entry_cells_.data(), static_cast<int32_t>(entry_cells_.size())};
    unit.entry_sets = {entry_sets_.data(), static_cast<int32_t>(entry_sets_.size())};
    unit.entry_chunks = {entry_chunks_.data(), static_cast<int32_t>(entry_chunks_.size())};
  }
  // Frame 1 from template row 1 of the unit, entered and saved as the
  // engine saves it before each attempt.
  void start_template_frame() {
    install_template_unit();
    start_node(0);
    frame().template_row = 1;
    enter_variable_frame();
    save_frame_record();
  }

  static constexpr const char* kTemplateText0 =
      "twenty bytes of text"
      "............";  // two chunks, 20 used
  static constexpr const char* kTemplateText2 = "sixteen-byte-txt";

  std::vector<char> work_text_, output_text_;
  std::vector<DictionaryEntryCell> entry_cells_;
  std::vector<ValueSet> entry_sets_;
  std::vector<TextChunk> entry_chunks_;
  int32_t tree_sets_ = 0, tree_chunks_ = 0;
};

// ---- Store accessors ----------------------------------------------------------------

TEST_F(VariableStoreTest, ByteStreamTransfersCrossPagesThatShareSlots) {
  // Pages 0 and 2 share a slot, as do 1 and 3: everything is written first
  // and read back afterwards, so each read maps its page again.
  struct Piece {
    int32_t offset;
    int16_t n;
  };
  const Piece pieces[] = {{0, 10}, {1020, 10}, {2 * 1024 - 3, 2000}, {5000, 1}};
  for (size_t i = 0; i < std::size(pieces); ++i) {
    const std::string bytes = pattern(static_cast<size_t>(pieces[i].n), static_cast<int>(i));
    write_variable_store_bytes(pieces[i].offset, pieces[i].n, bytes.data());
  }
  for (size_t i = 0; i < std::size(pieces); ++i) {
    std::string back(static_cast<size_t>(pieces[i].n), '#');
    read_variable_store_bytes(pieces[i].offset, pieces[i].n, back.data());
    EXPECT_EQ(back, pattern(static_cast<size_t>(pieces[i].n), static_cast<int>(i)))
        << "piece " << i;
  }
  std::string zeros(4, '#');
  read_variable_store_bytes(-2, 4, zeros.data());
  EXPECT_EQ(zeros, std::string(4, '\0'));
}

TEST_F(VariableStoreTest, RecordsOfEveryKindSurviveAcrossPages) {
  // 85 cells, 32 sets and 14 frames per page: four pages of each.
  for (int32_t n = 1; n <= 4 * 85; ++n) put_variable_store_cell(n, VariableCell{n, 2 * n, 3 * n});
  for (int32_t n = 1; n <= 4 * 32; ++n) put_variable_store_set(n, set_of(static_cast<uint32_t>(n)));
  for (int32_t n = 1; n <= 4 * 14; ++n) {
    variable_store.frame_depth = n;
    frame() = FrameContext{};
    frame().cell_top = n;
    frame().word_length = static_cast<int16_t>(n);
    save_frame_record();
  }
  for (int32_t n = 1; n <= 4 * 85; ++n) {
    const VariableCell c = *get_variable_store_cell(n);
    ASSERT_TRUE(c.set_ref == n && c.chunk_ref == 2 * n && c.length == 3 * n) << "cell " << n;
  }
  for (int32_t n = 1; n <= 4 * 32; ++n)
    ASSERT_EQ(get_variable_store_set(n)->words[0], static_cast<uint32_t>(n));
  for (int32_t n = 1; n <= 4 * 14; ++n) {
    variable_store.frame_depth = n;
    load_frame_record();
    ASSERT_TRUE(frame().cell_top == n && frame().word_length == n) << "frame " << n;
  }
}

TEST_F(VariableStoreTest, ChunkStringsCrossPagesAndKeepTheRestOfTheirLastChunk) {
  // 64 chunks per page: the first string runs from page 0 into page 1, the
  // second lies on page 2, which shares page 0's slot.
  const std::string a = pattern(100, 1), b = pattern(40, 2);
  write_variable_store_chunks(60, 100, a.data());
  write_variable_store_chunks(130, 40, b.data());
  std::string back(100, '#');
  read_variable_store_chunks(60, 100, back.data());
  EXPECT_EQ(back, a);
  back.assign(40, '#');
  read_variable_store_chunks(130, 40, back.data());
  EXPECT_EQ(back, b);

  // A shorter string over the same chunks changes only its own bytes.
  write_variable_store_chunks(60, 3, "xyz");
  back.assign(20, '#');
  read_variable_store_chunks(60, 20, back.data());
  EXPECT_EQ(back, "xyz" + a.substr(3, 17));
}

TEST_F(VariableStoreTest, AStringReservesOneChunkMoreThanItsSixteenthsSoTextsNeverShareAChunk) {
  for (const int n : {1, 15, 16, 17, 31, 32, 33}) {
    SCOPED_TRACE("length " + std::to_string(n));
    ASSERT_EQ(init_variable_store(), 1);
    start_node(0);
    const int32_t top = variable_store.variable_chunk_top;
    const std::string first = pattern(static_cast<size_t>(n), 1),
                      second = pattern(static_cast<size_t>(n), 2);
    put_text(kFrame, 0, first);
    put_text(kFrame, 1, second);
    const VariableCell c0 = *get_variable_store_cell(frame().area2_base);
    const VariableCell c1 = *get_variable_store_cell(frame().area2_base + 1);
    EXPECT_EQ(c0.chunk_ref, top + 1);
    EXPECT_EQ(c1.chunk_ref, top + 1 + 1 + n / 16);
    EXPECT_EQ(variable_store.variable_chunk_top, top + 2 * (1 + n / 16));
    EXPECT_EQ(text(kFrame, 0), first);
    EXPECT_EQ(text(kFrame, 1), second);
  }
}

TEST_F(VariableStoreTest, InitReleasesWhatTheStoreHeld) {
  append_output_stream("abc", 3);
  put_variable_store_cell(500, VariableCell{1, 1, 1});
  EXPECT_GT(paged_store_chain_length(program_variable_store), 0);
  ASSERT_EQ(init_variable_store(), 1);
  EXPECT_EQ(paged_store_chain_length(program_variable_store), 0);
  EXPECT_EQ(variable_store.output_stream_length, 0);
  EXPECT_EQ(get_variable_store_cell(500)->length, 0);
}

// ---- Output stream --------------------------------------------------------------------

TEST_F(VariableStoreTest, OutputStreamGrowsAcrossPages) {
  const std::string a = pattern(1000, 1), b = pattern(100, 2), c = pattern(2100, 3);
  append_output_stream(a.data(), 1000);
  append_output_stream(b.data(), 100);
  append_output_stream("", 0);
  append_output_stream(c.data(), 2100);
  ASSERT_EQ(variable_store.output_stream_length, 3200);
  std::string back(3200, '#');
  read_output_stream(0, 3200, back.data());
  EXPECT_EQ(back, a + b + c);
  // The last character, and reads that reach past either end.
  char last = '#';
  read_output_stream(3199, 1, &last);
  EXPECT_EQ(last, c.back());
  std::string edge(6, '#');
  read_output_stream(3197, 6, edge.data());
  EXPECT_EQ(edge, c.substr(2097) + std::string(3, '\0'));
  read_output_stream(-3, 6, edge.data());
  EXPECT_EQ(edge, std::string(3, '\0') + a.substr(0, 3));
}

// ---- Frames -------------------------------------------------------------------------------

TEST_F(VariableStoreTest, NodeStartCopiesTheNodesAttributesAsNodeVariables) {
  put_node_attr(10, 0, 0x5, "node text");
  put_node_attr(10, 2, 0x9, "");
  start_node(10);
  EXPECT_EQ(frame().area1_base, 1);
  EXPECT_EQ(frame().cell_top, kColumns);
  EXPECT_EQ(word(kNode, 0), 0x5u);
  EXPECT_EQ(text(kNode, 0), "node text");
  EXPECT_EQ(word(kNode, 1), 0u);
  EXPECT_EQ(length(kNode, 1), 0);
  EXPECT_EQ(word(kNode, 2), 0x9u);
  // The frame variables lie above the node's cells.
  EXPECT_EQ(frame().area2_base, kColumns + 1);
}

TEST_F(VariableStoreTest, WithoutATemplateRowEveryEntryHasEmptyFrameVariables) {
  start_node(0);
  for (int16_t j = 0; j < kColumns; ++j) {
    EXPECT_EQ(word(kFrame, j), 0u);
    EXPECT_EQ(length(kFrame, j), 0);
  }
  put_word(kFrame, 0, 0x3);
  put_text(kFrame, 1, "lost");
  resume(1);
  EXPECT_EQ(frame().flags & FRAME_COPY_VARIABLES, 0);
  EXPECT_EQ(word(kFrame, 0), 0u);
  EXPECT_EQ(length(kFrame, 1), 0);
}

TEST_F(VariableStoreTest, ATemplateRowBecomesTheFramesOwnVariables) {
  install_template_unit();
  start_node(0);
  const int32_t tops_before = frame().cell_top;
  frame().template_row = 1;
  enter_variable_frame();
  EXPECT_NE(frame().flags & FRAME_COPY_VARIABLES, 0);
  // The row's values are kept below the frame's tops.
  EXPECT_EQ(frame().cell_top, tops_before + kColumns);
  EXPECT_EQ(word(kFrame, 0), 0x11u);
  EXPECT_EQ(text(kFrame, 0), std::string(kTemplateText0).substr(0, 20));
  EXPECT_EQ(word(kFrame, 1), 0u);
  EXPECT_EQ(length(kFrame, 1), 0);
  EXPECT_EQ(word(kFrame, 2), 0x22u);
  EXPECT_EQ(text(kFrame, 2), kTemplateText2) << "cut where the unit's chunk table ends";
}

TEST_F(VariableStoreTest, AFailedAttemptLeavesTheFrameVariablesAsTheFrameHadThem) {
  start_template_frame();
  // The attempt gives the set-less column a new set, a longer text to
  // column 0 and changes column 2's set in place.
  put_word(kFrame, 1, 0x99);
  put_text(kFrame, 0, pattern(40, 3));
  put_word(kFrame, 2, 0x77);
  resume(1);
  EXPECT_EQ(word(kFrame, 0), 0x11u);
  EXPECT_EQ(text(kFrame, 0), std::string(kTemplateText0).substr(0, 20));
  EXPECT_EQ(word(kFrame, 1), 0u);
  EXPECT_EQ(word(kFrame, 2), 0x22u);
  EXPECT_EQ(text(kFrame, 2), kTemplateText2);
}

TEST_F(VariableStoreTest, ARuleThatAppliesPassesItsFrameVariablesOnAndBacktrackingDropsThem) {
  start_template_frame();
  put_word(kFrame, 0, 0x55);
  put_text(kFrame, 1, "child");
  succeed();
  EXPECT_EQ(word(kFrame, 0), 0x55u);
  EXPECT_EQ(text(kFrame, 1), "child");
  EXPECT_EQ(word(kFrame, 2), 0x22u);
  // The chain goes on in the new frame: entered again, it starts from the
  // values the applied rule left.
  save_frame_record();
  put_word(kFrame, 0, 0x66);
  resume(2);
  EXPECT_EQ(word(kFrame, 0), 0x55u);
  // Backtracking to the first frame: the next rule there starts from the
  // template's values.
  resume(1);
  EXPECT_EQ(word(kFrame, 0), 0x11u);
  EXPECT_EQ(length(kFrame, 1), 0);
}

TEST_F(VariableStoreTest, NodeVariablesAreCopiedOnTheFirstWriteOfAFrame) {
  put_node_attr(10, 0, 0x1, "node");
  put_node_attr(10, 1, 0, "0123456789abcdef");
  start_node(10);
  const int32_t cells = variable_store.variable_cell_top;
  put_word(kNode, 0, get_var_set_a(kNode, 0)->words[0] | 0x2);
  EXPECT_GT(frame().area1_base, variable_store.variable_cell_mark);
  EXPECT_EQ(variable_store.variable_cell_top, cells + kColumns);
  const int32_t set = get_variable_store_cell(frame().area1_base)->set_ref;
  // A second write in the frame changes the same private set.
  put_word(kNode, 0, word(kNode, 0) | 0x4);
  EXPECT_EQ(get_variable_store_cell(frame().area1_base)->set_ref, set);
  EXPECT_EQ(variable_store.variable_cell_top, cells + kColumns);
  EXPECT_EQ(word(kNode, 0), 0x7u);
  put_text(kNode, 2, "new");

  succeed();
  EXPECT_EQ(word(kNode, 0), 0x7u);
  EXPECT_EQ(text(kNode, 2), "new");
  put_word(kNode, 0, 0x8);  // the newer frame copies again
  EXPECT_EQ(word(kNode, 0), 0x8u);
  // An element write gives the frame its own copy of a string it shares
  // with the older frame; a second write in the frame changes that copy.
  ValueCell v{};
  v.bytes[0] = 'X';
  v.bytes[1] = 'Y';
  write_var_element_a(kNode, &v, 1, 2, NUM_TYPE_INT16);
  const int32_t chunks = variable_store.variable_chunk_top;
  write_var_element_a(kNode, &v, 1, 7, NUM_TYPE_INT16);
  EXPECT_EQ(variable_store.variable_chunk_top, chunks);
  EXPECT_EQ(text(kNode, 1), "0123XY6789abcdXY");

  resume(1);
  EXPECT_EQ(word(kNode, 0), 0x1u);
  EXPECT_EQ(text(kNode, 0), "node");
  EXPECT_EQ(length(kNode, 2), 0);
  EXPECT_EQ(text(kNode, 1), "0123456789abcdef") << "backtracking undoes the element writes";
}

// ---- The six areas ----------------------------------------------------------------------

class VariableAreaTest : public VariableStoreTest {
 protected:
  // Segments 0-2 are finished ("alpha", "be", an empty one); segment 3 is
  // being generated and its entry holds a length that must never count.
  // Node n's attribute 0 holds {n, "n<n>"}.
  void SetUp() override {
    VariableStoreTest::SetUp();
    const std::string texts = "alphabecurrent";
    std::memcpy(output_text_.data(), texts.data(), texts.size());
    segments.segment_table[0] = {0, 5, 10, 0};
    segments.segment_table[1] = {5, 2, 20, 0};
    segments.segment_table[2] = {7, 0, 30, 0};
    segments.segment_table[3] = {7, 7, 40, 0};
    segments.segment_count = 3;
    for (const int32_t n : {10, 20, 30, 40})
      put_node_attr(n, 0, static_cast<uint32_t>(n), "n" + std::to_string(n));
    run.forest.base_tops[1] = 100;
    run.forest.base_tops[2] = 200;
    start_node(0);
    write_variable_store_bytes(16, 5, "word!");
    frame().word_offset = 16;
    frame().word_length = 5;
  }
};

TEST_F(VariableAreaTest, EachAreaReadsItsOwnValue) {
  struct Case {
    int handle;
    int16_t column;
    uint32_t word;
    const char* text;
  };
  const Case cases[] = {
      {0x300, 0, 40, "n40"},                             // the node being generated
      {0x300, 1, 0, ""},         {0x401, 0, 30, "n30"},  // segment c - m, empty or not
      {0x403, 0, 10, "n10"},     {0x404, 0, 0, ""},      // c < m
      {0x501, 0, 20, "n20"},                             // the empty segment c - 1 is passed over
      {0x502, 0, 10, "n10"},     {0x503, 0, 0, ""},     {0x600, 0, 0, "word!"},  // the frame's word
      {0x600, 1, 0, ""},         {0x600, 2, 0, "be"},   {0x600, 3, 0, "alpha"}, {0x600, 4, 0, ""},
      {0x600, 11, 0, "be"},  // non-empty segments counting back
      {0x600, 12, 0, "alpha"},   {0x600, 13, 0, ""},    {0x700, 0, 0, ""},      {0x000, 0, 0, ""},
      {kAbsentHandle, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "handle 0x" << std::hex << c.handle << std::dec << " column " << c.column);
    EXPECT_EQ(word(c.handle, c.column), c.word);
    EXPECT_EQ(text(c.handle, c.column), c.text);
    EXPECT_EQ(length(c.handle, c.column), static_cast<int>(std::strlen(c.text)));
    int chars = -1;
    get_var_text_char_count_a(c.handle, c.column, &chars);
    EXPECT_EQ(chars, static_cast<int>(std::strlen(c.text)));
  }
}

TEST_F(VariableAreaTest, AColumnOutsideTheAttributesReadsEmptyAndTakesNoWrite) {
  put_text(kFrame, 2, "kept");
  const int32_t cells = variable_store.variable_cell_top, sets = variable_store.variable_set_top;
  for (const int handle : {kNode, kFrame, kSegmentNode}) {
    for (const int16_t column : {int16_t{-1}, kColumns}) {
      put_word(handle, column, 0x1);
      put_text(handle, column, "dropped");
      ValueCell v{};
      write_var_element_a(handle, &v, column, 0, NUM_TYPE_INT16);
      EXPECT_EQ(word(handle, column), 0u);
      EXPECT_EQ(length(handle, column), 0);
    }
  }
  EXPECT_EQ(variable_store.variable_cell_top, cells);
  EXPECT_EQ(variable_store.variable_set_top, sets);
  EXPECT_EQ(text(kFrame, 2), "kept");
  EXPECT_EQ(run.forest.base_tops[1], 100);
}

TEST_F(VariableAreaTest, TheNodeBeingGeneratedIsWrittenInPlace) {
  // Two short texts in a row: the second starts past the first's chunk.
  put_text(kSegmentNode, 1, "first");
  put_text(kSegmentNode, 2, "other");
  EXPECT_EQ(text(kSegmentNode, 1), "first");
  EXPECT_EQ(text(kSegmentNode, 2), "other");
  EXPECT_EQ(run.forest.base_tops[2], 202);
  EXPECT_EQ(get_attribute_cell(40 + 1 + 1)->chunk_ref, 201);
  const std::string long_text = pattern(33, 4);
  put_text(kSegmentNode, 1, long_text);
  EXPECT_EQ(run.forest.base_tops[2], 205);
  EXPECT_EQ(text(kSegmentNode, 2), "other");
  put_text(kSegmentNode, 2, "");
  EXPECT_EQ(length(kSegmentNode, 2), 0);

  // A set-less attribute gets the next tree set; a second write finds it.
  put_word(kSegmentNode, 1, 0x42);
  EXPECT_EQ(get_attribute_cell(40 + 1 + 1)->set_ref, 101);
  put_word(kSegmentNode, 1, word(kSegmentNode, 1) | 0x1);
  EXPECT_EQ(run.forest.base_tops[1], 101);
  EXPECT_EQ(word(kSegmentNode, 1), 0x43u);
  // No new version of the node is made.
  EXPECT_EQ(get_node_record(40)->next_version, 0);

  ValueCell v{};
  std::memcpy(v.bytes, "WXYZ", 4);
  write_var_element_a(kSegmentNode, &v, 1, 5, NUM_TYPE_INT32);  // bytes 20-23, the second chunk
  EXPECT_EQ(text(kSegmentNode, 1), long_text.substr(0, 20) + "WXYZ" + long_text.substr(24));
  // Other areas take no write.
  put_text(0x401, 0, "no");
  put_word(0x600, 0, 0x1);
  EXPECT_EQ(text(0x401, 0), "n30");
  EXPECT_EQ(text(kText, 0), "word!");
}

TEST_F(VariableAreaTest, ElementsInsideTheTextAreReadAndWrittenAndOthersAreNot) {
  const std::string bytes = pattern(24, 5);
  put_text(kFrame, 0, bytes);
  struct Case {
    int handle;
    int16_t index, type;
    int32_t offset;  // -1: zeros
  };
  const Case cases[] = {
      {kFrame, 0, NUM_TYPE_INT16, 0},   {kFrame, 11, NUM_TYPE_INT16, 22},
      {kFrame, 12, NUM_TYPE_INT16, -1}, {kFrame, 4, NUM_TYPE_INT32, 16},
      {kFrame, 6, NUM_TYPE_INT32, -1},  {kFrame, 5, NUM_TYPE_FLOAT, 20},
      {kFrame, 2, NUM_TYPE_DOUBLE, 16}, {kFrame, 3, NUM_TYPE_DOUBLE, -1},
      {kFrame, -1, NUM_TYPE_INT32, -1}, {0x300, 0, NUM_TYPE_INT16, 0},
      {kText, 0, NUM_TYPE_INT16, -1},
  };
  const std::string node_text = "n40";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "handle 0x" << std::hex << c.handle << std::dec
                                      << " index " << c.index << " type " << c.type);
    ValueCell cell;
    std::memset(cell.bytes, '#', sizeof cell.bytes);
    read_var_element_a(c.handle, &cell, 0, c.index, c.type);
    const int size = c.type == NUM_TYPE_INT16 ? 2 : c.type == NUM_TYPE_DOUBLE ? 8 : 4;
    const std::string& source = c.handle == 0x300 ? node_text : bytes;
    const std::string want =
        c.offset < 0 ? std::string(static_cast<size_t>(size), '\0')
                     : source.substr(static_cast<size_t>(c.offset), static_cast<size_t>(size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cell.bytes), static_cast<size_t>(size)), want);
  }
  ValueCell untouched;
  std::memset(untouched.bytes, '#', sizeof untouched.bytes);
  read_var_element_a(kFrame, &untouched, 0, 0, 7);
  EXPECT_EQ(untouched.bytes[0], '#') << "an unknown type writes nothing";

  ValueCell v{};
  std::memcpy(v.bytes, "12345678", 8);
  write_var_element_a(kFrame, &v, 0, 2, NUM_TYPE_DOUBLE);  // bytes 16-23
  write_var_element_a(kFrame, &v, 0, 3, NUM_TYPE_DOUBLE);  // past the end
  write_var_element_a(kFrame, &v, 0, 3, NUM_TYPE_INT16);   // bytes 6-7
  EXPECT_EQ(text(kFrame, 0), bytes.substr(0, 6) + "12" + bytes.substr(8, 8) + "12345678");
}

TEST_F(VariableAreaTest, LongTextsAreCutToTheTextBufferOnACharacterBoundary) {
  tables.text_is_unicode = 1;
  const std::string utf8 = std::string(kMaxText - 1, 'a') + "\xC3\xA9" + "tail";
  put_text(kFrame, 0, utf8);
  EXPECT_EQ(length(kFrame, 0), static_cast<int>(utf8.size()));
  EXPECT_EQ(text(kFrame, 0), std::string(kMaxText - 1, 'a'));
  int chars = -1;
  get_var_text_char_count_a(kFrame, 0, &chars);
  EXPECT_EQ(chars, kMaxText - 1);
  // The word may be three times as long as the text buffer.
  const std::string word_text = pattern(3 * kMaxText, 6);
  write_variable_store_bytes(1000, static_cast<int16_t>(word_text.size()), word_text.data());
  frame().word_offset = 1000;
  frame().word_length = static_cast<int16_t>(word_text.size());
  EXPECT_EQ(text(kText, 0), word_text.substr(0, kMaxText));
  EXPECT_EQ(length(kText, 0), 3 * kMaxText);
}

// ---- Exhausted memory -----------------------------------------------------------------------

// A message table in which message n reads "M<n>\n".
void install_messages() {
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

using VariableStoreDeathTest = VariableStoreTest;

TEST_F(VariableStoreDeathTest, ExhaustedMemoryPrintsMessage187AndEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_messages();
        set_allocation_failure(1);
        append_output_stream("x", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M187");
  EXPECT_EXIT(
      {
        install_messages();
        start_node(0);
        set_allocation_failure(1);
        put_text(kFrame, 0, "a text on a page not yet made");
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M187");
  // Numbers past int32 cannot be addressed either.
  EXPECT_EXIT(
      {
        install_messages();
        start_node(0);
        variable_store.variable_chunk_top = INT32_MAX - 1;
        put_text(kFrame, 0, std::string(40, 'x'));
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M187");
}

}  // namespace
}  // namespace korv
