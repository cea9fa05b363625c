// The opcode table, the code readers' fetch, and the bounded helpers that
// every handler family uses: variable operands with the parameter map, the
// value stack, the string stack over the heap.
#include <climits>

#include "interpreter/vm_fixture.h"

namespace vmtest {
namespace {

// ---- Opcode table ---------------------------------------------------------------

// The fixture's assembler keeps its own transcription of the instruction
// set; a misread length or name in either shows up here.
TEST(OpcodeTable, AgreesWithTheAssemblersTranscription) {
  // The loop runs over all 256 numbers, so undefined opcodes are compared as strictly as defined
  // ones.
  for (int n = 0; n < 256; ++n) {
    const fixture::OpcodeInfo& info = fixture::opcode_info(n);
    EXPECT_EQ(insn_len_table[n], info.length) << n;
    EXPECT_STREQ(opcode_names[n], info.name) << n;
    // A length of 0 marks an undefined number, and exactly those must dispatch to op_invalid. An
    // entry with a length but no handler, or a handler but no length, fails here.
    EXPECT_EQ(opcode_table[n] == op_invalid, info.length == 0) << n;
  }
  // The numbers just outside the table on either side must give the invalid name, not index past
  // the array.
  EXPECT_STREQ(opcode_name(-1), "OP_INVALID");
  EXPECT_STREQ(opcode_name(256), "OP_INVALID");
  EXPECT_STREQ(opcode_name(OP_CALL_SUB_JT), "OP_CALL_SUB_JT");
}

// ---- Fetch --------------------------------------------------------------------------

struct FetchCase {
  const char* name;
  // Each list opens with a 0 word and its instruction starts at index 1, so a fetch that ignored
  // the position would return the wrong pointer.
  std::vector<int32_t> code;
  int32_t pos;
  // 0: the words are present but give no usable length. The fetch then still points into the code
  // and leaves the position where it was.
  int32_t length;  // -1: the off-code instruction
};

class FetchTest : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchTest, GivesTheInstructionAndAdvancesByItsLength) {
  const FetchCase& c = GetParam();
  const int32_t count = static_cast<int32_t>(c.code.size());
  EXPECT_EQ(code_instruction_length(c.code.data(), count, c.pos), c.length);
  int32_t pos = c.pos;
  const int32_t* insn = fetch_code_instruction(c.code.data(), count, &pos);
  // Off the code, the caller gets a shared instruction whose first word is OP_INVALID, so it can
  // dispatch the result without a null check. The position must not move.
  if (c.length < 0) {
    EXPECT_EQ(insn, off_code_instruction);
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(insn[0], OP_INVALID);
  } else {
    EXPECT_EQ(insn, c.code.data() + c.pos);
    EXPECT_EQ(pos, c.pos + c.length);
  }
}

// Counted forms add their parameter count to a fixed part: OP_CALL_SUB with count 2 is 3 + 2 = 5
// words. In 0x30001 just the low 16 bits count, giving 3 + 1 = 4. A count of 3 with one parameter
// word left needs 6 words where 4 remain, so it is off the code.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchTest,
    ::testing::Values(
        FetchCase{"fixed", {0, OP_PUSH_SUBSTRING, 1, 2, 3, 4, 5, 6, 7}, 1, 8},
        FetchCase{"fixed_cut_short", {0, OP_PUSH_SUBSTRING, 1, 2, 3, 4, 5, 6}, 1, -1},
        FetchCase{"one_word_last", {0, OP_END}, 1, 1},
        FetchCase{"call_list_no_parameters", {0, OP_CALL_LIST, 9, 0}, 1, 3},
        FetchCase{"call_sub_jf_no_parameters", {0, OP_CALL_SUB_JF, 1, 2, 3, 0}, 1, 5},
        FetchCase{"call_sub_two_parameters", {0, OP_CALL_SUB, 9, 2, 4, 5}, 1, 5},
        FetchCase{"count_in_the_low_16_bits", {0, OP_HOST_REQUEST, 9, 0x30001, 4}, 1, 4},
        FetchCase{"parameters_past_the_end", {0, OP_HOST_REQUEST, 9, 3, 4}, 1, -1},
        FetchCase{"count_word_past_the_end", {0, OP_CALL_SUB_JT, 1, 2}, 1, -1},
        FetchCase{"negative_count", {0, OP_CALL_SUB, 9, -1, 4}, 1, 0},
        FetchCase{"undefined", {0, 95, 1, 2}, 1, 0},
        FetchCase{"word_above_255", {0, 300}, 1, 0},
        FetchCase{"negative_word", {0, -5}, 1, 0},
        FetchCase{"position_past_the_end", {0, OP_END}, 2, -1},
        FetchCase{"negative_position", {0, OP_END}, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Variable operands ------------------------------------------------------------

TEST_F(VmTest, VariableOperandsStayWithinTheProgramAndTheMap) {
  // With the map on, operand 0 goes to entry 2 and finds handle 12, while operands 1 and 2 map to
  // -3 and 7, outside the program. Operand 1 would be valid by itself, so its absent result shows
  // that the mapped number is range-checked too.
  VarDesc program[3] = {{10, 0, 0}, {11, 0, 0}, {12, 0, 0}};
  vm.vm_program = program;
  vm.vm_program_count = 3;
  vm.param_map[0] = 2;
  vm.param_map[1] = -3;
  vm.param_map[2] = 7;
  struct Case {
    uint8_t mapped;
    int32_t w;
    int32_t handle;  // kAbsentHandle: the absent descriptor
  } cases[] = {
      {0, 1, 11},           {0, 3, kAbsentHandle},     {0, -1, kAbsentHandle},
      {0, INT32_MIN, kAbsentHandle},
      {0xFF, 0, 12},        {0xFF, 1, kAbsentHandle},  {0xFF, 2, kAbsentHandle},
      {0xFF, 258, kAbsentHandle}, {0xFF, -1, kAbsentHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mapped) + " " + std::to_string(c.w));
    vm.vm_param_mapped = c.mapped;
    const VarDesc* d = mapped_variable(c.w);
    EXPECT_EQ(d->handle, c.handle);
    EXPECT_EQ(is_absent_variable(d), c.handle == kAbsentHandle);
    // A negative operand comes back unchanged with the map on or off, even INT32_MIN, for which
    // mapped_variable gives the absent descriptor.
    EXPECT_EQ(list_object_handle(c.w), c.w < 0 ? c.w : c.handle) << "negative list objects are handles";
  }
  vm.vm_param_mapped = 0xFF;
  EXPECT_EQ(unmapped_variable(0)->handle, 10) << "stores never map";
}

// ---- Value stack ----------------------------------------------------------------------

TEST_F(VmTest, ValueStackIndexStaysWithinTheStack) {
  // Push i lands in cell i + 1, so cell k holds k - 1 until the stack is full. kValueStackCells
  // must stay at 600 or less for the overflow to happen here.
  for (int i = 0; i < 600; ++i) push_int32(i);
  EXPECT_EQ(vm.vm_sp, kValueStackCells - 1);
  EXPECT_EQ(cell_int32(top_cell()), 599) << "a push on a full stack reuses the top cell";
  EXPECT_EQ(cell_int32(cell_at(kValueStackCells - 2)), kValueStackCells - 3);
  EXPECT_EQ(cell_at(100000), &vm.vm_stack[kValueStackCells - 1]);
  // Popping more cells than there are stops at 0. From there the cell below the top would be index
  // -1, and must come out as cell 0.
  pop_cells(1000);
  EXPECT_EQ(vm.vm_sp, 0);
  EXPECT_EQ(cell_below_top(), &vm.vm_stack[0]);
  set_value_top(-7);
  EXPECT_EQ(vm.vm_sp, 0);
  // Cell 0 is never pushed into, and a pushed cell starts as the empty set.
  std::memset(vm.vm_stack[1].bytes, 0xAB, 32);
  // The 0xAB fill plays the leftovers of an earlier value. The push must clear all 32 bytes,
  // because a narrow setter writes just the first few.
  ValueCell* c = push_cell();
  EXPECT_EQ(c, &vm.vm_stack[1]);
  for (uint8_t b : c->bytes) EXPECT_EQ(b, 0);
}

TEST_F(VmTest, CellViewsAreLittleEndianAndLeaveTheOtherBytes) {
  ValueCell c;
  std::memset(c.bytes, 0xEE, 32);
  // 258 is 0x0102, so byte 0 gets 2 and byte 1 gets 1, and byte 2 keeps its fill.
  set_cell_int16(&c, 258);
  EXPECT_EQ(c.bytes[0], 2);
  EXPECT_EQ(c.bytes[1], 1);
  EXPECT_EQ(c.bytes[2], 0xEE);
  set_cell_double(&c, -1.5);
  EXPECT_EQ(cell_double(&c), -1.5);
  EXPECT_EQ(c.bytes[8], 0xEE);
  ValueSet s{};
  // This is bit 255 of the set, which has to land in the top bit of the last byte of the cell.
  s.words[7] = 0x80000000u;
  set_cell_set(&c, s);
  EXPECT_EQ(c.bytes[31], 0x80);
  EXPECT_EQ(cell_set(&c).words[7], 0x80000000u);
  set_cell_truth(&c, 0x0F);
  EXPECT_TRUE(cell_is_true(&c));
}

// ---- String stack and heap --------------------------------------------------------------

struct HeapCase {
  const char* name;
  int16_t width;
  int16_t unicode;
  // In characters: the byte limit is this times the width, so 5 at width 2 is 10 bytes.
  int32_t capacity_chars;
  int32_t fill;         // heap fill before the push
  std::string text;
  int32_t pushed;       // bytes pushed
};

// TestWithParam would bring in a second ::testing::Test base beside the one VmTest has, so the
// parameter comes through WithParamInterface.
class HeapTest : public VmTest, public ::testing::WithParamInterface<HeapCase> {};

TEST_P(HeapTest, PushIsCutToTheRoomLeftOnACharacterBoundary) {
  const HeapCase& c = GetParam();
  tables.char_width = c.width;
  tables.text_is_unicode = c.unicode;
  set_heap(c.capacity_chars);
  vm.vm_str_used = c.fill;
  EXPECT_EQ(push_string(c.text.data(), static_cast<int32_t>(c.text.size())), c.pushed);
  // The entry is made even when no byte fits, so one push always matches one pop.
  EXPECT_EQ(vm.vm_str_top, 1);
  EXPECT_EQ(top_string()->offset, c.fill);
  EXPECT_EQ(top_string()->length, c.pushed);
  EXPECT_EQ(vm.vm_str_used, c.fill + c.pushed);
  EXPECT_LE(vm.vm_str_used, c.capacity_chars * c.width);
  EXPECT_EQ(std::string(string_bytes(*top_string()), c.pushed), c.text.substr(0, c.pushed));
}

// Width two with fill 3 leaves 10 - 3 = 7 bytes, cut to 6 for whole cells. In UTF-8, four bytes of
// room would split the three-byte character after "ab", so 2 are kept. In UTF-16, the surrogate
// pair needs 4 bytes where 2 remain after the first letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapTest,
    ::testing::Values(
        HeapCase{"fits", 1, 0, 10, 1, "abcdef", 6},
        HeapCase{"cut_to_the_room", 1, 0, 10, 6, "abcdef", 4},
        HeapCase{"full", 1, 0, 10, 10, "abc", 0},
        // The capacity counts characters, the fill bytes.
        HeapCase{"width_two_room_in_bytes", 2, 0, 5, 0, "aabbccdd", 8},
        HeapCase{"width_two_cut_to_whole_cells", 2, 0, 5, 3, "aabbccdd", 6},
        HeapCase{"width_four", 4, 0, 3, 0, std::string(16, 'x'), 12},
        HeapCase{"utf8_not_inside_a_character", 1, 1, 5, 0, "ab\xE2\x82\xAC" "c", 5},
        HeapCase{"utf8_cut_before_the_character", 1, 1, 4, 0, "ab\xE2\x82\xAC", 2},
        HeapCase{"utf16_pair_kept_whole", 2, 1, 2, 0, std::string("a\0\x3D\xD8\x00\xDE", 6), 2},
        HeapCase{"empty", 1, 0, 10, 0, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VmTest, StringStackKeepsItsStackOrderWhenFull) {
  // kStringStackEntries must stay at 40 or less for the stack to overflow. Replacing the top has
  // to release its two bytes first, or the fill would keep growing.
  for (int i = 0; i < 40; ++i) push_string("ab", 2);
  EXPECT_EQ(vm.vm_str_top, kStringStackEntries - 1);
  EXPECT_EQ(vm.vm_str_used, 2 * (kStringStackEntries - 1)) << "a push on a full stack replaces the top";
  for (int i = 1; i <= vm.vm_str_top; ++i) EXPECT_EQ(vm.vm_str_desc[i].offset, 2 * (i - 1));
  while (vm.vm_str_top > 0) pop_string();
  EXPECT_EQ(vm.vm_str_used, 0);
  // A negative length counts as an empty string. It still adds an entry, which the next pop
  // removes; the pop after that finds nothing and gives a zero descriptor.
  EXPECT_EQ(push_string("x", -5), 0);
  pop_string();
  const StringDescriptor none = pop_string();
  EXPECT_EQ(none.length, 0);
  EXPECT_EQ(none.offset, 0);
  EXPECT_EQ(vm.vm_str_top, 0);
}

TEST_F(VmTest, StringBuiltInPlaceIsCutToTheRoom) {
  set_heap(8);
  vm.vm_str_used = 3;
  int32_t room = 0;
  // Building in place takes three steps: ask for the area and its room, write no more than that
  // room, then commit the length to create the entry.
  char* at = string_push_area(&room);
  EXPECT_EQ(room, 5);
  std::memcpy(at, "hello", 5);
  // The claimed 50 bytes are cut to the 5 that were free, so the fill ends at 3 + 5 = 8.
  EXPECT_EQ(commit_string(50), 5);
  EXPECT_EQ(std::string(string_bytes(*top_string()), 5), "hello");
  EXPECT_EQ(vm.vm_str_used, 8);
  EXPECT_EQ(string_room(), 0);
}

TEST_F(VmTest, NoHeapMeansEmptyStrings) {
  run.buffers.vm_str_heap = nullptr;
  EXPECT_EQ(string_heap_bytes(), 0);
  // Without a heap there is no room, but the entry is still added and the stack depth stays
  // balanced.
  EXPECT_EQ(push_string("abc", 3), 0);
  EXPECT_EQ(vm.vm_str_top, 1);
}

// ---- The absent variable class -------------------------------------------------------------

TEST_F(VmTest, AbsentVariablesReadEmptyAndDropWrites) {
  // The write slot hands out a usable set, since callers store through the pointer. What they
  // store must not reach the set that readers get.
  ValueSet* written = absent_get_set_for_write(5, 0);
  written->words[0] = 0xFFFF;
  EXPECT_EQ(absent_get_set(5, 0)->words[0], 0u) << "a dropped write is not read back";
  // Length and cell start with nonzero leftovers, so the zeros expected below must have been
  // written by the calls.
  int len = 9;
  char text[4];
  absent_read_text(5, 0, &len, text);
  EXPECT_EQ(len, 0);
  ValueCell cell;
  std::memset(cell.bytes, 0x77, 32);
  absent_read_element(5, &cell, 0, 0, NUM_TYPE_DOUBLE);
  EXPECT_EQ(cell_double(&cell), 0.0);
  EXPECT_EQ(with_absent_list_slots(VariableClassSlots{}).list_element_set, absent_get_set);
}

}  // namespace
}  // namespace vmtest
