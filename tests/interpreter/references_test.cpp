// The reference-following loads, run through the interpreter on a small
// forest: a node with three versions, nodes whose version links are broken,
// a holder node whose attribute sets hold references, a template cell and a
// scratch row that hold references too, and list elements of the referenced
// node. Code and stacks before -> stacks after.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/paged_store.h"
#include "forest/tree_store.h"
#include "interpreter/code_harness.h"
#include "interpreter/references.h"
#include "runtime/dictionary.h"
#include "runtime/template_table.h"

namespace codetest {
namespace {

using fixture::Assembler;
using fixture::Cell;
using fixture::Operands;
using fixture::part_selector;
using fixture::text_position;

constexpr int32_t FROM_END = fixture::TEXT_POS_FROM_END;
constexpr int32_t FIND_START = fixture::TEXT_POS_FIND_START;
constexpr int32_t TO_END = fixture::TEXT_POS_TO_END;

// Attributes 0 to 3 of each node. seed_tables lays out four cells for its single template row to
// match.
constexpr int16_t kAttributes = 4;
// Each area begins one page of entries in, and SetUp passes the same three numbers as the first
// marks, so the tops start out at the bases.
constexpr int32_t kNodeBase = kNodeRecordsPerPage;
constexpr int32_t kSetBase = kTreeSetsPerPage;
constexpr int32_t kChunkBase = kStringChunksPerPage;

// Elements 5 (texts and sets) and 6 (packed numbers) of the referenced
// nodes' lists, keyed by (node, element). A hook may run before a list
// operation answers, as a dictionary search runs entry code.
struct Lists {
  // The class slots are plain function pointers with no object to carry state, so the lists are
  // static. They outlive a test, and TearDown has to empty them.
  static inline std::map<std::pair<int, int16_t>, ValueSet> sets;
  static inline std::map<std::pair<int, int16_t>, std::string> texts;
  static inline std::function<void()> on_access;
  static void access() {
    if (on_access) on_access();
  }
  static const std::string* text(int handle, int16_t element) {
    const auto it = texts.find({handle, element});
    return it == texts.end() ? nullptr : &it->second;
  }
  // A missing element gives the shared empty set instead of null, so the caller can read through
  // the result at once.
  static const ValueSet* get_set(int handle, int16_t element) {
    access();
    const auto it = sets.find({handle, element});
    return it == sets.end() ? &vm.empty_set : &it->second;
  }
  // No capacity is passed, so dst must have room for the whole text. A missing or empty element
  // sets the length to 0 and leaves dst untouched.
  static void read_text(int handle, int16_t element, int* len_out, char* dst) {
    access();
    const std::string* t = text(handle, element);
    *len_out = t == nullptr ? 0 : static_cast<int>(t->size());
    if (*len_out > 0) std::memcpy(dst, t->data(), t->size());
  }
  static void text_length(int handle, int16_t element, int* len_out) {
    access();
    const std::string* t = text(handle, element);
    *len_out = t == nullptr ? 0 : static_cast<int>(t->size());
  }
  // Counts characters where text_length counts bytes: kUtf8Text gives 4 here and 10 there.
  static void char_count(int handle, int16_t element, int* len_out) {
    access();
    const std::string* t = text(handle, element);
    *len_out = t == nullptr ? 0 : count_text_chars(t->data(), static_cast<int>(t->size()));
  }
  // The number part of the cell is cleared first, so a missing element or an index past the end
  // reads as 0. Index 1 of the int32 list {44, 55} needs (1 + 1) * 4 = 8 bytes, which fit, and
  // gives 55; index 2 would need 12 and gives 0.
  static void read_cell(int handle, ValueCell* dst, int16_t element, int16_t index, int16_t type) {
    access();
    std::memset(dst->bytes, 0, 8);
    const std::string* t = text(handle, element);
    const int w = num_type_width(type);
    if (t == nullptr || index < 0 || static_cast<size_t>((index + 1) * w) > t->size()) return;
    std::memcpy(dst->bytes, t->data() + index * w, static_cast<size_t>(w));
  }
};

// Copies the node class and replaces just the five list slots. Attribute loads still go to the
// real tree store, while list loads are answered from the maps above.
constexpr VariableClassSlots kListedNodes = [] {
  VariableClassSlots v = node_variable_class;
  v.list_element_set = Lists::get_set;
  v.list_element_text = Lists::read_text;
  v.list_element_text_length = Lists::text_length;
  v.list_element_cell = Lists::read_cell;
  v.list_element_char_count = Lists::char_count;
  return v;
}();
// The outer run and the nested runs started by a hook share this table, so both see the same code
// readers and list slots.
constexpr CodeOps kRefOps =
    make_code_ops({code_swap, code_fetch, code_constant_cell, code_string_constant}, kListedNodes);

// Fills from word 0 upward and leaves the rest 0. The loop does not check the count, so pass at
// most eight words.
ValueSet value_set(std::initializer_list<uint32_t> words) {
  ValueSet s{};
  int i = 0;
  for (uint32_t w : words) s.words[i++] = w;
  return s;
}
Cell S(const ValueSet& s) {
  fixture::Set f{};
  for (int i = 0; i < 8; ++i) f[static_cast<size_t>(i)] = s.words[i];
  return fixture::set_cell(f);
}
Cell S(std::initializer_list<uint32_t> words) { return S(value_set(words)); }
Cell I(int32_t v) { return fixture::int_cell(v); }
Cell H(int16_t v) { return fixture::short_cell(v); }
// A cell whose bytes after the first four are leftovers.
Cell stale(int32_t v) { return filled(fixture::int_cell(v), 4, 0xEE); }

// Appends the raw bytes of each value, the layout the element loads read: {7, 8, 9} as int32 is 12
// bytes, with element 1 at byte 4.
template <typename T>
std::string packed(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

// Ten bytes, four characters of 1, 2, 3 and 4 bytes.
const std::string kUtf8Text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
// Bits in the first two words and in bit 255 make masks and shifts visible at both ends: a shift
// toward bit 255 must lose the bit in word 7, a shift toward bit 0 must move it down.
const ValueSet kNewestSet = value_set({0xABCD1234, 0x5678, 0, 0, 0, 0, 0, 0x80000000});

using Code = std::function<void(Assembler&)>;
// Returns a closure with its own copies of the name and operands, because assembling happens
// later, in run_case, after the fixture may have been rebuilt.
Code op(const std::string& name, const Operands& operands = {}) {
  return [name, operands](Assembler& a) { a.op(name, operands); };
}
// The five text-position words that end an instruction. For a search, start and start_aux carry
// the segment and index of the string constant to look for.
Operands tp(int32_t mode, int32_t start, int32_t start_aux, int32_t length, int32_t length_aux) {
  return text_position(mode, start, start_aux, length, length_aux);
}

class ReferenceTest : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    tables.text_is_unicode = 1;
    // The run's buffer pointers lead into these vectors, so TearDown sets them to null before the
    // fixture goes away.
    buffers_.assign(3, std::vector<char>(64 * 4 + 16, '\0'));
    run.buffers.text_buffer = buffers_[0].data();
    run.buffers.aux_text_buffer = buffers_[1].data();
    run.buffers.work_text = buffers_[2].data();
    reset_reference_state();
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    run.step = StepValues{};
    run.step.attribute_count = kAttributes;
    tree_state.node_area_base = kNodeBase;
    tree_state.set_area_base = kSetBase;
    tree_state.chunk_area_base = kChunkBase;
    ASSERT_EQ(init_tree_store(), 1);
    set_tree_store_marks(kNodeBase, kSetBase, kChunkBase, 0);
    // The forest comes before the tables, because seed_tables puts the number of v2 into a
    // template set.
    build_forest();
    seed_tables();
  }
  // Tests also call this and SetUp by hand between cases, so it must leave a state from which
  // SetUp can start again. The dictionary, the template table and the buffers point into members
  // of this fixture and must not keep those pointers. The hook and the trailer are dropped too, so
  // a test that needs them installs them after the rebuild.
  void TearDown() override {
    Lists::sets.clear();
    Lists::texts.clear();
    Lists::on_access = nullptr;
    trailer_ = nullptr;
    dictionary.set_constants = {};
    template_table = TemplateTableState{};
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    reset_reference_state();
    run.step = StepValues{};
    run.buffers.text_buffer = run.buffers.aux_text_buffer = run.buffers.work_text = nullptr;
    tables.text_is_unicode = 0;
    CodeTest::TearDown();
  }

  // A reference of 0 asks for a fresh node with no earlier version; the new number comes back
  // through out.
  static int32_t new_node() {
    int32_t reference = 0, out = 0;
    make_node(&out, 0, &reference);
    return out;
  }
  // Moving the marks up to the present tops first makes the existing records an earlier
  // generation. The node then made with a reference to one of them becomes a new version of it.
  static int32_t new_version(int32_t of) {
    int32_t n, s, c, k;
    get_tree_store_tops(&n, &s, &c, &k);
    set_tree_store_marks(n, s, c, k);
    int32_t reference = of, out = 0;
    make_node(&out, 0, &reference);
    return out;
  }
  static void put_text(int32_t node, int16_t a, const std::string& s) {
    write_node_attr_text(node, a, static_cast<int>(s.size()), s.data());
  }
  static void put_set(int32_t node, int16_t a, const ValueSet& s) {
    *get_node_attr_set_for_write(node, a) = s;
  }

  // v1 -> v2 -> v3, one generation each; then, in the current generation,
  // nodes A and B linked to each other, Z linked above the top, and the
  // holders of references; last the scratch row (taking a record removes it).
  void build_forest() {
    v1 = new_node();
    put_set(v1, 0, value_set({0x1111}));
    // Attribute 1 holds a different text in each node, so the text a load returns tells which node
    // it reached.
    put_text(v1, 1, "one");
    put_text(v1, 2, packed<int32_t>({1, 2, 3}));
    v2 = new_version(v1);
    put_text(v2, 1, "two");
    // Made from v1, not from v2, yet it has to join the end of the chain: a reference to v2 is
    // expected to reach it as well.
    v3 = new_version(v1);
    put_set(v3, 0, kNewestSet);
    put_text(v3, 1, "three");
    put_text(v3, 2, packed<int32_t>({7, 8, 9}));
    put_text(v3, 3, kUtf8Text);
    node_a = new_node();
    put_text(node_a, 1, "a-node");
    node_b = new_node();
    put_set(node_b, 0, value_set({0xB0B}));
    put_text(node_b, 1, "b-node");
    node_z = new_node();
    put_text(node_z, 1, "zed");
    holder = new_node();
    // Words 0 and 2 each hold a reference, so a shift of 0 finds v1 and a shift of 64 finds v2.
    // Both lead to v3. Attribute 1 of the holder has a text and no set, which serves the cases
    // without a reference.
    put_set(holder, 0, value_set({static_cast<uint32_t>(v1), 0, static_cast<uint32_t>(v2)}));
    put_text(holder, 1, "holder");
    holder2 = new_node();
    put_set(holder2, 0, value_set({static_cast<uint32_t>(node_a)}));
    // The links are set by hand once all three nodes exist. A and B form a loop that must end at
    // B, the higher number, and the link of Z names a record 50 above the top.
    get_node_record(node_a)->next_version = node_b;
    get_node_record(node_b)->next_version = node_a;
    get_node_record(node_z)->next_version = node_state.node_top + 50;
    // The default-object loads find their reference here, so they too should end at v3.
    put_set(kScratchNode, 0, value_set({static_cast<uint32_t>(v1)}));
    put_text(kScratchNode, 1, "scratch");
    // The instructions' object operands index this list: 0 is the holder and 1 is holder2. With
    // mapping on, operand 0 becomes 1, which leads through node A to node B.
    program_ = {{holder, 0, 0}, {holder2, 0, 0}, {v1, 0, 0}, {kScratchNode, 0, 0}};

    // The lists of the newest version, and of the oldest one to show that
    // the oldest is never asked.
    Lists::sets[{v3, 5}] = value_set({0x55});
    Lists::texts[{v3, 5}] = "listed";
    Lists::texts[{v3, 6}] = packed<int32_t>({44, 55});
    Lists::texts[{v3, 7}] = kUtf8Text;
    Lists::sets[{v1, 5}] = value_set({0x11});
    Lists::texts[{v1, 5}] = "old";
  }

  // set_constants, and the template cells of row 0: attribute 0 holds a
  // reference to v2, the others none.
  void seed_tables() {
    // The masks, by constant number: 0 keeps every bit, 1 keeps the low byte, and 2 drops the low
    // 16 bits but keeps the rest of words 0 and 1.
    constants_ = {value_set({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}), value_set({0xFF}),
                  value_set({0xFFFF0000, 0xFFFFFFFF})};
    dictionary.set_constants = AreaTable<ValueSet>{constants_.data(), 3, false};
    // The first field picks an entry of template_sets_: 1 is the set holding v2, 0 the empty set.
    cells_ = {TemplateCell{1, 0, 0, 0}, TemplateCell{0, 0, 0, 0}, TemplateCell{0, 0, 0, 0},
              TemplateCell{0, 0, 0, 0}};
    template_sets_ = {value_set({}), value_set({static_cast<uint32_t>(v2)})};
    chunks_.assign(1, TemplateChunk{});
    // The tables refer to the vectors' storage, so the vectors must not be resized afterwards, and
    // the counts 4, 2 and 1 have to match their sizes.
    template_table.template_cells = AreaTable<TemplateCell>{cells_.data(), 4, false};
    template_table.template_sets = AreaTable<ValueSet>{template_sets_.data(), 2, false};
    template_table.template_chunks = AreaTable<TemplateChunk>{chunks_.data(), 1, false};
  }

  // Assembles the code followed by OP_END (and then the trailer, code for
  // nested runs, which starts at trailer_start_) and runs it on the seeded
  // stacks, with the parameter mapping on when `mapped` (operand 0 -> 1).
  void run_case(const Code& code, const std::vector<Cell>& cells,
                const std::vector<std::string>& strings, bool mapped = false) {
    Assembler a;
    a.begin_code();
    code(a);
    a.op("OP_END");
    // Taken right after OP_END and compared with the final position below. An instruction that
    // consumed too many or too few words would end the run somewhere else.
    const int32_t end = a.position();
    if (trailer_) {
      // The trailer lies behind OP_END, so the main run does not reach it. Its start is recorded
      // before the run because the access hook needs it while the run is under way.
      trailer_start_ = a.begin_code();
      trailer_(a);
    }
    load(a);
    seed(cells, strings);
    if (mapped) {
      frame_.param_mapped = 0xFF;
      // Sends operand 0 to the second descriptor of the program, whichever program the test has
      // set.
      vm.param_map[0] = 1;
    }
    frame_.resume_pos = frame_.code_base = 1;
    run_code(program_.data(), static_cast<int32_t>(program_.size()), &frame_, &kRefOps);
    EXPECT_EQ(frame_.status, RUN_STATUS_ENDED) << listing_;
    EXPECT_EQ(code_state.pos, end) << "ran to OP_END\n" << listing_;
  }

  // In the braces the expected cells and strings come before the initial strings, so a case that
  // seeds the string stack has to spell out strings_after first.
  struct LoadCase {
    const char* name;
    Code code;
    std::vector<Cell> before;
    std::vector<Cell> after;
    std::vector<std::string> strings_after = {};
    std::vector<std::string> strings_before = {};
    bool mapped = false;
  };
  // Rebuilds the whole fixture for each case, so no case sees what another changed. The first
  // TearDown undoes the SetUp that the test framework ran. Hooks installed beforehand are lost
  // here.
  void check(const std::vector<LoadCase>& cases) {
    for (const LoadCase& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      run_case(c.code, c.before, c.strings_before, c.mapped);
      expect_cells(c.after, c.name);
      EXPECT_EQ(stack_strings(), c.strings_after) << c.name << "\n" << listing_;
    }
  }

  // Code for nested runs, empty in most tests. It has to be set after the last TearDown and before
  // run_case.
  Code trailer_;
  int32_t trailer_start_ = 0;
  int32_t v1 = 0, v2 = 0, v3 = 0, node_a = 0, node_b = 0, node_z = 0, holder = 0, holder2 = 0;
  std::vector<std::vector<char>> buffers_;
  std::vector<ValueSet> constants_;
  std::vector<TemplateCell> cells_;
  std::vector<ValueSet> template_sets_;
  std::vector<TemplateChunk> chunks_;
};

// ---- The reference step ---------------------------------------------------------------

// Each case puts its words into the holder's set and reads the text of
// attribute 1 of the node they reference. Words that name no node read as
// node 0, and no page of the store is touched beyond the records in use.
TEST_F(ReferenceTest, ReferenceStepFollowsVersionsAndRefusesWhatIsNoNode) {
  // The cases name their words symbolically, because each one rebuilds the forest and the node
  // numbers are looked up only after that.
  enum Word { kZero, kV1, kV2, kV3, kA, kB, kZ, kTop, kScratchRecords, kFar, kMinusOne, kMinusSeven };
  struct Case {
    const char* name;
    std::vector<Word> words;  // word 0 first
    int32_t shift;
    // The node whose number the reference register must hold after the load, which is the resolved
    // version and not the number stored in the set.
    Word want;
    std::string text;
  };
  // The shift is applied to the set before word 0 is taken as the reference: 64 brings word 2 down
  // to word 0, and 0x10040 does the same because its low 16 bits are 64. A shift of -32 moves word
  // 0 up to word 1 and leaves 0 behind, which means no reference.
  const std::vector<Case> cases = {
      {"no reference", {kZero}, 0, kZero, ""},
      {"the oldest of three versions", {kV1}, 0, kV3, "three"},
      {"the middle version", {kV2}, 0, kV3, "three"},
      {"the newest version", {kV3}, 0, kV3, "three"},
      {"a chain that turns back stops at its highest record", {kA}, 0, kB, "b-node"},
      {"the higher record of a turning chain", {kB}, 0, kB, "b-node"},
      {"a link above the top is not followed", {kZ}, 0, kZ, "zed"},
      {"the next record to be taken", {kTop}, 0, kZero, ""},
      {"the scratch row's records above the top", {kScratchRecords}, 0, kZero, ""},
      {"far beyond the top", {kFar}, 0, kZero, ""},
      {"the scratch row's number", {kMinusOne}, 0, kZero, ""},
      {"a negative number", {kMinusSeven}, 0, kZero, ""},
      {"a reference in word 2", {kZero, kZero, kV1}, 64, kV3, "three"},
      {"the shift is the low 16 bits", {kZero, kZero, kV1}, 0x10040, kV3, "three"},
      {"a shift of 256 empties the set", {kV1, kV1, kV1, kV1, kV1, kV1, kV1, kV1}, 256, kZero, ""},
      {"a shift toward bit 255 leaves word 0 empty", {kV1}, -32, kZero, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The number the next record would get, hence the lowest one above the records in use.
    const int32_t top = node_state.node_top;
    const std::map<Word, int32_t> number = {
        {kZero, 0},        {kV1, v1},         {kV2, v2},
        {kV3, v3},         {kA, node_a},      {kB, node_b},
        {kZ, node_z},      {kTop, top},       {kScratchRecords, top + kAttributes},
        {kFar, INT32_MAX}, {kMinusOne, -1},   {kMinusSeven, -7}};
    ValueSet s{};
    for (size_t i = 0; i < c.words.size(); ++i) {
      s.words[i] = static_cast<uint32_t>(number.at(c.words[i]));
    }
    put_set(holder, 0, s);
    // Counted after the holder's set is written, so a difference at the end can come only from the
    // run itself.
    const int64_t blocks = paged_store_chain_length(tree_store);
    // Object 0, column 0, the case's shift, attribute 1, then a position from character 0 to the
    // end, which loads the whole text.
    run_case(op("OP_PUSH_REF_SUBSTRING", Operands{0, 0, c.shift, 1} + tp(TO_END, 0, 0, 0, 0)), {}, {});
    EXPECT_EQ(stack_strings(), std::vector<std::string>{c.text}) << listing_;
    EXPECT_EQ(static_cast<int32_t>(reference_state.ref_register.words[0]), number.at(c.want));
    EXPECT_EQ(paged_store_chain_length(tree_store), blocks) << "no page beyond the records in use";
  }
}

// OP_RESOLVE_REF resolves the top cell's int32 in place; OP_PUSH_VAR_NODE
// pushes a descriptor's node resolved. What is no node stays as it is.
TEST_F(ReferenceTest, NodeNumbersResolvedInPlace) {
  const int32_t top = node_state.node_top;
  // Pairs of a number and its expected result. A number that is no node maps to itself, unlike in
  // the reference step above, where it becomes 0.
  const std::vector<std::pair<int32_t, int32_t>> numbers = {
      {0, 0},           {v1, v3},       {v2, v3}, {v3, v3}, {node_a, node_b}, {node_z, node_z},
      {-1, -1},         {-7, -7},       {top, top}, {top + kAttributes, top + kAttributes},
      {INT32_MAX, INT32_MAX}};
  // The forest is not rebuilt between rounds, so the node numbers in the table stay valid
  // throughout.
  for (const auto& [value, want] : numbers) {
    SCOPED_TRACE(value);
    // The cell below and the leftover bytes after the int32 must both survive, since the
    // instruction rewrites four bytes and no more.
    run_case(op("OP_RESOLVE_REF"), {I(3), stale(value)}, {});
    expect_cells({I(3), stale(want)}, "resolve the top cell");
    program_ = {{value, 0, 0}};
    // A push, in contrast, starts from a cleared cell, so the result is expected without leftovers
    // while the stale cell below keeps its own.
    run_case(op("OP_PUSH_VAR_NODE", {0}), {stale(9)}, {});
    expect_cells({stale(9), I(want)}, "push a descriptor's node");
  }
  program_ = {{holder, 0, 0}, {v2, 0, 0}};
  // The map turns operand 0 into 1, which is v2 in this program, and v2 resolves to v3.
  run_case(op("OP_PUSH_VAR_NODE", {0}), {}, {}, true);
  expect_cells({I(v3)}, "mapped operand");
  run_case(op("OP_PUSH_VAR_NODE", {9}), {}, {});
  expect_cells({I(0)}, "operand outside the program");
}

// ---- Set loads ---------------------------------------------------------------------------

TEST_F(ReferenceTest, SetLoadsOfTheReferencedNode) {
  // The expected sets come from the runtime's own shift, so the cases using them check that the
  // operand reaches it with the right sign. The cases with literal results, such as 0x55 shifted
  // by -4 to 0x550, check the arithmetic itself.
  ValueSet shifted = kNewestSet;
  shift_value_set(shifted.words, 4);
  ValueSet shifted_up = kNewestSet;
  shift_value_set(shifted_up.words, -8);
  // The operands are object, column, reference shift, attribute, mask and, in the shifted forms,
  // the result shift. Mask 1 cuts 0xABCD1234 to 0x34. The last case fixes the order: masking first
  // gives 0x34 and then 0x3, while shifting first would give 0x23.
  check({
      {"variable source, masked", op("OP_PUSH_REF_SET", {0, 0, 0, 0, 1}), {}, {S({0x34})}},
      {"mask of two words", op("OP_PUSH_REF_SET", {0, 0, 0, 0, 2}), {}, {S({0xABCD0000, 0x5678})}},
      {"the mask is the low 16 bits", op("OP_PUSH_REF_SET", {0, 0, 0, 0, 0x10001}), {}, {S({0x34})}},
      {"mask outside the constants", op("OP_PUSH_REF_SET", {0, 0, 0, 0, 99}), {}, {S({})}},
      {"reference in word 2", op("OP_PUSH_REF_SET", {0, 0, 64, 0, 0}), {}, {S(kNewestSet)}},
      {"no reference reads node 0", op("OP_PUSH_REF_SET", {0, 1, 0, 0, 0}), {}, {S({})}},
      {"operand outside the program", op("OP_PUSH_REF_SET", {9, 0, 0, 0, 0}), {}, {S({})}},
      {"mapped operand", op("OP_PUSH_REF_SET", {0, 0, 0, 0, 0}), {}, {S({0xB0B})}, {}, {}, true},
      {"above the cells below", op("OP_PUSH_REF_SET", {0, 0, 0, 0, 1}), {I(5)}, {I(5), S({0x34})}},
      {"shifted toward bit 0", op("OP_PUSH_REF_SET_SHIFTED", {0, 0, 0, 0, 0, 4}), {}, {S(shifted)}},
      {"shifted toward bit 255", op("OP_PUSH_REF_SET_SHIFTED", {0, 0, 0, 0, 0, -8}), {},
       {S(shifted_up)}},
      {"list element", op("OP_PUSH_REF_LIST_SET", {0, 0, 0, 5, 0}), {}, {S({0x55})}},
      {"list element masked", op("OP_PUSH_REF_LIST_SET", {0, 0, 0, 5, 2}), {}, {S({})}},
      {"list element shifted", op("OP_PUSH_REF_LIST_SET_SHIFTED", {0, 0, 0, 5, 0, -4}), {},
       {S({0x550})}},
      {"list element of no node", op("OP_PUSH_REF_LIST_SET", {0, 1, 0, 5, 0}), {}, {S({})}},
      {"template cell", op("OP_PUSH_TEMPLATE_REF_SET", {0, 0, 0, 0, 1}), {}, {S({0x34})}},
      {"template cell without a reference", op("OP_PUSH_TEMPLATE_REF_SET", {0, 1, 0, 0, 0}), {},
       {S({})}},
      {"template row outside the table", op("OP_PUSH_TEMPLATE_REF_SET", {3, 0, 0, 0, 0}), {}, {S({})}},
      {"template cell shifted", op("OP_PUSH_TEMPLATE_REF_SET_SHIFTED", {0, 0, 0, 0, 0, 4}), {},
       {S(shifted)}},
      {"default object; its operand is not read", op("OP_PUSH_REF_SET_DEFAULT", {77, 0, 0, 0, 0}),
       {}, {S(kNewestSet)}},
      {"default object shifted", op("OP_PUSH_REF_SET_SHIFTED_DEFAULT", {77, 0, 0, 0, 1, 4}), {},
       {S({0x3})}},
  });
}

// ---- Substring loads ------------------------------------------------------------------------

TEST_F(ReferenceTest, SubstringLoadsOfTheReferencedNode) {
  // The literal's segment and index exist only once the assembler has stored it, so this case
  // needs its own closure instead of op().
  const Code find_r = [](Assembler& a) {
    const fixture::PoolRef r = a.string_constant("r");
    a.op("OP_PUSH_REF_SUBSTRING",
         Operands{0, 0, 0, 1} + tp(FIND_START | TO_END, r.segment, r.index, 0, 0));
  };
  // On "three", start 1 and length 3 give "hre". From the end, 2 puts the start at position 3, and
  // the length 2 runs back over positions 1 and 2, "hr". Cut to 16 bits, a start of 0x10001 would
  // be 1 and give "hr"; the empty result shows that the full count is used.
  check({
      {"counted", op("OP_PUSH_REF_SUBSTRING", Operands{0, 0, 0, 1} + tp(0, 1, 0, 3, 0)), {}, {},
       {"hre"}},
      // The start counts from the end, the length back from the start.
      {"from the end", op("OP_PUSH_REF_SUBSTRING", Operands{0, 0, 0, 1} + tp(FROM_END, 2, 0, 2, 0)),
       {}, {}, {"hr"}},
      {"a start literal", find_r, {}, {}, {"ree"}},
      {"characters of UTF-8", op("OP_PUSH_REF_SUBSTRING", Operands{0, 0, 0, 3} + tp(0, 1, 0, 2, 0)),
       {}, {}, {"\xC3\xA9\xE2\x82\xAC"}},
      {"a negative length pushes an empty string",
       op("OP_PUSH_REF_SUBSTRING", Operands{0, 0, 0, 1} + tp(0, 1, 0, -3, 0)), {}, {}, {""}},
      {"a count beyond 16 bits",
       op("OP_PUSH_REF_SUBSTRING", Operands{0, 0, 0, 1} + tp(0, 0x10001, 0, 2, 0)),
       {}, {}, {""}},
      {"no reference", op("OP_PUSH_REF_SUBSTRING", Operands{0, 1, 0, 1} + tp(TO_END, 0, 0, 0, 0)), {},
       {}, {""}},
      {"above the strings below", op("OP_PUSH_REF_SUBSTRING", Operands{0, 0, 0, 1} + tp(0, 0, 0, 2, 0)),
       {}, {}, {"keep", "th"}, {"keep"}},
      {"list element", op("OP_PUSH_REF_LIST_SUBSTRING", Operands{0, 0, 0, 5} + tp(0, 1, 0, 3, 0)), {},
       {}, {"ist"}},
      {"template cell",
       op("OP_PUSH_TEMPLATE_REF_SUBSTRING", Operands{0, 0, 0, 1} + tp(TO_END, 3, 0, 0, 0)),
       {}, {}, {"ee"}},
      {"default object", op("OP_PUSH_REF_SUBSTRING_DEFAULT", Operands{77, 0, 0, 1} + tp(0, 0, 0, 5, 0)),
       {}, {}, {"three"}},
  });
}

// ---- Part loads -------------------------------------------------------------------------------

TEST_F(ReferenceTest, PartLoadsOfTheReferencedNode) {
  // The instruction keeps its start and length words even when the selector has them popped. The
  // popped cases often put 9 there, a value that would give a different result if it were used.
  auto part = [](const char* name, int32_t selector, int32_t start, int32_t length, int16_t column = 1) {
    return op(name, Operands{0, 0, 0, column, selector} + tp(0, start, 0, length, 0));
  };
  // The selector's second number says what is popped: 1 the start, 2 the length, 3 both, with the
  // length on top. Its first number is 0 for a substring, otherwise a number type. In {7, 8, 9}
  // stored as int32, int16 element 2 begins at byte 4 and reads 8. An element number of 0x10001 is
  // cut to 1, but a popped substring start of 0x10002 is not cut and falls past the end.
  check({
      {"counts from the instruction", part("OP_PUSH_REF_PART", part_selector(0, 0), 1, 2), {}, {},
       {"hr"}},
      {"start popped", part("OP_PUSH_REF_PART", part_selector(0, 1), 9, 2), {I(2)}, {}, {"re"}},
      {"length popped", part("OP_PUSH_REF_PART", part_selector(0, 2), 1, 9), {I(3)}, {}, {"hre"}},
      {"both popped, a negative start counts as 0", part("OP_PUSH_REF_PART", part_selector(0, 3), 9, 9),
       {I(-5), I(4)}, {}, {"thre"}},
      {"popped counts are int32", part("OP_PUSH_REF_PART", part_selector(0, 1), 0, 2), {I(0x10002)},
       {}, {""}},
      {"int32 element at the start word", part("OP_PUSH_REF_PART", part_selector(2, 0), 1, 99, 2), {},
       {I(8)}},
      {"int32 element popped", part("OP_PUSH_REF_PART", part_selector(2, 1), 0, 0, 2), {stale(2)},
       {I(9)}},
      {"the element number is the start's low 16 bits",
       part("OP_PUSH_REF_PART", part_selector(2, 0), 0x10001, 0, 2), {}, {I(8)}},
      {"int16 element", part("OP_PUSH_REF_PART", part_selector(1, 0), 2, 0, 2), {}, {H(8)}},
      {"element beyond the text", part("OP_PUSH_REF_PART", part_selector(2, 0), 3, 0, 2), {}, {I(0)}},
      {"a number type that is none", part("OP_PUSH_REF_PART", part_selector(5, 0), 1, 0, 2), {},
       {I(0)}},
      {"element of no node",
       op("OP_PUSH_REF_PART", Operands{0, 1, 0, 2, part_selector(2, 0)} + tp(0, 1, 0, 0, 0)),
       {}, {I(0)}},
      {"list element substring", part("OP_PUSH_REF_LIST_PART", part_selector(0, 2), 2, 0, 5), {I(3)},
       {}, {"ste"}},
      {"list element number", part("OP_PUSH_REF_LIST_PART", part_selector(2, 1), 0, 0, 6), {stale(1)},
       {I(55)}},
      {"template cell: a number type still gives a substring",
       part("OP_PUSH_TEMPLATE_REF_PART", part_selector(2, 0), 1, 2), {}, {}, {"hr"}},
      {"template cell, counts popped", part("OP_PUSH_TEMPLATE_REF_PART", part_selector(0, 3), 0, 0),
       {I(2), I(9)}, {}, {"ree"}},
      {"default object: a number type still gives a substring",
       part("OP_PUSH_REF_PART_DEFAULT", part_selector(2, 3), 0, 0), {I(1), I(3)}, {}, {"hre"}},
  });
}

// ---- Lengths ------------------------------------------------------------------------------------

// Column 3 of the newest version and list element 7 hold a UTF-8 text of
// ten bytes and four characters; element 5 holds "listed".
TEST_F(ReferenceTest, LengthsOfTheReferencedNode) {
  auto length = [](int32_t form, int32_t object, int32_t column, int32_t shift, int32_t element,
                   int32_t unit) {
    return op("OP_PUSH_REF_LENGTH", {form, object, column, shift, element, unit});
  };
  // Forms 0 to 4 count bytes and 5 to 9 characters, each over the same five sources in order:
  // column, list element, template cell, default column, default list element. The unit divides
  // toward zero: 10 bytes by 4 give 2, by -3 give -3, and 4 characters by 3 give 1. A unit of 0
  // skips the division.
  check({
      {"bytes of a column", length(0, 0, 0, 0, 3, 1), {}, {I(10)}},
      {"bytes divided by the unit", length(0, 0, 0, 0, 3, 4), {}, {I(2)}},
      {"a negative unit divides toward zero", length(0, 0, 0, 0, 3, -3), {}, {I(-3)}},
      {"a unit of 0 gives the length", length(0, 0, 0, 0, 3, 0), {}, {I(10)}},
      {"reference in word 2", length(0, 0, 0, 64, 3, 1), {}, {I(10)}},
      {"no reference", length(0, 0, 1, 0, 3, 1), {}, {I(0)}},
      {"bytes of a list element", length(1, 0, 0, 0, 5, 1), {}, {I(6)}},
      {"template cell", length(2, 0, 0, 0, 1, 1), {}, {I(5)}},
      {"default object, column", length(3, 77, 0, 0, 3, 1), {}, {I(10)}},
      {"default object, list element", length(4, 77, 0, 0, 7, 1), {}, {I(10)}},
      {"characters of a column", length(5, 0, 0, 0, 3, 1), {}, {I(4)}},
      {"characters divided by the unit", length(5, 0, 0, 0, 3, 3), {}, {I(1)}},
      {"characters of a list element", length(6, 0, 0, 0, 7, 1), {}, {I(4)}},
      {"characters through a template cell", length(7, 0, 0, 0, 3, 1), {}, {I(4)}},
      {"characters through the default object", length(8, 77, 0, 0, 3, 1), {}, {I(4)}},
      {"characters of a default list element", length(9, 77, 0, 0, 7, 1), {}, {I(4)}},
      {"a form outside 0-9 pushes 0", length(10, 0, 0, 0, 3, 1), {I(5)}, {I(5), I(0)}},
  });
}

// ---- Nested code in a list-element operation ------------------------------------------------

// The lookup behind each list operation runs entry code that itself follows
// a reference and loads a substring (so the reference register, text_buffer
// and vm_cur_len change), and leaves the current-instruction pointer on
// words that are all 1. Each list form still uses its own mask, shift,
// positions and unit.
TEST_F(ReferenceTest, ListFormsKeepTheirOwnWordsAcrossNestedCode) {
  // Static, because vm_insn still points here after the hook returns. An operand read through that
  // pointer after the lookup comes out as 2: as a mask it would empty the set 0x55, and as a unit
  // it would turn 6 bytes into 3 instead of 2.
  static const int32_t twos[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  int nested_runs = 0;
  auto install_lookup = [&] {
    trailer_ = [](Assembler& a) {
      // Object 1 is holder2, whose reference leads through node A to node B, so the nested code
      // leaves other values in the register and the text buffer than the outer load, which works
      // on v3.
      a.op("OP_PUSH_REF_SUBSTRING", Operands{1, 0, 0, 1} + tp(TO_END, 0, 0, 0, 0));
      a.op("OP_PUSH_REF_SET", {1, 0, 0, 0, 0});
      a.op("OP_END_CONDITION");
    };
    // trailer_start_ is read when the hook fires, by which time run_case has assembled the trailer
    // and set it.
    Lists::on_access = [this, &nested_runs] {
      RunFrame frame;
      run_code_nested(program_.data(), static_cast<int32_t>(program_.size()), &frame, &kRefOps,
                      trailer_start_);
      // These two checks prove that the nested run really overwrote the shared register and
      // buffer. Without that, a correct outer result would show nothing.
      EXPECT_EQ(static_cast<int32_t>(reference_state.ref_register.words[0]), node_b);
      EXPECT_EQ(std::string(run.buffers.text_buffer, 6), "b-node");
      ++nested_runs;
      vm.vm_insn = twos;
    };
  };
  ValueSet shifted = value_set({0x55});
  shift_value_set(shifted.words, -4);
  // Each expected value differs from what words of 2 would give. In "listed", a start 3 from the
  // end with length 2 covers positions 1 and 2, "is". The character count is 4 / 4 = 1, where a
  // unit of 2 would give 2.
  const std::vector<LoadCase> cases = {
      {"set, masked", op("OP_PUSH_REF_LIST_SET", {0, 0, 0, 5, 0}), {}, {S({0x55})}},
      {"set, masked and shifted", op("OP_PUSH_REF_LIST_SET_SHIFTED", {0, 0, 0, 5, 0, -4}), {},
       {S(shifted)}},
      {"substring", op("OP_PUSH_REF_LIST_SUBSTRING", Operands{0, 0, 0, 5} + tp(0, 2, 0, 3, 0)), {},
       {}, {"ste"}},
      {"part substring",
       op("OP_PUSH_REF_LIST_PART", Operands{0, 0, 0, 5, part_selector(0, 0)} + tp(FROM_END, 3, 0, 2, 0)),
       {}, {}, {"is"}},
      {"part number",
       op("OP_PUSH_REF_LIST_PART", Operands{0, 0, 0, 6, part_selector(2, 0)} + tp(0, 0, 0, 0, 0)), {},
       {I(44)}},
      {"byte length", op("OP_PUSH_REF_LENGTH", {1, 0, 0, 0, 5, 3}), {}, {I(2)}},
      {"character count", op("OP_PUSH_REF_LENGTH", {6, 0, 0, 0, 7, 4}), {}, {I(1)}},
  };
  // check() cannot be used here, because its TearDown would remove the hook just before the run.
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    install_lookup();
    nested_runs = 0;
    run_case(c.code, c.before, c.strings_before);
    // Each list form must make exactly one list call, so one that asked for the length and then
    // for the text would fail here.
    EXPECT_EQ(nested_runs, 1);
    // The string and the set pushed by the nested code must be gone again, leaving only the outer
    // result.
    expect_cells(c.after, c.name);
    EXPECT_EQ(stack_strings(), c.strings_after) << listing_;
  }
}

}  // namespace
}  // namespace codetest
